#pragma once

#include <chrono>

namespace installer {

// Time that passes while this process runs, for limits that must leave out a
// stop (Ctrl-Z, then fg): a look at the clock that comes far later than the
// caller looks, and after a SIGCONT (ContinueCount), counts only the usual
// gap. A SIGCONT alone proves no stop, so a child that sends one every half
// second takes nothing away. Meant for an InterruptGuard's lifetime, which
// counts SIGCONT.
class RunningClock {
 public:
  // `usual_gap`: the longest the caller goes between two looks while it runs.
  explicit RunningClock(std::chrono::milliseconds usual_gap);

  // Looks at the clock; returns the running time since construction.
  std::chrono::steady_clock::duration Look();

 private:
  std::chrono::milliseconds usual_gap_;
  std::chrono::steady_clock::time_point last_look_;
  unsigned continued_;
  std::chrono::steady_clock::duration running_{0};
};

}  // namespace installer
