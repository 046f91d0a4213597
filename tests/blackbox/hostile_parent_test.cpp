// The built binary against the fake kubectl, started the ways a careless or
// hostile parent starts it: killed by any signal during the rollout wait,
// with descriptors closed, SIGCHLD ignored or signals blocked, its output a
// full disk or a pipe that the reader closes early. However it ends, the
// directory with the token is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testlib/fake_cluster.h"
#include "testlib/files.h"
#include "testlib/run_process.h"

namespace {

using testlib::FakeCluster;
using testlib::TempDir;

const std::string kGateway = "10.20.30.40:4318";
const std::string kOU = "6f1c2a9e-3b4d-4c5e-8f70-112233445566";
const std::string kBanner = "[INFO] Veldra Node Agent v1.0.0\n" + std::string(50, '=') + "\n\n";
const std::string kSuccessLine = "[INFO] K8s node host monitoring agent deployed successfully!\n";
const std::string kWaiting = "Waiting for host monitoring DaemonSet to be ready...\n";
const std::vector<std::string> kDeployArgs = {"--gateway",      kGateway, "--ou",    kOU,
                                              "--cluster-name", "prod",   "--token", "tok-SECRET"};

// What the parent leaves to the installer when it starts it.
struct Parent {
  std::vector<int> ignored;  // signals set to SIG_IGN
  std::vector<int> blocked;  // signals in the mask
  std::vector<int> closed;   // descriptors closed
  std::string stdout_path;   // standard output opened on this file; empty: captured
};

struct Outcome {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  double cpu_seconds = 0;  // user and system time of the run and its children
};

// Starts `argv` as `parent` leaves it, with `env` alone as its environment,
// and collects what it prints. `act` is called every 50 ms with the pid and
// what has been printed so far.
Outcome launch(const Parent& parent, const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::function<void(pid_t, const Outcome&)>& act) {
  int out[2];
  int err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (!parent.stdout_path.empty()) {
      const int file = open(parent.stdout_path.c_str(), O_WRONLY);
      dup2(file, STDOUT_FILENO);
    }
    for (int fd : parent.closed) close(fd);
    for (int signal : parent.ignored) ::signal(signal, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal : parent.blocked) sigaddset(&mask, signal);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);

  Outcome outcome;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  // Until the child has ended (it may have closed both streams long before)
  // and its streams are read to their end.
  for (;;) {
    poll(fds, 2, 50);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (act) act(pid, outcome);
    siginfo_t ended = {};
    const bool exited =
        waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid;
    if (exited && fds[0].fd < 0 && fds[1].fd < 0) break;
    // A process the run left behind may hold its streams open; what it
    // printed itself has arrived within a second of its end.
    if (exited && !ended_at) ended_at = std::chrono::steady_clock::now();
    if (ended_at && std::chrono::steady_clock::now() - *ended_at > std::chrono::seconds(1)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  for (const struct pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return outcome;
}

// Sends `signal` once, the first time `ready` says so.
std::function<void(pid_t, const Outcome&)> signalWhen(std::function<bool(const Outcome&)> ready, int signal) {
  return [ready = std::move(ready), signal, sent = false](pid_t pid, const Outcome& so_far) mutable {
    if (!sent && ready(so_far)) {
      kill(pid, signal);
      sent = true;
    }
  };
}

// A fake cluster whose DaemonSet never becomes ready, so that a run stays in
// its rollout wait, and a private TMPDIR.
class HostileParent : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Several of the signals below dump core by default; no core files, please.
    struct rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
  }

  void SetUp() override {
    cluster_.Set("kubeconfig", "apiVersion: v1\nkind: Config\n");
    cluster_.Set("ready", "0\n");
    cluster_.Set("desired", "3\n");
    cluster_.Set("progress", "2 2 3\n");
  }

  std::vector<std::string> env() const {
    return {"PATH=" + FakeCluster::SearchPath(), "FAKE_CLUSTER_DIR=" + cluster_.dir(),
            "KUBECONFIG=" + cluster_.dir() + "/kubeconfig", "HOME=" + cluster_.dir(), "TMPDIR=" + tmp_.path()};
  }

  Outcome run(const Parent& parent, const std::vector<std::string>& args,
              const std::function<void(pid_t, const Outcome&)>& act = nullptr) const {
    std::vector<std::string> argv = {VELDRA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return launch(parent, argv, env(), act);
  }

  // What the run left in its TMPDIR.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  FakeCluster cluster_;
  TempDir tmp_;
};

std::string signalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? name : std::to_string(signal);
}

class SignalInTheWait : public HostileParent, public testing::WithParamInterface<int> {};

// Every signal that would end the run by default ends it by that signal, after
// the directory is gone; the fault signals too, sent by another process.
TEST_P(SignalInTheWait, RemovesTheDirectoryAndEndsByTheSignal) {
  const Outcome outcome =
      run({}, kDeployArgs,
          signalWhen([](const Outcome& so_far) { return so_far.out.ends_with(kWaiting + "."); }, GetParam()));

  EXPECT_EQ(outcome.signal, GetParam()) << signalName(outcome.signal) << " " << outcome.exit_code << outcome.err;
  EXPECT_TRUE(outcome.out.ends_with("applied successfully\n" + kWaiting + ".")) << outcome.out;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalInTheWait,
                         testing::Values(SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ, SIGXCPU, SIGVTALRM,
                                         SIGPROF, SIGIO, SIGSTKFLT, SIGPWR, SIGSYS, SIGTRAP, SIGSEGV, SIGBUS, SIGILL,
                                         SIGFPE, SIGABRT, SIGRTMIN, SIGRTMAX),
                         [](const testing::TestParamInfo<int>& info) { return signalName(info.param); });

enum class Stage { kContext, kApply, kListing };

struct KubectlRunning {
  Stage stage;
  int signal;
};

void PrintTo(const KubectlRunning& c, std::ostream* os) { *os << static_cast<int>(c.stage) << " " << c.signal; }

class SignalWhileKubectlRuns : public HostileParent, public testing::WithParamInterface<KubectlRunning> {};

// The same while a kubectl runs, at each stage that runs one: it is stopped,
// not left running. SIGSEGV and SIGBUS here are sent by another process, not
// raised by a fault, so they too stop the run as SIGTERM does.
TEST_P(SignalWhileKubectlRuns, StopsKubectlRemovesTheDirectoryAndEndsByTheSignal) {
  const KubectlRunning& c = GetParam();
  std::vector<std::string> args = kDeployArgs;
  std::function<bool(const Outcome&)> ready;
  std::string pid_file;
  switch (c.stage) {
    case Stage::kContext:
      // Nothing is flushed before the detection; the fake's record says it runs.
      cluster_.Set("context-hang", "");
      args.erase(args.begin() + 4, args.begin() + 6);
      ready = [this](const Outcome&) { return cluster_.Read("calls") == "config current-context\n"; };
      break;
    case Stage::kApply:
      cluster_.Set("apply-hang", "");
      ready = [](const Outcome& so_far) { return so_far.out.ends_with("fake-kubectl: applying\n"); };
      pid_file = "apply-pid";
      break;
    case Stage::kListing:
      cluster_.Set("ready", "3\n");
      cluster_.Set("listing-hang", "pods");
      ready = [](const Outcome& so_far) {
        const std::string& listing = FakeCluster::kPodsListing;
        return so_far.out.ends_with("Pods status:\n" + listing.substr(0, listing.find('\n') + 1));
      };
      break;
  }

  const Outcome outcome = run({}, args, signalWhen(ready, c.signal));

  EXPECT_EQ(outcome.signal, c.signal) << outcome.exit_code << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
  if (!pid_file.empty()) {
    EXPECT_TRUE(testlib::ProcessGone(std::stoi(cluster_.Read(pid_file))));
  }
  // Only the stage's own kubectl ran, and nothing after it.
  EXPECT_EQ(cluster_.Lines("calls").back().substr(0, 6), std::string(c.stage == Stage::kContext ? "config"
                                                                     : c.stage == Stage::kApply ? "apply "
                                                                                                : "get po"));
}

std::vector<KubectlRunning> kubectlRunningCases() {
  std::vector<KubectlRunning> cases;
  for (Stage stage : {Stage::kContext, Stage::kApply, Stage::kListing}) {
    for (int signal : {SIGQUIT, SIGPIPE, SIGUSR2, SIGXCPU, SIGSEGV, SIGBUS, SIGRTMAX}) cases.push_back({stage, signal});
  }
  return cases;
}

std::string kubectlRunningName(const testing::TestParamInfo<KubectlRunning>& info) {
  constexpr const char* kStages[] = {"context", "apply", "listing"};
  return std::string(kStages[static_cast<int>(info.param.stage)]) + "_" + signalName(info.param.signal);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalWhileKubectlRuns, testing::ValuesIn(kubectlRunningCases()), kubectlRunningName);

// Signals the parent left blocked still stop the run: the wait would
// otherwise last its full two minutes with the token on disk.
TEST_F(HostileParent, SignalsLeftBlockedStillStopTheRun) {
  Parent parent;
  parent.blocked = {SIGINT, SIGTERM, SIGQUIT, SIGPIPE};
  const Outcome outcome =
      run(parent, kDeployArgs,
          signalWhen([](const Outcome& so_far) { return so_far.out.ends_with(kWaiting + "."); }, SIGTERM));

  EXPECT_EQ(outcome.signal, SIGTERM) << outcome.out << outcome.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

// A parent that ignores SIGCHLD (children inherit that across exec) makes the
// kernel reap our children before we can see how they ended.
TEST_F(HostileParent, SigchldIgnoredByTheParentChangesNothing) {
  cluster_.Set("ready", "3\n");
  cluster_.Set("context", "kind-dev\n");
  Parent parent;
  parent.ignored = {SIGCHLD};
  const Outcome outcome = run(parent, {"--gateway", kGateway, "--ou", kOU, "--token", "tok-SECRET"});

  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(outcome.out.starts_with(kBanner + "Detected cluster name: kind-dev\n")) << outcome.out;
  EXPECT_NE(outcome.out.find("\nHost monitoring DaemonSet ready: 3/3 pods\n"), std::string::npos) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with(kSuccessLine)) << outcome.out;
  EXPECT_EQ(cluster_.Lines("calls").size(), 6u);
  // kubectl, too, starts with SIGCHLD at its default.
  const unsigned long ignored = std::stoul(cluster_.Read("apply-sigign"), nullptr, 16);
  EXPECT_EQ(ignored & (1UL << (SIGCHLD - 1)), 0UL) << cluster_.Read("apply-sigign");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptors : public HostileParent, public testing::WithParamInterface<ClosedCase> {};

// With standard input and output closed, the first pipe the installer made
// took their numbers: its own output went into that pipe, kubectl's apply had
// no standard output, and the wait spun the CPU. Measured: the run's CPU time
// over three seconds of the wait.
TEST_P(ClosedDescriptors, TheWaitSleepsAndASignalStillCleansUp) {
  Parent parent;
  parent.closed = GetParam().closed;
  const std::string ready_query =
      "get daemonset vdr-node-agent -n veldra-collector-agent -o jsonpath={.status.numberReady},"
      "{.status.desiredNumberScheduled},{.metadata.generation},{.status.observedGeneration},"
      "{.status.updatedNumberScheduled}";
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  const auto in_wait_for_three_seconds = [&](const Outcome&) {
    const std::vector<std::string> calls = cluster_.Lines("calls");
    if (!waiting_since && calls.size() >= 3 && calls[2] == ready_query)
      waiting_since = std::chrono::steady_clock::now();
    return waiting_since && std::chrono::steady_clock::now() - *waiting_since > std::chrono::seconds(3);
  };

  const Outcome outcome = run(parent, kDeployArgs, signalWhen(in_wait_for_three_seconds, SIGTERM));

  EXPECT_EQ(outcome.signal, SIGTERM) << outcome.exit_code << outcome.err;
  // Start, apply and the first poll's three queries take a few hundredths of
  // a second; the spinning wait took all of the three seconds.
  EXPECT_LT(outcome.cpu_seconds, 0.8);
  EXPECT_EQ(leftovers(), std::vector<std::string>());
  EXPECT_EQ(outcome.out, "");
  if (std::find(parent.closed.begin(), parent.closed.end(), STDERR_FILENO) == parent.closed.end()) {
    EXPECT_EQ(outcome.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedDescriptors,
                         testing::Values(ClosedCase{"stdin_and_stdout", {0, 1}}, ClosedCase{"all_three", {0, 1, 2}}),
                         [](const testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

struct FullDiskCase {
  const char* name;
  std::vector<std::string> args;
  bool deploys;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public HostileParent, public testing::WithParamInterface<FullDiskCase> {};

// Output that cannot be written (here: "> /dev/full") is an error, reported
// after the run has done its work and removed its directory.
TEST_P(FullDisk, IsAnErrorOnStandardError) {
  cluster_.Set("ready", "3\n");
  Parent parent;
  parent.stdout_path = "/dev/full";
  const Outcome outcome = run(parent, GetParam().args);

  EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
  // The fake kubectl's shell fails its own writes there too (the apply then
  // fails, unlike kubectl's), and says so before.
  EXPECT_TRUE(outcome.err.ends_with("[ERROR] Failed to write to standard output: No space left on device\n"))
      << outcome.err;
  EXPECT_EQ(cluster_.Lines("calls").empty(), !GetParam().deploys);
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDisk,
                         testing::Values(FullDiskCase{"deployment", kDeployArgs, true},
                                         FullDiskCase{"version", {"--version"}, false},
                                         FullDiskCase{"usage", {}, false}),
                         [](const testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

struct ClosedPipeCase {
  const char* name;
  const char* trap;  // the shell's handling of SIGPIPE, inherited by the installer
  int status;        // the installer's exit status, as the shell reports it
  std::string err;
};

void PrintTo(const ClosedPipeCase& c, std::ostream* os) { *os << c.name; }

class ClosedPipe : public HostileParent, public testing::WithParamInterface<ClosedPipeCase> {};

// "veldra-node-agent ... | head -n 1": the reader goes after the first line.
// The run ends as a SIGPIPE ends it, directory removed; with SIGPIPE ignored
// it ends with the write error instead.
TEST_P(ClosedPipe, EndsTheRunAfterTheCleanup) {
  const ClosedPipeCase& c = GetParam();
  std::vector<std::string> argv = {"/bin/bash", "-c",
                                   std::string(c.trap) + "\"$@\" | head -n 1; echo \"status ${PIPESTATUS[0]}\" >&2",
                                   "bash", VELDRA_BINARY};
  argv.insert(argv.end(), kDeployArgs.begin(), kDeployArgs.end());
  const Outcome outcome = launch({}, argv, env(), nullptr);

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "[INFO] Veldra Node Agent v1.0.0\n");
  EXPECT_TRUE(outcome.err.ends_with(c.err + "status " + std::to_string(c.status) + "\n")) << outcome.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedPipe,
                         testing::Values(ClosedPipeCase{"sigpipe_default", "", 128 + SIGPIPE, ""},
                                         ClosedPipeCase{"sigpipe_ignored", "trap '' PIPE; ", 1,
                                                        "[ERROR] Failed to write to standard output: Broken pipe\n"}),
                         [](const testing::TestParamInfo<ClosedPipeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
