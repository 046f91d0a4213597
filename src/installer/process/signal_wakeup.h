#pragma once

namespace installer {

// A self-pipe that the interrupt guard's handlers write a byte to, so that a
// wait in poll() wakes up when a signal arrives: the wait watches
// SignalWakeupFd(), and the handler calls WakeSignalWaiters().

// Opens the pipe; without one, waits wake up only when their time is up.
void OpenSignalWakeup();
// Closes it.
void CloseSignalWakeup();
// Readable once a signal has arrived since the last DrainSignalWakeup; -1
// while no pipe is open.
int SignalWakeupFd();
// Writes the wakeup byte; safe in a signal handler, and leaves errno alone.
void WakeSignalWaiters();
// Empties the pipe; true when a signal had arrived since it was last emptied.
bool DrainSignalWakeup();

}  // namespace installer
