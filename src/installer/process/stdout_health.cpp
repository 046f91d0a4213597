#include "installer/process/stdout_health.h"

#include <signal.h>

#include <cerrno>

#include "installer/process/interrupt_guard.h"
#include "support/standard_streams.h"

namespace installer {

void FlushStandardOutput() {
  if (PendingInterrupt() != 0) {
    support::FlushStdout();
  } else if (support::FlushStdout() == EPIPE || support::StandardOutputReaderGone()) {
    support::NoteStdoutFailure(EPIPE);
    RecordInterrupt(SIGPIPE);
  }
}

}  // namespace installer
