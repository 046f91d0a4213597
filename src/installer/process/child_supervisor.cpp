#include "installer/process/child_supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "installer/process/interrupt_guard.h"
#include "installer/process/process_tree.h"
#include "installer/process/signal_wakeup.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a stopped child gets between SIGTERM and SIGKILL.
constexpr std::chrono::seconds kStopGrace{5};
// How long what a stopped child started gets once the child has ended.
constexpr std::chrono::seconds kLeftoverGrace{1};
// How long a child is still waited for after SIGKILL.
constexpr std::chrono::seconds kKillWait{3};
// The longest one wait: time in which we were stopped is not counted, and a
// round that saw us stopped counts as none, so this is the most it can lose.
constexpr std::chrono::seconds kLongestWait{1};
// How much longer than the wait it asked for a round may take before the rest
// is taken for time in which we were stopped: the work of one round.
constexpr milliseconds kRoundWork{250};
// How often to look at the child when the kernel cannot tell us it ended.
constexpr milliseconds kReapInterval{50};
// At most two captures, the child's end and the wakeup.
constexpr size_t kMaxWatched = 4;

// Waits for `child` to end while reading the captures, and stops it when it
// must: SIGTERM, SIGKILL after the grace period, and then a last wait.
class Supervisor {
 public:
  Supervisor(ChildProcess child, std::vector<Capture> captures, milliseconds limit, Clock::time_point (*now)())
      : child_(std::move(child)),
        captures_(std::move(captures)),
        limit_(limit),
        now_(now),
        last_look_(now()),
        continued_(ContinueCount()),
        deadline_(limit) {}

  support::Status Run() {
    while (!child_.TryReap() && !given_up_) {
      lookAtTheClock();
      act();
      if (child_.TryReap() || given_up_) break;
      waitForEvent();
      if (stage_ == Stage::kTerminated && DrainSignalWakeup()) {
        killNow();
      } else if (stage_ == Stage::kKilled && DrainSignalWakeup()) {
        given_up_ = true;
      }
      for (Capture& capture : captures_) readOnce(capture);
    }
    // Everything the child wrote is in the pipes by the time it has ended;
    // anything later comes from what it left running, which nothing waits for.
    for (Capture& capture : captures_) readWhatIsThere(capture);
    captures_.clear();
    // What a child we stopped started goes with it.
    if (tree_) tree_->KillAfter(stage_ == Stage::kTerminated ? kLeftoverGrace : std::chrono::seconds(0));
    if (stop_reason_) return stop_reason_;
    if (child_.wait_error()) return child_.wait_error();
    return ExitError(child_.status());
  }

 private:
  enum class Stage { kRunning, kTerminated, kKilled };

  // Counts the time since the last look, but for a gap in which we were
  // stopped: a round that saw a SIGCONT and took longer than its wait and its
  // work can take counts only the wait. A SIGCONT alone (a child may send
  // one every half second) proves no stop, so it takes nothing away.
  void lookAtTheClock() {
    const Clock::time_point now = now_();
    // Whole: rounds that end within a millisecond must add up.
    Clock::duration elapsed = now - last_look_;
    if (ContinueCount() != continued_ && elapsed > asked_ + kRoundWork) elapsed = asked_;
    running_ += elapsed;
    continued_ = ContinueCount();
    last_look_ = now;
  }

  void act() {
    if (stage_ == Stage::kRunning && PendingInterrupt() != 0) return stop(InterruptedError());
    if (stage_ == Stage::kRunning && over_limit_) {
      return stop(support::Error("stopped after more than " + std::to_string(kMaxCaptured >> 20) + " MiB of output"));
    }
    if (running_ < deadline_) return;
    switch (stage_) {
      case Stage::kRunning: {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
        return stop(support::Error("timed out after " + std::to_string(seconds) + "s"));
      }
      case Stage::kTerminated:
        return killNow();
      case Stage::kKilled:
        given_up_ = true;
        return;
    }
  }

  void stop(support::Error reason) {
    stop_reason_ = std::move(reason);
    tree_.emplace(child_.pid());
    tree_->Signal(SIGTERM);
    stage_ = Stage::kTerminated;
    deadline_ = running_ + kStopGrace;
    // The signal that made us stop, if one did, has been acted on; a further
    // one (an operator's second Ctrl-C) cuts the grace short.
    DrainSignalWakeup();
  }

  void killNow() {
    tree_->Signal(SIGKILL);
    stage_ = Stage::kKilled;
    deadline_ = running_ + kKillWait;
    // From here a further signal ends the wait.
    DrainSignalWakeup();
  }

  void waitForEvent() {
    pollfd watched[kMaxWatched];
    nfds_t count = 0;
    for (const Capture& capture : captures_) {
      if (capture.from.valid() && count < kMaxWatched - 2) watched[count++] = {capture.from.get(), POLLIN, 0};
    }
    if (child_.ended_fd() >= 0) watched[count++] = {child_.ended_fd(), POLLIN, 0};
    if (SignalWakeupFd() >= 0) watched[count++] = {SignalWakeupFd(), POLLIN, 0};
    milliseconds wait =
        std::clamp(std::chrono::ceil<milliseconds>(deadline_ - running_), milliseconds(0), milliseconds(kLongestWait));
    if (child_.ended_fd() < 0) wait = std::min(wait, kReapInterval);
    asked_ = wait;
    // A signal cutting the wait short is looked at in the next round.
    poll(watched, count, static_cast<int>(wait.count()));
  }

  // One read per round, so that a chatty child cannot keep us from the clock.
  void readOnce(Capture& capture) {
    if (!capture.from.valid()) return;
    char buffer[65536];
    const ssize_t n = read(capture.from.get(), buffer, sizeof buffer);
    if (n > 0) {
      capture.into->append(buffer, static_cast<size_t>(n));
      if (capture.into->size() > kMaxCaptured) over_limit_ = true;
    }
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN) || over_limit_) capture.from.reset();
  }

  // What the pipe holds now, and no more: a leftover that keeps writing
  // cannot hold us here.
  static void readWhatIsThere(Capture& capture) {
    if (!capture.from.valid()) return;
    int pending = 0;
    if (ioctl(capture.from.get(), FIONREAD, &pending) != 0) return;
    pending = std::min(pending, static_cast<int>(kMaxCaptured + 1));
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
  milliseconds limit_;
  Clock::time_point (*now_)();
  Clock::time_point last_look_;
  unsigned continued_;
  Clock::duration running_{0};  // since the start, without the time we were stopped
  milliseconds asked_{0};       // the last round's wait
  Clock::duration deadline_;    // of the current stage, in running time
  Stage stage_ = Stage::kRunning;
  std::optional<ProcessTree> tree_;
  support::Status stop_reason_;
  bool over_limit_ = false;
  bool given_up_ = false;
};

}  // namespace

support::Status SuperviseChild(ChildProcess child, std::vector<Capture> captures, milliseconds limit,
                               Clock::time_point (*now)()) {
  return Supervisor(std::move(child), std::move(captures), limit, now).Run();
}

}  // namespace installer
