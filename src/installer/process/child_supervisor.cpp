#include "installer/process/child_supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "installer/process/interrupt.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;

// How long a child gets between SIGTERM and SIGKILL.
constexpr std::chrono::seconds kStopGrace{5};
// The same for what a child left running once it has ended: by then nothing
// waits for those, so they get less.
constexpr std::chrono::seconds kLeftoverGrace{1};
// How often to look at the child when the kernel cannot tell us it ended.
constexpr std::chrono::milliseconds kReapInterval{50};
// At most two captures, the child's end and the interrupt.
constexpr size_t kMaxWatched = 4;

// Waits for `child` to end while reading the captures. Past `limit`, or once
// a signal has been recorded, the child gets SIGTERM, then SIGKILL after the
// grace period.
class Supervisor {
 public:
  Supervisor(ChildProcess child, std::vector<Capture> captures, std::chrono::milliseconds limit,
             Clock::time_point (*now)())
      : child_(std::move(child)), captures_(std::move(captures)), limit_(limit), now_(now), deadline_(now() + limit) {}

  support::Status Run() {
    while (!child_.TryReap()) {
      // One reading of the clock per round: the wait must be computed from
      // the same instant that act() judged to be before the deadline.
      const Clock::time_point now = now_();
      act(now);
      if (child_.TryReap()) break;
      waitForEvent(now);
      for (Capture& capture : captures_) readOnce(capture);
    }
    // Everything the child wrote is in the pipes by the time it has ended;
    // anything later comes from what it left behind, which is ended next.
    for (Capture& capture : captures_) readWhatIsThere(capture);
    captures_.clear();
    child_.EndLeftovers(kLeftoverGrace);
    if (stop_reason_) return stop_reason_;
    if (child_.wait_error()) return child_.wait_error();
    return ExitError(child_.status());
  }

 private:
  void act(Clock::time_point now) {
    if (!stop_reason_ && PendingInterrupt() != 0) {
      stop(InterruptedError(), now);
      return;
    }
    if (now < deadline_) return;
    if (!stop_reason_) {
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
    pollfd watched[kMaxWatched];
    nfds_t count = 0;
    for (const Capture& capture : captures_) {
      if (capture.from.valid() && count < kMaxWatched - 2) watched[count++] = {capture.from.get(), POLLIN, 0};
    }
    if (child_.ended_fd() >= 0) watched[count++] = {child_.ended_fd(), POLLIN, 0};
    if (!stop_reason_ && InterruptFd() >= 0) watched[count++] = {InterruptFd(), POLLIN, 0};
    // poll() takes any negative timeout for "wait forever", which is right
    // only once SIGKILL has been sent; a deadline already passed means "look
    // again at once".
    auto wait = kill_sent_ ? std::chrono::milliseconds(-1)
                           : std::max(std::chrono::milliseconds(0),
                                      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now));
    if (child_.ended_fd() < 0 && (wait.count() < 0 || wait > kReapInterval)) wait = kReapInterval;
    // A signal cutting the wait short is looked at by the caller's next round.
    poll(watched, count, static_cast<int>(wait.count()));
  }

  // One read per round, so that a chatty child cannot keep us from the clock.
  static void readOnce(Capture& capture) {
    if (!capture.from.valid()) return;
    char buffer[65536];
    const ssize_t n = read(capture.from.get(), buffer, sizeof buffer);
    if (n > 0) {
      capture.into->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      capture.from.reset();
    }
  }

  // What the pipe holds now, and no more: a leftover that keeps writing
  // cannot hold us here.
  static void readWhatIsThere(Capture& capture) {
    if (!capture.from.valid()) return;
    int pending = 0;
    if (ioctl(capture.from.get(), FIONREAD, &pending) != 0) return;
    char buffer[65536];
    while (pending > 0) {
      const ssize_t n = read(capture.from.get(), buffer, std::min(sizeof buffer, static_cast<size_t>(pending)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      capture.into->append(buffer, static_cast<size_t>(n));
      pending -= static_cast<int>(n);
    }
  }

  ChildProcess child_;
  std::vector<Capture> captures_;
  std::chrono::milliseconds limit_;
  Clock::time_point (*now_)();
  Clock::time_point deadline_;
  support::Status stop_reason_;
  bool kill_sent_ = false;
};

}  // namespace

support::Status SuperviseChild(ChildProcess child, std::vector<Capture> captures, std::chrono::milliseconds limit,
                               std::chrono::steady_clock::time_point (*now)()) {
  return Supervisor(std::move(child), std::move(captures), limit, now).Run();
}

}  // namespace installer
