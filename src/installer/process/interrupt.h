#pragma once

#include <chrono>

#include "support/error.h"

namespace installer {

// While alive, SIGINT, SIGTERM and SIGHUP only record the signal, so that the
// code that waits (for a child, a pause or the gateway) can stop, clean up and
// return. A signal that was ignored when the guard was made stays ignored. The
// destructor restores the previous handlers.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// The signal recorded by the guard, or 0.
int PendingInterrupt();

// A descriptor that becomes readable once a signal has been recorded, for
// poll(); -1 while no guard is installed.
int InterruptFd();

// Ends the process by the recorded signal with its default action. Returns
// only when no signal was recorded.
void ReraisePendingInterrupt();

// The error of a run cut short, or never started, because the operator
// interrupted us.
support::Error InterruptedError();

// Sleeps for `duration`; returns false early when a signal was recorded.
bool PauseUnlessInterrupted(std::chrono::milliseconds duration);

}  // namespace installer
