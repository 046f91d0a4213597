#pragma once

#include "support/error.h"

namespace installer {

// While alive, every catchable signal whose default action ends the process
// (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, ...) only records the signal and
// wakes the waits (signal_wakeup.h), so that the code that waits (for a child,
// a pause or the gateway) can stop, clean up and return. SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGSYS and SIGTRAP are recorded too when another process
// sends them; raised by a fault, and SIGABRT always, they remove the fault
// cleanup directory and end the process at once. SIGCONT is counted. A signal
// that was ignored when the guard was made stays ignored; one that was
// blocked is unblocked. The destructor restores the previous handlers and
// mask and keeps the recorded signal for ReraisePendingInterrupt.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// The first signal recorded since the last guard was made, or 0.
int PendingInterrupt();

// Records `signal` as a handler would (the first one stays): for a failure
// that ends the run as that signal would, a standard output with no reader.
void RecordInterrupt(int signal);

// How many times the process has been continued (SIGCONT) while a guard was
// alive: a wait that sees it change knows that it was stopped meanwhile.
unsigned ContinueCount();

// Ends the process by the recorded signal with its default action; meant for
// after the guard is gone, so that a signal arriving while it is taken down
// is still raised. Returns when no signal was recorded, and for SIGPIPE when
// it was ignored at start (the broken output then shows as a failed write).
void ReraisePendingInterrupt();

// The error of a run cut short, or never started, because the operator
// interrupted us.
support::Error InterruptedError();

}  // namespace installer
