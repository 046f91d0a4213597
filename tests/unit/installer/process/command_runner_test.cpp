// The two runners against the recording kubectl: what the child gets, what
// comes back, and that no child outlives a run.
#include "installer/process/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "installer/process/child_supervisor.h"
#include "installer/process/interrupt_guard.h"
#include "testlib/files.h"
#include "testlib/recording_kubectl.h"
#include "testlib/run_process.h"

namespace {

using namespace std::chrono_literals;
using testlib::RecordingKubectl;

std::string text(const support::Status& error) { return error ? error->message() : "(no error)"; }

// A captured run of `name`; a run this process could not make reads as a failed one.
installer::CommandResult capture(std::vector<std::string> args = {}, std::chrono::milliseconds limit = 30s,
                                 const std::string& name = "kubectl") {
  support::Result<installer::CommandResult> ran = installer::RunCommand({name, std::move(args), std::nullopt, limit});
  if (!ran) return {{}, {}, ran.error()};
  return std::move(ran).value();
}

// A passed-through run's failure, whichever it is.
support::Status passThrough(std::vector<std::string> args = {}, std::chrono::milliseconds limit = 30s) {
  support::Result<installer::CommandResult> ran =
      installer::RunCommandWithOutput({"kubectl", std::move(args), std::nullopt, limit});
  if (!ran) return ran.error();
  return ran.value().error;
}

class RunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (testlib::SystemKubeconfigPresent()) GTEST_SKIP() << "a system-wide kubeconfig exists here";
  }
  std::string writeHomeKubeconfig() { return kubectl_.dir().Write("home/.kube/config", ""); }

  RecordingKubectl kubectl_;
};

// What kubectl says on standard error is never part of the answer: a warning
// there must not become part of a cluster name or spoil a count. It comes back
// apart, and a failed run's goes into its error too. The runner itself prints
// nothing. The capture ends with the child, long before the 30 s limit.
TEST_F(RunnerTest, TheAnswerIsStandardOutputAlone) {
  const struct {
    const char* actions;
    const char* output;
    const char* standard_error;
    const char* error;
  } cases[] = {
      {"out:one err:two out:three err:four", "one\nthree\n", "two\nfour\n", "(no error)"},
      {"err:Warning:_insecure out:kind-test", "kind-test\n", "Warning:_insecure\n", "(no error)"},
      {"out:partial err:error:_denied exit:1", "partial\n", "error:_denied\n", "exit status 1: error:_denied"},
      {"err:_ exit:2", "", "_\n", "exit status 2: _"},
  };
  for (const auto& c : cases) {
    kubectl_.Actions(c.actions);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const installer::CommandResult result = capture();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.actions;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.actions;
    EXPECT_EQ(result.output, c.output) << c.actions;
    EXPECT_EQ(result.standard_error, c.standard_error) << c.actions;
    EXPECT_EQ(text(result.error), c.error) << c.actions;
  }
}

// Whatever the program's name, the runner gives it our environment or the
// one asked for, and nothing else: which kubeconfig a kubectl gets is not its
// business.
TEST_F(RunnerTest, ChildGetsOurEnvironmentOrTheOneGiven) {
  writeHomeKubeconfig();
  kubectl_.env().Unset("KUBECONFIG");
  ASSERT_FALSE(capture().error);
  EXPECT_EQ(kubectl_.LastRun()->kubeconfig, std::nullopt);
  const support::Result<installer::CommandResult> given = installer::RunCommand(
      {"kubectl", {}, std::vector<std::string>{"FAKE_KUBECTL_RECORD=" + kubectl_.record_path(), "KUBECONFIG=/given"}});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(kubectl_.LastRun()->kubeconfig, "/given");
}

// The secrets' variables reach no child, from our environment or from one
// given; everything else does.
TEST_F(RunnerTest, NoChildGetsTheSecretsVariables) {
  kubectl_.env().Set("VELDRA_TOKEN", "tok-SECRET");
  kubectl_.env().Set("VELDRA_API_KEY_SECRET", "key-SECRET");
  kubectl_.env().Set("VELDRA_TOKEN_FILE", "kept");
  const std::optional<std::vector<std::string>> envs[] = {
      std::nullopt, std::vector<std::string>{"VELDRA_TOKEN=tok-SECRET", "VELDRA_TOKEN_FILE=kept",
                                             "VELDRA_API_KEY_SECRET=key-SECRET", "VELDRA_TOKEN=again-SECRET"}};
  for (const auto& env : envs) {
    const support::Result<installer::CommandResult> ran = installer::RunCommand({"/usr/bin/env", {}, env});
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    EXPECT_EQ(ran.value().output.find("SECRET"), std::string::npos) << ran.value().output;
    EXPECT_NE(ran.value().output.find("VELDRA_TOKEN_FILE=kept\n"), std::string::npos) << ran.value().output;
  }
}

// An answer far beyond any real one (kubectl answering the context query with
// an endless stream) is refused once it passes 4 MiB, and the child stopped,
// rather than filling memory; 4 MiB itself is still an answer.
TEST_F(RunnerTest, AnAnswerOverTheCapIsRefused) {
  const std::string stream = kubectl_.dir().Write("stream", "#!/bin/sh\nexec /usr/bin/yes\n", 0755);
  const auto start = std::chrono::steady_clock::now();
  const support::Result<installer::CommandResult> endless = installer::RunCommand({stream, {}, std::nullopt});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(endless.ok()) << endless.error().message();
  EXPECT_TRUE(endless.value().refused);
  EXPECT_EQ(endless.value().output, "");
  ASSERT_TRUE(endless.value().error);
  EXPECT_EQ(endless.value().error->message(), stream + ": refused an answer of more than 4 MiB");

  const std::string exact = kubectl_.dir().Write("exact", "#!/bin/sh\nexec /usr/bin/head -c 4194304 /dev/zero\n", 0755);
  const support::Result<installer::CommandResult> at_the_cap = installer::RunCommand({exact, {}, std::nullopt});
  ASSERT_TRUE(at_the_cap.ok()) << at_the_cap.error().message();
  EXPECT_EQ(at_the_cap.value().output.size(), installer::kMaxCaptured);
  EXPECT_FALSE(at_the_cap.value().error);
  EXPECT_FALSE(at_the_cap.value().refused);
}

// A query this process cannot make for want of descriptors is its own
// failure, not the program's answer. (A passed-through run needs none of its
// own: the child's /dev/null takes the place of its standard input.)
TEST_F(RunnerTest, NoDescriptorToSpareIsOurFailure) {
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit tight = before;
  tight.rlim_cur = std::min<rlim_t>(before.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const support::Result<installer::CommandResult> captured = installer::RunCommand({"kubectl", {}, std::nullopt});
  for (const int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_FALSE(captured.ok());
  EXPECT_EQ(captured.error().message(), "pipe: Too many open files");
  EXPECT_EQ(kubectl_.LastRun(), std::nullopt) << "the fake ran";
}

TEST_F(RunnerTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"a b", "", "'quoted'", "$HOME", "*", "--flag=x y"};
  ASSERT_FALSE(capture(args).error);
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
    const installer::CommandResult captured = capture();
    EXPECT_EQ(captured.output, c.output) << c.actions;
    EXPECT_EQ(text(captured.error), c.captured_error) << c.actions;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const support::Status passed = passThrough();
    const std::string streams = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(text(passed), c.error) << c.actions;
    EXPECT_EQ(streams, c.streams) << c.actions;
  }
}

TEST_F(RunnerTest, PassedThroughOutputComesAfterWhatWePrintedBefore) {
  testing::internal::CaptureStdout();
  std::printf("ours\n");  // stdout is a file now, so this line sits in a buffer
  kubectl_.Actions("out:child");
  const support::Status error = passThrough();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ours\nchild\n");
  EXPECT_FALSE(error) << text(error);
}

TEST_F(RunnerTest, KubectlFoundOnlyThroughARelativeEntryIsNotRun) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(kubectl_.dir().path().c_str()), 0);
  kubectl_.env().Set("PATH", "bin");
  const installer::CommandResult result = capture();
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(text(result.error), "exec: \"kubectl\": cannot run executable found relative to current directory");
  EXPECT_EQ(kubectl_.LastRun(), std::nullopt) << "the fake ran";
}

TEST_F(RunnerTest, AFileThatMayNotBeRunGivesTheSystemsReason) {
  const std::string plain = kubectl_.dir().Write("plain", "#!/bin/sh\n", 0644);
  const installer::CommandResult result = capture({}, 30s, plain);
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
      result = capture({}, 1s);
    } else {
      result.error = passThrough({}, 1s);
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

// What a kubectl that ended by itself left running (a credential agent, a
// browser) stays running, and a helper holding its output keeps no run
// waiting; what a kubectl we stop left running is stopped with it: a helper
// holding its output, one deaf to SIGTERM (killed a second after kubectl has
// ended), one with a child of its own, one in a session of its own.
TEST_F(RunnerTest, WhatAKubectlStartedEndsOnlyWhenWeStopIt) {
  const struct {
    bool captured;
    const char* actions;
    std::chrono::milliseconds limit;
    const char* error;
    bool left_running;
    std::chrono::seconds below;
  } cases[] = {
      {true, "tree out:answer", 20s, "(no error)", true, 5s},
      {false, "tree out:answer", 20s, "(no error)", true, 5s},
      {false, "tree exit:3", 20s, "exit status 3", true, 5s},
      {true, "tree hang", 1s, "timed out after 1s", false, 10s},
  };
  for (const auto& c : cases) {
    std::remove((kubectl_.record_path() + ".tree").c_str());
    kubectl_.Actions(c.actions);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    installer::CommandResult result;
    if (c.captured) {
      result = capture({}, c.limit);
    } else {
      result.error = passThrough({}, c.limit);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    testing::internal::GetCapturedStdout();
    const std::vector<pid_t> left = treePids(kubectl_);
    ASSERT_EQ(left.size(), 5u) << c.actions;
    for (const pid_t pid : left) {
      // The deaf helper may still be on its way out of a SIGKILL.
      EXPECT_EQ(testlib::ProcessEnded(pid), !c.left_running) << c.actions << ": " << pid;
      kill(pid, SIGKILL);
    }
    EXPECT_EQ(text(result.error), c.error) << c.actions;
    if (c.captured && !result.error) {
      EXPECT_EQ(result.output, "answer\n");
    }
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
  const installer::CommandResult captured = capture({}, 5s);
  const std::string shown = testing::internal::GetCapturedStderr() + captured.standard_error;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const support::Status passed = passThrough({}, 5s);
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
  const installer::CommandResult result = capture();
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
  const installer::CommandResult result = capture();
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
  const installer::CommandResult result = capture();
  operator_presses_ctrl_c.join();
  EXPECT_EQ(text(result.error), "interrupted by signal");
  for (const pid_t pid : treePids(kubectl_)) {
    EXPECT_TRUE(testlib::ProcessEnded(pid)) << pid << " still runs";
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
  const installer::CommandResult captured = capture();
  const support::Status passed = passThrough();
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
  const installer::CommandResult result = capture({"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, 30s, "grep");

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

// In a child of its own with descriptors 0 to 2 alone and a limit of
// `descriptors`: a run whose program starts `descendants` sleeps and is
// stopped, by Ctrl-C, once all have started. Exits with how many survived
// (at most 200), or 250 and more when the run did not go as planned.
[[noreturn]] void stopATreeWithin(int descriptors, int descendants, const std::string& pids_path) {
  for (int fd = 3; fd < 4096; ++fd) close(fd);
  const struct rlimit limit = {static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(250);
  // The shell too: whatever happens, the case can end all it started.
  const std::string script = "echo $$ >>\"$0\"; i=0; while [ $i -lt " + std::to_string(descendants) +
                             " ]; do sleep 600 & echo $! >>\"$0\"; i=$((i+1)); done; echo ready >>\"$0.ready\"; wait";
  installer::InterruptGuard guard;
  std::atomic<bool> returned{false};
  std::thread interrupter([&pids_path, &returned] {
    for (int round = 0; round < 3000 && !returned && testlib::ReadFileOrEmpty(pids_path + ".ready").empty(); ++round) {
      std::this_thread::sleep_for(20ms);
    }
    if (!returned) kill(getpid(), SIGINT);
  });
  const support::Result<installer::CommandResult> ran =
      installer::RunCommand({"/bin/sh", {"-c", script, pids_path}, std::nullopt, 90s});
  returned = true;
  interrupter.join();
  // At a limit at which this process cannot start a child at all (a
  // sanitizer's runtime may hold descriptors of its own) there is no tree.
  if (!ran) _exit(ran.error().message().find("Too many open files") != std::string::npos ? 249 : 251);
  if (!ran.value().error || !ran.value().error->message().starts_with(installer::InterruptedError().message())) {
    _exit(252);
  }
  if (testlib::ReadFileOrEmpty(pids_path + ".ready").empty()) _exit(253);
  int survivors = 0;
  std::istringstream lines(testlib::ReadFileOrEmpty(pids_path));
  for (std::string line; std::getline(lines, line);) {
    if (!testlib::ProcessEnded(std::stoi(line))) ++survivors;
  }
  _exit(std::min(survivors, 200));
}

// A tree of any size ends whatever the descriptor limit, so long as the run
// could start its program at all: the tree holds no descriptor per member.
TEST(ProcessTreeTest, EndsWholeAtAnyDescriptorLimit) {
  const struct {
    int descriptors;
    int descendants;
  } cases[] = {{10, 10}, {16, 10}, {1024, 1100}};
  for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's runtime takes descriptors of its own (pipes to probe
    // memory) while the tree is stopped; at 10 it leaves the tree none.
    if (c.descriptors == 10) continue;
#endif
    testlib::TempDir dir;
    const std::string pids = dir.path() + "/pids";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        stopATreeWithin(c.descriptors, c.descendants, pids);
      } catch (...) {
        _exit(254);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.descriptors;
    // 249: no child could start at this limit here.
    if (WEXITSTATUS(status) != 249 || c.descriptors > 16) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "ulimit -n " << c.descriptors << ", " << c.descendants
                                        << " descendants: survivors (250+: the run went otherwise)";
    }
    // Whatever happened, nothing of this case outlives it.
    std::istringstream lines(testlib::ReadFileOrEmpty(pids));
    for (std::string line; std::getline(lines, line);) {
      if (!testlib::ProcessEnded(std::stoi(line))) kill(std::stoi(line), SIGKILL);
    }
  }
}

}  // namespace
