// The time limit of a supervised child holds whatever the clock does between
// two looks at it.
#include "installer/process/child_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>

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

}  // namespace
