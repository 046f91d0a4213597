#include "installer/process/running_clock.h"

#include "installer/process/interrupt_guard.h"

namespace installer {
namespace {

// What a look may come later than the usual gap for the work between two.
constexpr std::chrono::milliseconds kWork{250};

}  // namespace

RunningClock::RunningClock(std::chrono::milliseconds usual_gap)
    : usual_gap_(usual_gap), last_look_(std::chrono::steady_clock::now()), continued_(ContinueCount()) {}

std::chrono::steady_clock::duration RunningClock::Look() {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed = now - last_look_;
  if (ContinueCount() != continued_ && elapsed > usual_gap_ + kWork) elapsed = usual_gap_;
  running_ += elapsed;
  continued_ = ContinueCount();
  last_look_ = now;
  return running_;
}

}  // namespace installer
