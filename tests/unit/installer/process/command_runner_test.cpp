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
#include <sstream>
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

// What kubectl says on standard error is never part of the answer: a warning
// there must not become part of a cluster name or spoil a count. A successful
// run's warnings reach our standard error, each text once however often the
// polls repeat it; a failed run's go into its error. The capture ends with the
// child, long before the 30 s limit.
TEST_F(RunnerTest, TheAnswerIsStandardOutputAlone) {
  const struct {
    const char* actions;
    int runs;
    const char* output;
    const char* error;
    const char* shown;  // on our standard error
  } cases[] = {
      {"out:one err:two out:three err:four", 1, "one\nthree\n", "(no error)", "two\nfour\n"},
      {"err:Warning:_insecure out:kind-test", 3, "kind-test\n", "(no error)", "Warning:_insecure\n"},
      {"err:Warning:_insecure out:kind-test err:more", 1, "kind-test\n", "(no error)", "Warning:_insecure\nmore\n"},
      {"out:partial err:error:_denied exit:1", 1, "partial\n", "exit status 1: error:_denied", ""},
      {"err:_ exit:2", 1, "", "exit status 2: _", ""},
  };
  for (const auto& c : cases) {
    kubectl_.Actions(c.actions);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    for (int run = 1; run <= c.runs; ++run) {
      const installer::CommandResult result = installer::RunCommand("kubectl", {});
      EXPECT_EQ(result.output, c.output) << c.actions << " run " << run;
      EXPECT_EQ(text(result.error), c.error) << c.actions << " run " << run;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s * c.runs) << c.actions;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown) << c.actions;
  }
}

TEST_F(RunnerTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"a b", "", "'quoted'", "$HOME", "*", "--flag=x y"};
  ASSERT_FALSE(installer::RunCommand("kubectl", args).error);
  EXPECT_EQ(kubectl_.LastRun()->args, args);
}

TEST_F(RunnerTest, HowTheChildEndedBecomesTheError) {
  const struct {
    const char* actions;
    const char* streams;  // both, as the passed-through run shows them
    const char* output;   // standard output, as the captured run keeps it
    const char* error;
    const char* captured_error;  // with what it said on standard error
  } cases[] = {
      {"out:fine", "fine\n", "fine\n", "(no error)", "(no error)"},
      {"err:boom exit:1", "boom\n", "", "exit status 1", "exit status 1: boom"},
      {"exit:42", "", "", "exit status 42", "exit status 42"},
      {"out:partial kill:KILL", "partial\n", "partial\n", "signal: Killed", "signal: Killed"},
      {"kill:TERM", "", "", "signal: Terminated", "signal: Terminated"},
  };
  for (const auto& c : cases) {
    kubectl_.Actions(c.actions);
    const installer::CommandResult captured = installer::RunCommand("kubectl", {});
    EXPECT_EQ(captured.output, c.output) << c.actions;
    EXPECT_EQ(text(captured.error), c.captured_error) << c.actions;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const support::Status passed = installer::RunCommandWithOutput("kubectl", {});
    const std::string streams = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(text(passed), c.error) << c.actions;
    EXPECT_EQ(streams, c.streams) << c.actions;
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

// kubectl gets exactly one KUBECONFIG: the explicit path over a list in ours,
// else our list as it stands (kubectl merges it, and the installer must reach
// the cluster kubectl alone would), else what the discovery found.
TEST_F(RunnerTest, KubectlGetsTheChosenKubeconfigAsItsOnlyEntry) {
  const std::string home_config = writeHomeKubeconfig();
  const std::string given = kubectl_.dir().Write("given", "");
  const std::string list = kubectl_.dir().path() + "/nowhere:" + given;
  const struct {
    std::string explicit_path, kubeconfig, expected;
  } cases[] = {
      {given, list, given},
      {"", list, list},
      {"", "", home_config},
  };
  for (const auto& c : cases) {
    installer::KubeconfigPath = c.explicit_path;
    kubectl_.env().Set("KUBECONFIG", c.kubeconfig);
    ASSERT_FALSE(installer::RunCommand("kubectl", {}).error);
    const auto run = kubectl_.LastRun();
    EXPECT_EQ(run->kubeconfig, c.expected) << c.explicit_path << " " << c.kubeconfig;
    EXPECT_EQ(run->kubeconfig_entries, 1) << c.explicit_path << " " << c.kubeconfig;
  }
}

// A kubeconfig the operator named that is not there starts no kubectl at all,
// rather than one that talks to the cluster of HOME's kubeconfig.
TEST_F(RunnerTest, NamedKubeconfigThatIsMissingStartsNothing) {
  writeHomeKubeconfig();
  const std::string missing = kubectl_.dir().path() + "/missing";
  const struct {
    std::string explicit_path, kubeconfig, error;
  } cases[] = {
      {missing, "", "kubeconfig \"" + missing + "\" named by --kubeconfig: No such file or directory"},
      {"", missing, "kubeconfig \"" + missing + "\" named by KUBECONFIG: No such file or directory"},
  };
  for (const auto& c : cases) {
    installer::KubeconfigPath = c.explicit_path;
    kubectl_.env().Set("KUBECONFIG", c.kubeconfig);
    const installer::CommandResult captured = installer::RunCommand("kubectl", {});
    const support::Status passed = installer::RunCommandWithOutput("kubectl", {});
    EXPECT_EQ(text(captured.error), c.error);
    EXPECT_EQ(text(passed), c.error);
    EXPECT_EQ(kubectl_.LastRun(), std::nullopt) << "the fake ran";
  }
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

// The pids the "tree" action recorded: what kubectl left running.
std::vector<pid_t> treePids(const RecordingKubectl& kubectl) {
  std::vector<pid_t> pids;
  std::istringstream lines(testlib::ReadFileOrEmpty(kubectl.record_path() + ".tree"));
  for (std::string line; std::getline(lines, line);) pids.push_back(std::stoi(line));
  return pids;
}

// Whatever kubectl started is ended with it, however kubectl ends: a helper
// holding its output open, one deaf to SIGTERM (killed a second later), one
// whose child comes to us only when it dies, one in a session of its own. A
// helper holding the output no longer keeps a capture waiting for its limit.
TEST_F(RunnerTest, NothingKubectlStartedOutlivesTheRun) {
  const struct {
    bool captured;
    const char* actions;
    std::chrono::milliseconds limit;
    const char* error;
    std::chrono::seconds at_least, below;
  } cases[] = {
      {true, "tree out:answer", 20s, "(no error)", 1s, 5s},
      {false, "tree out:answer", 20s, "(no error)", 1s, 5s},
      {true, "tree hang", 1s, "timed out after 1s", 2s, 6s},
      {false, "tree exit:3", 20s, "exit status 3", 1s, 5s},
  };
  for (const auto& c : cases) {
    std::remove((kubectl_.record_path() + ".tree").c_str());
    kubectl_.Actions(c.actions);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    installer::CommandResult result;
    if (c.captured) {
      result = installer::RunCommand("kubectl", {}, c.limit);
    } else {
      result.error = installer::RunCommandWithOutput("kubectl", {}, c.limit);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    testing::internal::GetCapturedStdout();
    const std::vector<pid_t> left = treePids(kubectl_);
    ASSERT_EQ(left.size(), 5u) << c.actions;
    for (const pid_t pid : left) {
      EXPECT_TRUE(testlib::ProcessGone(pid)) << c.actions << ": " << pid << " still runs";
      kill(pid, SIGKILL);
    }
    EXPECT_EQ(text(result.error), c.error) << c.actions;
    if (c.captured && !result.error) {
      EXPECT_EQ(result.output, "answer\n");
    }
    EXPECT_GE(took, c.at_least) << c.actions;
    EXPECT_LT(took, c.below) << c.actions;
  }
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
  testing::internal::CaptureStderr();
  const installer::CommandResult captured = installer::RunCommand("kubectl", {}, 5s);
  const std::string shown = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const support::Status passed = installer::RunCommandWithOutput("kubectl", {}, 5s);
  const std::string streams = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();

  dup2(saved_input, STDIN_FILENO);
  for (const int fd : {saved_input, ends[0], ends[1]}) close(fd);
  EXPECT_EQ(captured.output, "no input\n");
  EXPECT_EQ(shown, "Please enter Username: ");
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

// Ctrl-C reaches kubectl's helpers too, but not one in a session of its own
// nor one deaf to it; those are ended by us.
TEST_F(InterruptTest, SignalEndsWhatKubectlStartedToo) {
  installer::InterruptGuard guard;
  kubectl_.Actions("tree hang");
  std::thread operator_presses_ctrl_c([&] {
    while (treePids(kubectl_).size() < 5) std::this_thread::sleep_for(10ms);
    raise(SIGINT);
  });
  const installer::CommandResult result = installer::RunCommand("kubectl", {});
  operator_presses_ctrl_c.join();
  EXPECT_EQ(text(result.error), "interrupted by signal");
  for (const pid_t pid : treePids(kubectl_)) {
    EXPECT_TRUE(testlib::ProcessGone(pid)) << pid << " still runs";
    kill(pid, SIGKILL);
  }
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
