// The time limit of a supervised child holds whatever the clock does between
// two looks at it.
#include "installer/process/child_supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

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

}  // namespace
