#pragma once

#include <chrono>

#include "support/error.h"

namespace installer {

// While alive, every catchable signal whose default action ends the process
// (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, ...) only records the signal, so
// that the code that waits (for a child, a pause or the gateway) can stop, clean
// up and return. SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS and SIGTRAP are
// recorded too when another process sends them; raised by a fault, and SIGABRT
// always, they remove the fault cleanup directory and end the process at once.
// A signal that was ignored when the guard was made stays ignored; one that
// was blocked is unblocked. The destructor restores the previous handlers and
// mask.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// The signal recorded by the guard, or 0; while a guard is alive, SIGPIPE also
// once standard output is a pipe that no one reads any more.
int PendingInterrupt();

// A descriptor that becomes readable once a signal has been recorded, for
// poll(); -1 while no guard is installed.
int InterruptFd();

// Ends the process by the recorded signal with its default action. Returns
// when no signal was recorded, and for SIGPIPE when it was ignored at start
// (the broken output then shows as a failed write).
void ReraisePendingInterrupt();

// The error of a run cut short, or never started, because the operator
// interrupted us.
support::Error InterruptedError();

// Flushes standard output; when its reader has gone, records SIGPIPE, which
// an ignored SIGPIPE would not bring.
void FlushStandardOutput();

// Sleeps for `duration`; returns false early when a signal was recorded.
bool PauseUnlessInterrupted(std::chrono::milliseconds duration);

}  // namespace installer
