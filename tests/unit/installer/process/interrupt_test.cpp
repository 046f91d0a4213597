// Which signals the interrupt guard takes over, and what it leaves alone.
#include "installer/process/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

void (*disposition(int signal))(int) {
  struct sigaction current;
  sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

// Sets `signal`'s disposition for the test and puts the old one back.
class ScopedDisposition {
 public:
  ScopedDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &previous_);
  }
  ~ScopedDisposition() { sigaction(signal_, &previous_, nullptr); }

 private:
  int signal_;
  struct sigaction previous_;
};

TEST(InterruptGuard, LeavesASignalIgnoredAtStartIgnoredAndTakesTheOthers) {
  // As "nohup veldra-node-agent ..." starts it.
  const ScopedDisposition hangup(SIGHUP, SIG_IGN);
  const ScopedDisposition interrupt(SIGINT, SIG_DFL);
  const ScopedDisposition terminate(SIGTERM, SIG_DFL);
  {
    installer::InterruptGuard guard;
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    EXPECT_NE(disposition(SIGINT), SIG_DFL);
    EXPECT_NE(disposition(SIGTERM), SIG_DFL);

    // A hang-up arriving now is no interrupt.
    raise(SIGHUP);
    EXPECT_EQ(installer::PendingInterrupt(), 0);
  }
  EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
  EXPECT_EQ(disposition(SIGINT), SIG_DFL);
  EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
}

}  // namespace
