#include "installer/process/child_supervisor.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "installer/process/interrupt.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;

// How long a child gets between SIGTERM and SIGKILL.
constexpr std::chrono::seconds kStopGrace{5};
// How often to look at the child when the kernel cannot tell us it ended.
constexpr std::chrono::milliseconds kReapInterval{50};

// Waits for `child` to end while reading `output` (when valid) into
// `captured`. Past `limit`, or once a signal has been recorded, the child gets
// SIGTERM, then SIGKILL after the grace period.
class Supervisor {
 public:
  Supervisor(ChildProcess child, support::UniqueFd output, std::string* captured, std::chrono::milliseconds limit,
             Clock::time_point (*now)())
      : child_(std::move(child)),
        output_(std::move(output)),
        captured_(captured),
        limit_(limit),
        now_(now),
        deadline_(now() + limit) {}

  support::Status Run() {
    while (!finished()) {
      // One reading of the clock per round: the wait must be computed from
      // the same instant that act() judged to be before the deadline.
      const Clock::time_point now = now_();
      act(now);
      if (finished()) break;
      waitForEvent(now);
      drainOutput();
      child_.TryReap();
    }
    if (stop_reason_) return stop_reason_;
    if (child_.wait_error()) return child_.wait_error();
    return ExitError(child_.status());
  }

 private:
  // Done once the child is reaped and its output has ended; a stopped child's
  // leftover descendants may hold the output open, and are not waited for.
  bool finished() {
    child_.TryReap();
    return child_.reaped() && (!output_.valid() || stop_reason_);
  }

  void act(Clock::time_point now) {
    if (!stop_reason_ && PendingInterrupt() != 0) {
      stop(InterruptedError(), now);
      return;
    }
    if (now < deadline_) return;
    if (child_.reaped()) {
      // The child ended in time; a descendant of it holds the output open.
      output_.reset();
    } else if (!stop_reason_) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
      stop(support::Error("timed out after " + std::to_string(seconds) + "s"), now);
    } else if (!kill_sent_) {
      child_.Signal(SIGKILL);
      kill_sent_ = true;
    }
  }

  void stop(support::Error reason, Clock::time_point now) {
    stop_reason_ = std::move(reason);
    child_.Signal(SIGTERM);
    deadline_ = now + kStopGrace;
  }

  void waitForEvent(Clock::time_point now) {
    pollfd watched[3];
    nfds_t count = 0;
    if (output_.valid()) watched[count++] = {output_.get(), POLLIN, 0};
    if (!child_.reaped() && child_.ended_fd() >= 0) watched[count++] = {child_.ended_fd(), POLLIN, 0};
    if (!stop_reason_ && InterruptFd() >= 0) watched[count++] = {InterruptFd(), POLLIN, 0};
    // poll() takes any negative timeout for "wait forever", which is right
    // only once SIGKILL has been sent; a deadline already passed means "look
    // again at once".
    auto wait = kill_sent_ ? std::chrono::milliseconds(-1)
                           : std::max(std::chrono::milliseconds(0),
                                      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now));
    if (child_.ended_fd() < 0 && !child_.reaped() && (wait.count() < 0 || wait > kReapInterval)) wait = kReapInterval;
    // A signal cutting the wait short is looked at by the caller's next round.
    poll(watched, count, static_cast<int>(wait.count()));
  }

  // One read per round, so that a chatty child cannot keep us from the clock.
  void drainOutput() {
    if (!output_.valid()) return;
    char buffer[65536];
    const ssize_t n = read(output_.get(), buffer, sizeof buffer);
    if (n > 0) {
      captured_->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      output_.reset();
    }
  }

  ChildProcess child_;
  support::UniqueFd output_;
  std::string* captured_;
  std::chrono::milliseconds limit_;
  Clock::time_point (*now_)();
  Clock::time_point deadline_;
  support::Status stop_reason_;
  bool kill_sent_ = false;
};

}  // namespace

support::Status SuperviseChild(ChildProcess child, support::UniqueFd output, std::string* captured,
                               std::chrono::milliseconds limit, std::chrono::steady_clock::time_point (*now)()) {
  return Supervisor(std::move(child), std::move(output), captured, limit, now).Run();
}

}  // namespace installer
