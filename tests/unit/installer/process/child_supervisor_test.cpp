// The time limit of a supervised child holds whatever the clock does between
// two looks at it, leaves out the time we were stopped, and a child that
// cannot die holds us only a bounded time.
#include "installer/process/child_supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installer/process/interrupt_guard.h"
#include "testlib/files.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLimit = 2s;
std::atomic<int> g_readings{0};
Clock::time_point g_start;

// The construction reads the start; the first round finds the deadline a
// millisecond away; every later reading is far past it. A supervisor that
// computes its wait from a second, later reading gets a negative timeout,
// which poll() takes for "wait forever".
Clock::time_point deadlinePassesMidRound() {
  switch (g_readings++) {
    case 0:
      return g_start;
    case 1:
      return g_start + kLimit - 1ms;
    default:
      return g_start + kLimit + 1h;
  }
}

TEST(SuperviseChild, StopsASilentChildWhenTheDeadlinePassesDuringARound) {
  support::Result<installer::ChildProcess> child =
      installer::ChildProcess::Spawn({"/bin/sleep", {"sleep", "60"}, std::nullopt, -1, -1});
  ASSERT_TRUE(child.ok()) << child.error().message();
  const pid_t pid = child.value().pid();
  g_readings = 0;
  g_start = Clock::now();

  std::future<support::Status> outcome = std::async(std::launch::async, [&child] {
    return installer::SuperviseChild(std::move(child).value(), {}, kLimit, deadlinePassesMidRound);
  });
  // Far longer than the supervisor needs (it stops the child at once), far
  // shorter than the child's own 60 s.
  if (outcome.wait_for(20s) != std::future_status::ready) {
    kill(pid, SIGKILL);
    outcome.wait();
    FAIL() << "the supervisor kept waiting past the child's time limit";
  }
  const support::Status stopped = outcome.get();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->message(), "timed out after 2s");
}

// A child may have written its answer and ended before the supervisor first
// looks at it; what it wrote is still in the pipe and is the answer.
TEST(SuperviseChild, ReadsWhatAChildThatHasAlreadyEndedWrote) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  support::UniqueFd read_end(ends[0]);
  support::UniqueFd write_end(ends[1]);
  fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  support::Result<installer::ChildProcess> child = installer::ChildProcess::Spawn(
      {"/bin/sh", {"sh", "-c", "echo kind-test"}, std::nullopt, write_end.get(), write_end.get()});
  ASSERT_TRUE(child.ok()) << child.error().message();
  write_end.reset();
  // Ended, and left unreaped for the supervisor.
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.value().pid()), &info, WEXITED | WNOWAIT), 0);

  std::string output;
  std::vector<installer::Capture> captures;
  captures.push_back({std::move(read_end), &output});
  const support::Status outcome = installer::SuperviseChild(std::move(child).value(), std::move(captures), 10s);
  EXPECT_FALSE(outcome) << outcome->message();
  EXPECT_EQ(output, "kind-test\n");
}

// A freezer cgroup of the test's own, standing in for a process stuck in the
// kernel (a hung network file system): SIGKILL does not end what it holds.
class FrozenChild {
 public:
  explicit FrozenChild(const std::string& name)
      : dir_("/sys/fs/cgroup/freezer/veldra-test-" + std::to_string(getpid()) + "-" + name) {
    std::error_code error;
    available_ = std::filesystem::create_directory(dir_, error);
  }
  ~FrozenChild() {
    if (!available_) return;
    write("freezer.state", "THAWED");
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    rmdir(dir_.c_str());
  }
  FrozenChild(const FrozenChild&) = delete;
  FrozenChild& operator=(const FrozenChild&) = delete;

  bool available() const { return available_; }
  // Moves `pid` into the cgroup and freezes it.
  bool Freeze(pid_t pid) {
    pid_ = pid;
    return write("cgroup.procs", std::to_string(pid)) && write("freezer.state", "FROZEN");
  }

 private:
  bool write(const std::string& file, const std::string& text) const {
    std::ofstream out(dir_ + "/" + file);
    out << text << std::flush;
    return out.good();
  }

  std::string dir_;
  bool available_ = false;
  pid_t pid_ = -1;
};

// Ten seconds pass between any two looks at the clock, until SIGKILL has been
// sent; from then on no time passes, so that only a signal ends the last wait.
Clock::time_point tenSecondsPerLookUntilTheKill() {
  const int reading = g_readings++;
  return g_start + std::min(reading, 2) * 10s;
}

Clock::time_point tenSecondsPerLook() { return g_start + g_readings++ * 10s; }

TEST(SuperviseChild, GivesUpOnAChildThatCannotDie) {
  if (!FrozenChild("probe").available()) GTEST_SKIP() << "no cgroup v1 freezer to create a group in (needs root)";
  const struct {
    const char* what;
    Clock::time_point (*clock)();
    bool interrupt;
  } cases[] = {
      {"after three seconds", tenSecondsPerLook, false},
      {"at a further signal", tenSecondsPerLookUntilTheKill, true},
  };
  for (const auto& c : cases) {
    FrozenChild group(c.interrupt ? "interrupted" : "plain");
    ASSERT_TRUE(group.available());
    support::Result<installer::ChildProcess> child =
        installer::ChildProcess::Spawn({"/bin/sleep", {"sleep", "600"}, std::nullopt, -1, -1});
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_TRUE(group.Freeze(child.value().pid()));
    installer::InterruptGuard guard;
    g_readings = 0;
    g_start = Clock::now();
    std::future<support::Status> outcome = std::async(std::launch::async, [&child, &c] {
      return installer::SuperviseChild(std::move(child).value(), {}, 2s, c.clock);
    });
    if (c.interrupt) {
      // Once SIGKILL has been sent: a round of the stop's grace takes a second.
      std::this_thread::sleep_for(3s);
      kill(getpid(), SIGUSR1);
    }
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << c.what << ": still waiting";
    const support::Status stopped = outcome.get();
    ASSERT_TRUE(stopped) << c.what;
    EXPECT_EQ(stopped->message(), "timed out after 2s") << c.what;
  }
  // A fresh guard forgets the signal, for the tests that follow in this process.
  { installer::InterruptGuard forget; }
}

// Time spent stopped (Ctrl-Z, then fg) does not count against the limit: the
// supervising process is stopped for longer than its child's limit, and the
// child, answered after it is continued, still ends in time.
TEST(SuperviseChild, TimeStoppedDoesNotCount) {
  testlib::TempDir dir;
  const std::string fifo = dir.path() + "/answer";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t supervisor = fork();
  if (supervisor == 0) {
    installer::InterruptGuard guard;
    support::Result<installer::ChildProcess> child =
        installer::ChildProcess::Spawn({"/bin/sh", {"sh", "-c", "read line <\"$0\"", fifo}, std::nullopt, -1, -1});
    if (!child) _exit(3);
    const support::Status outcome = installer::SuperviseChild(std::move(child).value(), {}, 2s);
    _exit(outcome ? 1 : 0);
  }
  ASSERT_GT(supervisor, 0);
  std::this_thread::sleep_for(500ms);
  kill(supervisor, SIGSTOP);
  std::this_thread::sleep_for(3s);
  kill(supervisor, SIGCONT);
  std::this_thread::sleep_for(300ms);
  // Without blocking: a child already stopped as timed out reads no more.
  const int answer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (answer >= 0) {
    EXPECT_EQ(write(answer, "go\n", 3), 3);
    close(answer);
  }
  int status = 0;
  ASSERT_EQ(waitpid(supervisor, &status, 0), supervisor);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was taken for timed out: " << status;
}

// Runs `body` in a child process whose InterruptGuard is alive, and returns
// the child's wait status, or -1 when it had not ended after `watchdog` (it
// is killed then).
int inGuardedChild(const std::function<int()>& body, std::chrono::seconds watchdog,
                   const std::function<void(pid_t)>& meanwhile = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    installer::InterruptGuard guard;
    _exit(body());
  }
  if (meanwhile) meanwhile(pid);
  const auto deadline = Clock::now() + watchdog;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return status;
}

// A child that sends us SIGCONT every fifth of a second says nothing about
// our being stopped: its limit holds as if it sent nothing.
TEST(SuperviseChild, SigcontFromAChildDoesNotExtendTheLimit) {
  const int status = inGuardedChild(
      [] {
        support::Result<installer::ChildProcess> child = installer::ChildProcess::Spawn(
            {"/bin/sh", {"sh", "-c", "while kill -CONT $PPID; do sleep 0.2; done"}, std::nullopt, -1, -1});
        if (!child) return 3;
        const auto start = Clock::now();
        const support::Status outcome = installer::SuperviseChild(std::move(child).value(), {}, 2s);
        const auto took = Clock::now() - start;
        if (!outcome || outcome->message() != "timed out after 2s") return 4;
        return took < 5s ? 0 : 5;
      },
      30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " (-1: still waiting at 30 s)";
}

// A second Ctrl-C during the grace after SIGTERM means now: a child deaf to
// SIGTERM gets SIGKILL at once, not five seconds later.
TEST(SuperviseChild, ASecondInterruptCutsTheGraceShort) {
  const auto first = std::make_shared<Clock::time_point>();
  const int status = inGuardedChild(
      [] {
        support::Result<installer::ChildProcess> child = installer::ChildProcess::Spawn(
            {"/bin/sh", {"sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"}, std::nullopt, -1, -1});
        if (!child) return 3;
        const support::Status outcome = installer::SuperviseChild(std::move(child).value(), {}, 60s);
        return outcome && outcome->message() == installer::InterruptedError().message() ? 0 : 4;
      },
      30s,
      [first](pid_t pid) {
        std::this_thread::sleep_for(500ms);
        *first = Clock::now();
        kill(pid, SIGINT);
        std::this_thread::sleep_for(500ms);
        kill(pid, SIGINT);
      });
  const auto took = Clock::now() - *first;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Without the second one: the five seconds of grace, then SIGKILL.
  EXPECT_LT(took, 3s);
}

}  // namespace
