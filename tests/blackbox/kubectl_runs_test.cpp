// The built binary and the kubectl runs it makes, against the fake kubectl:
// which kubeconfig they get, what of their output counts as an answer, what
// they leave running, and that a credential prompt still reaches the terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testlib/background_process.h"
#include "testlib/fake_cluster.h"
#include "testlib/files.h"
#include "testlib/run_process.h"

namespace {

using namespace std::chrono_literals;
using testlib::FakeCluster;
using testlib::ProcessOutcome;
using testlib::ProcessSpec;
using testlib::TempDir;

const std::string kBanner = "[INFO] Veldra Node Agent v1.0.0\n" + std::string(50, '=') + "\n\n";
const std::string kGateway = "10.20.30.40:4318";
const std::string kOU = "6f1c2a9e-3b4d-4c5e-8f70-112233445566";
const std::vector<std::string> kArgs = {"--gateway", kGateway, "--ou", kOU, "--token", "tok.en"};

// Everything a successful run prints after the banner once the cluster name is settled.
std::string deployedOutput(const std::string& detection_line, const std::string& cluster_name) {
  return kBanner + detection_line + "Deploying OTel Host Monitoring DaemonSet...\n  Gateway IP: " + kGateway +
         "\n  Organizational Unit: " + kOU + "\n  Cluster Name: " + cluster_name +
         "\n\n"
         "Applying K8s host monitoring manifests...\n"
         "namespace/veldra-collector-agent created\ndaemonset.apps/vdr-node-agent created\n"
         "Host monitoring manifests applied successfully\n"
         "Waiting for host monitoring DaemonSet to be ready...\n"
         "\nHost monitoring DaemonSet ready: 3/3 pods\n" +
         testlib::ExpectedStatusReport(FakeCluster::kDaemonSetListing, FakeCluster::kPodsListing) +
         "[INFO] K8s node host monitoring agent deployed successfully!\n";
}

// A fake cluster whose DaemonSet is ready at once, reached through the
// kubeconfig in KUBECONFIG; HOME holds a kubeconfig of another cluster,
// which no run here may reach.
class KubectlRuns : public testing::Test {
 protected:
  void SetUp() override {
    cluster_.Set("kubeconfig", "apiVersion: v1\nkind: Config\n");
    cluster_.Set("home/.kube/config", "apiVersion: v1\nkind: Config\n# another cluster\n");
    cluster_.Set("context", "kind-test\n");
    cluster_.Set("ready", "3\n");
    cluster_.Set("desired", "3\n");
    cluster_.Set("progress", "2 2 3\n");
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"PATH", FakeCluster::SearchPath()},
            {"FAKE_CLUSTER_DIR", cluster_.dir()},
            {"KUBECONFIG", kubeconfig()},
            {"HOME", cluster_.dir() + "/home"},
            {"TMPDIR", tmp_.path()},
            {"SUDO_USER", std::nullopt},
            {"SUDO_HOME", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt}};
  }

  ProcessOutcome deploy(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& changes = {},
                        const std::string& trigger = "", int signal = 0) const {
    ProcessSpec spec;
    spec.argv = {VELDRA_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = environment();
    for (const auto& [name, value] : changes) spec.env[name] = value;
    spec.timeout = 60s;
    spec.trigger = trigger;
    spec.trigger_signal = signal;
    return RunProcess(spec);
  }

  std::string kubeconfig() const { return cluster_.dir() + "/kubeconfig"; }

  bool tmpdirEmpty() const { return std::filesystem::is_empty(tmp_.path()); }

  FakeCluster cluster_;
  TempDir tmp_;
};

// A mistyped kubeconfig stops the run before kubectl or the gateway is asked
// anything, instead of deploying to the cluster of HOME's kubeconfig.
TEST_F(KubectlRuns, NamedKubeconfigThatIsMissingStopsTheRunFirst) {
  const std::string missing = cluster_.dir() + "/kubeconfig-typo";
  const std::string reason = "No such file or directory\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> kubeconfig;
    std::string err;
  } cases[] = {
      {"option",
       {"--kubeconfig", missing},
       kubeconfig(),
       "[ERROR] Deployment failed: kubeconfig \"" + missing + "\" named by --kubeconfig: " + reason},
      {"environment",
       {},
       missing,
       "[ERROR] Deployment failed: kubeconfig \"" + missing + "\" named by KUBECONFIG: " + reason},
      {"quoted as Go quotes",
       {"--kubeconfig", missing + "\t\xff"},
       std::nullopt,
       "[ERROR] Deployment failed: kubeconfig \"" + missing + "\\t\\xff\" named by --kubeconfig: " + reason},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = kArgs;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessOutcome run = deploy(args, {{"KUBECONFIG", c.kubeconfig}});
    EXPECT_EQ(run.out, kBanner) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_EQ(cluster_.Read("calls"), "") << c.what;
    EXPECT_TRUE(tmpdirEmpty()) << c.what;
  }

  // Nor is the API key sent to the gateway: nothing listens on port 1, and
  // the error is the kubeconfig's.
  const ProcessOutcome exchange = deploy({"--gateway", "127.0.0.1:1", "--ou", kOU, "--api-key-id", "id",
                                          "--api-key-secret", "secret", "--kubeconfig", missing});
  EXPECT_EQ(exchange.err, cases[0].err);
  EXPECT_EQ(exchange.exit_code, 1);
}

// kubectl merges a list in KUBECONFIG; it reaches every run as it stands.
TEST_F(KubectlRuns, KubeconfigListReachesEveryRunAsItStands) {
  const std::string list = cluster_.dir() + "/absent:" + kubeconfig();
  const ProcessOutcome run = deploy(kArgs, {{"KUBECONFIG", list}});
  EXPECT_EQ(run.out, deployedOutput("Detected cluster name: kind-test\n", "kind-test"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(cluster_.Lines("kubeconfigs"), std::vector<std::string>(6, list));
}

// A warning on kubectl's standard error in every run (an exec credential
// plugin's notice, say) changes no answer: the cluster name and the counts
// come from standard output. The warning is shown: once for the five
// captured queries, and as it comes in each of the three runs passed through.
TEST_F(KubectlRuns, WarningsOnStandardErrorAreNoAnswer) {
  const std::string warning = "Warning: kubeconfig has insecure permissions\n";
  cluster_.Set("chatter", warning);
  const ProcessOutcome run = deploy(kArgs);
  EXPECT_EQ(run.out, deployedOutput("Detected cluster name: kind-test\n", "kind-test"));
  EXPECT_EQ(run.err, warning + warning + warning + warning);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(cluster_.Lines("calls").size(), 6u) << "the rollout took more than one poll";
}

// Each kubectl run leaves a helper behind that holds its output open: what a
// kubectl that ended by itself started stays running, as it would after the
// same kubectl run from a shell, and no query waits for it (each would
// otherwise take its full 30 s). An orphan of a process the installer had
// before it was started, adopted while it runs, is none of its business either.
TEST_F(KubectlRuns, WhatAKubectlLeftRunningStaysAndHoldsNothingUp) {
  cluster_.Set("helper", "");
  const std::string orphan_file = cluster_.dir() + "/orphan";
  ProcessSpec spec;
  std::string command = "sh -c 'sleep 600 </dev/null >/dev/null 2>&1 & echo $! >" + orphan_file + "; sleep 0.2' & exec";
  for (const std::string& arg : std::vector<std::string>{VELDRA_BINARY}) command += " '" + arg + "'";
  for (const std::string& arg : kArgs) command += " '" + arg + "'";
  // Into files: the helpers of the passed-through runs keep our output open.
  const std::string out = cluster_.dir() + "/out";
  const std::string err = cluster_.dir() + "/err";
  command += " >" + out + " 2>" + err;
  spec.argv = {"/bin/sh", "-c", command};
  spec.env = environment();
  spec.env["PATH"] = FakeCluster::SearchPath() + ":/usr/bin:/bin";
  spec.timeout = 60s;
  const auto start = std::chrono::steady_clock::now();
  const ProcessOutcome run = RunProcess(spec);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testlib::ReadFileOrEmpty(out), deployedOutput("Detected cluster name: kind-test\n", "kind-test"));
  EXPECT_EQ(run.exit_code, 0) << testlib::ReadFileOrEmpty(err);
  EXPECT_LT(took, 20s);
  std::vector<std::string> left = cluster_.Lines("helper-pids");
  EXPECT_EQ(left.size(), 6u);
  left.push_back(testlib::ReadFileOrEmpty(orphan_file));
  for (const std::string& pid : left) {
    EXPECT_FALSE(testlib::ProcessEnded(std::stoi(pid))) << pid << " was ended";
    kill(std::stoi(pid), SIGKILL);
  }
}

// Too few descriptors for a query's pipes: the installer's own failure, not
// kubectl's answer, so the run stops before anything is applied instead of
// deploying under the fallback cluster name.
TEST_F(KubectlRuns, AQueryTheInstallerCannotMakeStopsTheRunFirst) {
  std::string command = "ulimit -n 7; exec";
  for (const std::string& arg : std::vector<std::string>{VELDRA_BINARY}) command += " '" + arg + "'";
  for (const std::string& arg : kArgs) command += " '" + arg + "'";
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", command};
  spec.env = environment();
  spec.timeout = 60s;
  const ProcessOutcome run = RunProcess(spec);
  EXPECT_EQ(run.out, kBanner);
  EXPECT_EQ(run.err, "[ERROR] Deployment failed: could not detect cluster name: pipe: Too many open files\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(cluster_.Read("calls"), "");
  EXPECT_TRUE(tmpdirEmpty());
}

TEST_F(KubectlRuns, InterruptedRunLeavesNoHelperBehind) {
  cluster_.Set("helper", "");
  cluster_.Set("apply-hang", "");
  std::vector<std::string> args = kArgs;
  args.insert(args.end(), {"--cluster-name", "prod"});
  const ProcessOutcome run = deploy(args, {}, "fake-kubectl: applying", SIGINT);
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_TRUE(tmpdirEmpty());
  // The reading of the current context ended by itself and keeps its
  // helper; the apply, stopped by the interrupt, takes its own along.
  const std::vector<std::string> helpers = cluster_.Lines("helper-pids");
  ASSERT_EQ(helpers.size(), 2u);
  EXPECT_FALSE(testlib::ProcessEnded(std::stoi(helpers[0]))) << helpers[0] << " was ended";
  EXPECT_TRUE(testlib::ProcessEnded(std::stoi(helpers[1]))) << helpers[1] << " still runs";
  for (const std::string& pid : helpers) kill(std::stoi(pid), SIGKILL);
}

// The real kubectl with a real exec credential plugin that warns on standard
// error and leaves a helper running, as some cloud CLIs do; the kubeconfig is
// a list whose first file is missing. The context comes from the list as
// kubectl merges it, the warning is shown but is no part of it, and the
// helpers, started by kubectls that ended by themselves, stay running (a
// credential agent is meant to). Nothing listens at the cluster's address, so
// the apply fails there.
TEST_F(KubectlRuns, RealKubectlWithAPluginThatWarnsAndLeavesAHelper) {
  const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  std::string kubectl;
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (kubectl.empty() && access((std::string(dir) + "/kubectl").c_str(), X_OK) == 0) kubectl = dir;
  }
  if (kubectl.empty()) GTEST_SKIP() << "no kubectl in " << system_path;

  const std::string notice = "plugin: this credential helper is deprecated\n";
  const std::string helpers = cluster_.dir() + "/plugin-helpers";
  const std::string plugin = cluster_.dir() + "/plugin";
  cluster_.Set("plugin", "#!/bin/sh\nprintf '" + notice.substr(0, notice.size() - 1) +
                             "\\n' >&2\nsleep 600 </dev/null >/dev/null 2>&1 &\necho $! >>" + helpers +
                             "\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                             "\"status\":{\"token\":\"t\"}}'\n");
  ASSERT_EQ(chmod(plugin.c_str(), 0755), 0);
  for (const char* name : {"a", "b"}) {
    std::string config =
        "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster: {server: \"https://127.0.0.1:1\"}\n"
        "users:\n- name: u\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: ";
    config += plugin;
    config += "\n      interactiveMode: Never\ncontexts:\n- name: ctx-";
    config += name;
    config += "\n  context: {cluster: c, user: u}\ncurrent-context: ctx-";
    config += name;
    config += "\n";
    cluster_.Set(std::string(name) + ".yaml", config);
  }
  const std::string list = cluster_.dir() + "/missing.yaml:" + cluster_.dir() + "/a.yaml:" + cluster_.dir() + "/b.yaml";

  const ProcessOutcome run = deploy(kArgs, {{"PATH", system_path}, {"KUBECONFIG", list}});

  EXPECT_EQ(
      run.out,
      kBanner + "Detected cluster name: ctx-a\nDeploying OTel Host Monitoring DaemonSet...\n  Gateway IP: " + kGateway +
          "\n  Organizational Unit: " + kOU + "\n  Cluster Name: ctx-a\n\nApplying K8s host monitoring manifests...\n");
  EXPECT_TRUE(run.err.starts_with(notice)) << run.err;
  EXPECT_TRUE(run.err.ends_with("[ERROR] Deployment failed: failed to apply manifests: exit status 1\n")) << run.err;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(tmpdirEmpty());
  const std::vector<std::string> started = cluster_.Lines("plugin-helpers");
  EXPECT_FALSE(started.empty()) << "the plugin never ran";
  for (const std::string& pid : started) {
    EXPECT_FALSE(testlib::ProcessEnded(std::stoi(pid))) << pid << " was ended";
    kill(std::stoi(pid), SIGKILL);
  }
}

// The real kubectl, stopped by the installer (SIGTERM to the installer while
// the apply waits on an exec credential plugin that started a helper in a
// session of its own and then hangs, as a browser sign-in would): kubectl,
// the plugin and its helper all end with the run, and the manifest goes.
TEST_F(KubectlRuns, RealKubectlStoppedByTheInstallerTakesItsPluginAndHelperWithIt) {
  const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  bool found = false;
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    found = found || access((std::string(dir) + "/kubectl").c_str(), X_OK) == 0;
  }
  if (!found) GTEST_SKIP() << "no kubectl in " << system_path;
  const std::string pids = cluster_.dir() + "/plugin-pids";
  cluster_.Set("plugin", "#!/bin/sh\nsetsid sleep 600 </dev/null >/dev/null 2>&1 &\necho $! >>" + pids +
                             "\necho $$ >>" + pids + "\nexec sleep 600\n");
  ASSERT_EQ(chmod((cluster_.dir() + "/plugin").c_str(), 0755), 0);
  cluster_.Set("config.yaml",
               "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster: {server: \"https://127.0.0.1:1\"}\n"
               "users:\n- name: u\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
               "      command: " +
                   cluster_.dir() +
                   "/plugin\n      interactiveMode: Never\ncontexts:\n- name: ctx\n"
                   "  context: {cluster: c, user: u}\ncurrent-context: ctx\n");
  std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + system_path,
                                   "KUBECONFIG=" + cluster_.dir() + "/config.yaml", "TMPDIR=" + tmp_.path(),
                                   VELDRA_BINARY};
  argv.insert(argv.end(), kArgs.begin(), kArgs.end());
  argv.insert(argv.end(), {"--cluster-name", "prod"});
  {
    // Dropped, it sends SIGTERM to the installer and reaps it.
    testlib::BackgroundProcess installer(argv, cluster_.dir() + "/installer.log");
    for (int tries = 0; tries < 200 && cluster_.Lines("plugin-pids").size() < 2; ++tries) usleep(50000);
  }
  const std::vector<std::string> started = cluster_.Lines("plugin-pids");
  ASSERT_EQ(started.size(), 2u) << testlib::ReadFileOrEmpty(cluster_.dir() + "/installer.log");
  for (const std::string& pid : started) {
    EXPECT_TRUE(testlib::ProcessEnded(std::stoi(pid))) << pid << " still runs";
    kill(std::stoi(pid), SIGKILL);
  }
  EXPECT_TRUE(tmpdirEmpty());
}

// What the terminal showed, and how the run ended.
struct TerminalRun {
  std::string shown;
  int status = -1;
};

// Runs the binary on a terminal of its own, typing `answer` once `prompt` shows.
TerminalRun runOnTerminal(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env, const std::string& prompt,
                          const std::string& answer) {
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  TerminalRun run;
  if (pid < 0) return run;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watched = {terminal, POLLIN, 0};
    if (poll(&watched, 1, 500) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // EIO: every holder of the terminal's other side has closed it.
    if (n <= 0) break;
    run.shown.append(buffer, static_cast<size_t>(n));
    if (!answered && run.shown.find(prompt) != std::string::npos) {
      answered = write(terminal, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, &run.status, 0);
  close(terminal);
  return run;
}

// An exec credential plugin may ask on the terminal (the apply is where an
// operator signs in); the question shows and the answer reaches it.
TEST_F(KubectlRuns, CredentialPromptOnTheTerminalIsAnswered) {
  cluster_.Set("apply-tty-prompt", "");
  std::vector<std::string> argv = {VELDRA_BINARY};
  argv.insert(argv.end(), kArgs.begin(), kArgs.end());
  const TerminalRun run = runOnTerminal(argv, environment(), "Password: ", "s3cret\n");
  EXPECT_NE(run.shown.find("Password: "), std::string::npos) << run.shown;
  EXPECT_EQ(cluster_.Read("tty-answer"), "s3cret\n") << run.shown;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.shown;
  EXPECT_NE(run.shown.find("deployed successfully!"), std::string::npos) << run.shown;
}

}  // namespace
