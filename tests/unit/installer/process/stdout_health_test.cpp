// Standard output's health is looked at where output is written, and only there.
#include "installer/process/stdout_health.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "installer/process/interrupt_guard.h"

namespace {

// Asking whether an interrupt is pending changes nothing; flushing output that
// no one reads records SIGPIPE, which ends the run as the signal would.
TEST(FlushStandardOutput, RecordsSigpipeOnceTheReaderHasGoneAndAskingDoesNot) {
  EXPECT_EXIT(
      {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) std::exit(3);
        close(ends[0]);
        installer::InterruptGuard guard;
        if (installer::PendingInterrupt() != 0) std::exit(4);
        std::printf("lost\n");
        installer::FlushStandardOutput();
        if (installer::PendingInterrupt() != SIGPIPE) std::exit(5);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
