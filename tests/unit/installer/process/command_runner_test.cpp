// The two runners against the recording kubectl: what the child gets, what
// comes back, and that no child outlives a run.
#include "installer/process/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "installer/config.h"
#include "installer/process/interrupt.h"
#include "testlib/files.h"
#include "testlib/recording_kubectl.h"
#include "testlib/run_process.h"

namespace {

using namespace std::chrono_literals;
using testlib::RecordingKubectl;

std::string text(const support::Status& error) { return error ? error->message() : "(no error)"; }

class RunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (testlib::SystemKubeconfigPresent()) GTEST_SKIP() << "a system-wide kubeconfig exists here";
  }
  void TearDown() override { installer::KubeconfigPath.clear(); }

  std::string writeHomeKubeconfig() { return kubectl_.dir().Write("home/.kube/config", ""); }

  RecordingKubectl kubectl_;
};

// The capture ends with the child's output, long before the 30 s limit.
TEST_F(RunnerTest, CaptureKeepsTheOrderInWhichBothStreamsWereWritten) {
  kubectl_.Actions("out:one err:two out:three err:four");
  const auto start = std::chrono::steady_clock::now();
  const installer::CommandResult result = installer::RunCommand("kubectl", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(result.output, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(text(result.error), "(no error)");
}

TEST_F(RunnerTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"a b", "", "'quoted'", "$HOME", "*", "--flag=x y"};
  ASSERT_FALSE(installer::RunCommand("kubectl", args).error);
  EXPECT_EQ(kubectl_.LastRun()->args, args);
}

TEST_F(RunnerTest, HowTheChildEndedBecomesTheError) {
  const struct {
    const char* actions;
    const char* output;
    const char* error;
  } cases[] = {
      {"out:fine", "fine\n", "(no error)"},    {"err:boom exit:1", "boom\n", "exit status 1"},
      {"exit:42", "", "exit status 42"},       {"out:partial kill:KILL", "partial\n", "signal: Killed"},
      {"kill:TERM", "", "signal: Terminated"},
  };
  for (const auto& c : cases) {
    kubectl_.Actions(c.actions);
    const installer::CommandResult captured = installer::RunCommand("kubectl", {});
    EXPECT_EQ(captured.output, c.output) << c.actions;
    EXPECT_EQ(text(captured.error), c.error) << c.actions;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const support::Status passed = installer::RunCommandWithOutput("kubectl", {});
    const std::string streams = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(text(passed), c.error) << c.actions;
    EXPECT_EQ(streams, c.output) << c.actions;
  }
}

TEST_F(RunnerTest, PassedThroughOutputComesAfterWhatWePrintedBefore) {
  testing::internal::CaptureStdout();
  std::printf("ours\n");  // stdout is a file now, so this line sits in a buffer
  kubectl_.Actions("out:child");
  const support::Status error = installer::RunCommandWithOutput("kubectl", {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ours\nchild\n");
  EXPECT_FALSE(error) << text(error);
}

TEST_F(RunnerTest, KubectlGetsTheDiscoveredKubeconfigAsItsOnlyEntry) {
  const std::string home_config = writeHomeKubeconfig();
  kubectl_.env().Set("KUBECONFIG", "/nowhere/a:/nowhere/b");
  ASSERT_FALSE(installer::RunCommand("kubectl", {}).error);
  const auto run = kubectl_.LastRun();
  EXPECT_EQ(run->kubeconfig, home_config);
  EXPECT_EQ(run->kubeconfig_entries, 1);
}

TEST_F(RunnerTest, EnvironmentUnchangedWhenNothingIsFound) {
  kubectl_.env().Set("KUBECONFIG", "/nowhere/a:/nowhere/b");
  ASSERT_FALSE(installer::RunCommand("kubectl", {}).error);
  EXPECT_EQ(kubectl_.LastRun()->kubeconfig, "/nowhere/a:/nowhere/b");

  kubectl_.env().Unset("KUBECONFIG");
  ASSERT_FALSE(installer::RunCommand("kubectl", {}).error);
  EXPECT_EQ(kubectl_.LastRun()->kubeconfig, std::nullopt);
}

TEST_F(RunnerTest, KubectlNamedByPathRunsWithoutDiscovery) {
  writeHomeKubeconfig();
  kubectl_.dir().Write("user/.kube/config", "");
  kubectl_.env().Set("SUDO_USER", ".." + kubectl_.dir().path() + "/user");
  testing::internal::CaptureStderr();
  const installer::CommandResult result = installer::RunCommand(kubectl_.bin() + "/kubectl", {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(result.error) << text(result.error);
  EXPECT_EQ(kubectl_.LastRun()->kubeconfig, std::nullopt);
}

TEST_F(RunnerTest, SudoNoteComesBeforeEveryRun) {
  const std::string config = kubectl_.dir().Write("user/.kube/config", "");
  const std::string sudo_user = ".." + kubectl_.dir().path() + "/user";
  kubectl_.env().Set("SUDO_USER", sudo_user);
  const std::string path = "/home/" + sudo_user + "/.kube/config";
  const std::string note = "[INFO] Using kubeconfig from sudo user: " + path + "\n";
  testing::internal::CaptureStderr();
  ASSERT_FALSE(installer::RunCommand("kubectl", {}).error);
  ASSERT_FALSE(installer::RunCommandWithOutput("kubectl", {}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), note + note);
  EXPECT_EQ(kubectl_.LastRun()->kubeconfig, path);
}

TEST_F(RunnerTest, MissingKubectlStartsNothingButDiscoveryStillRuns) {
  kubectl_.dir().Write("user/.kube/config", "");
  const std::string sudo_user = ".." + kubectl_.dir().path() + "/user";
  kubectl_.env().Set("SUDO_USER", sudo_user);
  kubectl_.env().Set("PATH", kubectl_.dir().path() + "/home");
  const std::string not_found = "exec: \"kubectl\": executable file not found in $PATH";
  testing::internal::CaptureStderr();
  const installer::CommandResult captured = installer::RunCommand("kubectl", {});
  const support::Status passed = installer::RunCommandWithOutput("kubectl", {});
  const std::string note = "[INFO] Using kubeconfig from sudo user: /home/" + sudo_user + "/.kube/config\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), note + note);
  EXPECT_EQ(captured.output, "");
  EXPECT_EQ(text(captured.error), not_found);
  EXPECT_EQ(text(passed), not_found);
}

TEST_F(RunnerTest, KubectlFoundOnlyThroughARelativeEntryIsNotRun) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(kubectl_.dir().path().c_str()), 0);
  kubectl_.env().Set("PATH", "bin");
  const installer::CommandResult result = installer::RunCommand("kubectl", {});
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(text(result.error), "exec: \"kubectl\": cannot run executable found relative to current directory");
  EXPECT_EQ(kubectl_.LastRun(), std::nullopt) << "the fake ran";
}

TEST_F(RunnerTest, AFileThatMayNotBeRunGivesTheSystemsReason) {
  const std::string plain = kubectl_.dir().Write("plain", "#!/bin/sh\n", 0644);
  const installer::CommandResult result = installer::RunCommand(plain, {});
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(text(result.error), plain + ": Permission denied");
}

TEST_F(RunnerTest, ChildPastItsLimitIsStopped) {
  const struct {
    bool captured;
    const char* actions;
    const char* output;
    std::chrono::seconds at_least;  // SIGKILL comes five seconds after SIGTERM
  } cases[] = {
      {true, "out:before hang", "before\n", 0s},
      {false, "hang", "", 0s},
      {true, "hang-ignoring-term", "", 5s},
  };
  for (const auto& c : cases) {
    kubectl_.Actions(c.actions);
    const auto start = std::chrono::steady_clock::now();
    installer::CommandResult result;
    if (c.captured) {
      result = installer::RunCommand("kubectl", {}, 1s);
    } else {
      result.error = installer::RunCommandWithOutput("kubectl", {}, 1s);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text(result.error), "timed out after 1s") << c.actions;
    EXPECT_EQ(result.output, c.output) << c.actions;
    EXPECT_GE(took, 1s + c.at_least) << c.actions;
    EXPECT_LT(took, 1s + c.at_least + 3s) << c.actions;
    EXPECT_TRUE(testlib::ProcessGone(kubectl_.LastRun()->pid)) << c.actions;
  }
}

// A child that ended in time may leave a descendant behind that holds its
// output open (a plugin's helper, say); the capture ends at the limit with
// what arrived, and the descendant is not waited for.
TEST_F(RunnerTest, OutputHeldOpenByALeftoverDescendantIsReadUntilTheLimitOnly) {
  kubectl_.Actions("out:done detach:10");
  const auto start = std::chrono::steady_clock::now();
  const installer::CommandResult result = installer::RunCommand("kubectl", {}, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string leftover = testlib::ReadFileOrEmpty(kubectl_.record_path() + ".detached");
  if (!leftover.empty()) kill(std::stoi(leftover), SIGKILL);
  EXPECT_EQ(result.output, "done\n");
  EXPECT_EQ(text(result.error), "(no error)");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
}

// An authentication prompt of kubectl meets the end of its input at once
// instead of waiting, silently, for input that never comes.
TEST_F(RunnerTest, ChildReadsNoInputWhateverOursIs) {
  // Our own input: a pipe that stays open and empty.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int saved_input = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);

  kubectl_.Actions("prompt");
  const installer::CommandResult captured = installer::RunCommand("kubectl", {}, 5s);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const support::Status passed = installer::RunCommandWithOutput("kubectl", {}, 5s);
  const std::string streams = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();

  dup2(saved_input, STDIN_FILENO);
  for (const int fd : {saved_input, ends[0], ends[1]}) close(fd);
  EXPECT_EQ(captured.output, "Please enter Username: no input\n");
  EXPECT_EQ(text(captured.error), "(no error)");
  EXPECT_EQ(streams, "Please enter Username: no input\n");
  EXPECT_EQ(text(passed), "(no error)");
}

TEST_F(RunnerTest, OutcomeLostToAnIgnoredSigchldIsNoSuccess) {
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &previous);
  kubectl_.Actions("exit:3");
  const installer::CommandResult result = installer::RunCommand("kubectl", {});
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(text(result.error), "wait: No child processes");
}

// Each test forgets the recorded signal again, as a fresh guard starts clean.
class InterruptTest : public RunnerTest {
 protected:
  void TearDown() override {
    { installer::InterruptGuard forget; }
    RunnerTest::TearDown();
  }
};

// The signal reaches the handler on another thread, so only the guard's
// descriptor can wake the wait before the child's 30 s are up.
TEST_F(InterruptTest, SignalWhileWaitingStopsTheChildAtOnce) {
  installer::InterruptGuard guard;
  kubectl_.Actions("hang");
  std::chrono::steady_clock::time_point pressed;
  std::thread operator_presses_ctrl_c([&] {
    while (access(kubectl_.record_path().c_str(), F_OK) != 0) std::this_thread::sleep_for(10ms);
    pressed = std::chrono::steady_clock::now();
    raise(SIGINT);
  });
  const installer::CommandResult result = installer::RunCommand("kubectl", {});
  const auto stopped = std::chrono::steady_clock::now();
  operator_presses_ctrl_c.join();
  EXPECT_EQ(text(result.error), "interrupted by signal");
  EXPECT_LT(stopped - pressed, 3s);
  EXPECT_EQ(installer::PendingInterrupt(), SIGINT);
  EXPECT_TRUE(testlib::ProcessGone(kubectl_.LastRun()->pid));
}

volatile sig_atomic_t g_children_ended = 0;

TEST_F(InterruptTest, NoChildStartsOnceASignalIsPending) {
  installer::InterruptGuard guard;
  raise(SIGTERM);
  // A child started and stopped at once would leave no record of its own,
  // but its end would still be signalled to us.
  struct sigaction count = {}, previous;
  count.sa_handler = [](int) { g_children_ended = g_children_ended + 1; };
  sigaction(SIGCHLD, &count, &previous);
  const installer::CommandResult captured = installer::RunCommand("kubectl", {});
  const support::Status passed = installer::RunCommandWithOutput("kubectl", {});
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(text(captured.error), "interrupted by signal");
  EXPECT_EQ(captured.output, "");
  EXPECT_EQ(text(passed), "interrupted by signal");
  EXPECT_EQ(kubectl_.LastRun(), std::nullopt) << "the fake ran";
  EXPECT_EQ(g_children_ended, 0) << "a child was started";
}

TEST_F(RunnerTest, ChildStartsWithDefaultSignalHandlingWhateverOursIs) {
  struct sigaction ignore = {}, previous_action;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previous_action);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

  // Read by grep itself: a shell's own waits for its children clear its mask.
  kubectl_.env().Set("PATH", "/usr/bin:/bin");
  const installer::CommandResult result = installer::RunCommand("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGINT, &previous_action, nullptr);
  unsigned long long blocked_bits = ~0ULL, ignored_bits = ~0ULL;
  ASSERT_EQ(std::sscanf(result.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_bits, &ignored_bits), 2)
      << result.output;
  EXPECT_EQ(blocked_bits, 0u) << result.output;
  // glibc's posix_spawn leaves its own two internal signals (32 and 33)
  // ignored in every child; nobody sends those to kubectl.
  const unsigned long long glibc_internal = (1ULL << 31) | (1ULL << 32);
  EXPECT_EQ(ignored_bits & ~glibc_internal, 0u) << result.output;
}

}  // namespace
