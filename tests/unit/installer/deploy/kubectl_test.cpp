// The kubectl runs of one deployment: the kubeconfig each gets, the warnings
// shown, and the time limits, against the recording kubectl.
#include "installer/deploy/kubectl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "installer/config.h"
#include "testlib/files.h"
#include "testlib/recording_kubectl.h"

namespace {

using namespace std::chrono_literals;
using testlib::RecordingKubectl;

std::string text(const support::Status& error) { return error ? error->message() : "(no error)"; }

class KubectlTest : public testing::Test {
 protected:
  void SetUp() override {
    if (testlib::SystemKubeconfigPresent()) GTEST_SKIP() << "a system-wide kubeconfig exists here";
  }
  void TearDown() override { installer::KubeconfigPath.clear(); }

  std::string writeHomeKubeconfig() { return kubectl_.dir().Write("home/.kube/config", ""); }

  RecordingKubectl kubectl_;
};

// kubectl gets exactly one KUBECONFIG: the explicit path over a list in ours,
// else our list as it stands (kubectl merges it, and the installer must reach
// the cluster kubectl alone would), else what the discovery found.
TEST_F(KubectlTest, KubectlGetsTheChosenKubeconfigAsItsOnlyEntry) {
  installer::Kubectl kubectl;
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
    ASSERT_FALSE(kubectl.CurrentContext().error);
    const auto run = kubectl_.LastRun();
    EXPECT_EQ(run->kubeconfig, c.expected) << c.explicit_path << " " << c.kubeconfig;
    EXPECT_EQ(run->kubeconfig_entries, 1) << c.explicit_path << " " << c.kubeconfig;
  }
}

// A kubeconfig the operator named that is not there starts no kubectl at all,
// rather than one that talks to the cluster of HOME's kubeconfig.
TEST_F(KubectlTest, NamedKubeconfigThatIsMissingStartsNothing) {
  installer::Kubectl kubectl;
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
    const installer::CommandResult captured = kubectl.CurrentContext();
    const support::Status passed = kubectl.ShowPods();
    EXPECT_EQ(text(captured.error), c.error);
    EXPECT_EQ(text(passed), c.error);
    EXPECT_EQ(kubectl_.LastRun(), std::nullopt) << "the fake ran";
  }
}

TEST_F(KubectlTest, EnvironmentUnchangedWhenNothingIsFound) {
  installer::Kubectl kubectl;
  kubectl_.env().Set("KUBECONFIG", "/nowhere/a:/nowhere/b");
  ASSERT_FALSE(kubectl.CurrentContext().error);
  EXPECT_EQ(kubectl_.LastRun()->kubeconfig, "/nowhere/a:/nowhere/b");

  kubectl_.env().Unset("KUBECONFIG");
  ASSERT_FALSE(kubectl.CurrentContext().error);
  EXPECT_EQ(kubectl_.LastRun()->kubeconfig, std::nullopt);
}

TEST_F(KubectlTest, SudoNoteComesBeforeEveryRun) {
  installer::Kubectl kubectl;
  const std::string config = kubectl_.dir().Write("user/.kube/config", "");
  const std::string sudo_user = ".." + kubectl_.dir().path() + "/user";
  kubectl_.env().Set("SUDO_USER", sudo_user);
  const std::string path = "/home/" + sudo_user + "/.kube/config";
  const std::string note = "[INFO] Using kubeconfig from sudo user: " + path + "\n";
  testing::internal::CaptureStderr();
  ASSERT_FALSE(kubectl.CurrentContext().error);
  ASSERT_FALSE(kubectl.ShowPods());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), note + note);
  EXPECT_EQ(kubectl_.LastRun()->kubeconfig, path);
}

TEST_F(KubectlTest, MissingKubectlStartsNothingButDiscoveryStillRuns) {
  installer::Kubectl kubectl;
  kubectl_.dir().Write("user/.kube/config", "");
  const std::string sudo_user = ".." + kubectl_.dir().path() + "/user";
  kubectl_.env().Set("SUDO_USER", sudo_user);
  kubectl_.env().Set("PATH", kubectl_.dir().path() + "/home");
  const std::string not_found = "exec: \"kubectl\": executable file not found in $PATH";
  testing::internal::CaptureStderr();
  const installer::CommandResult captured = kubectl.CurrentContext();
  const support::Status passed = kubectl.ShowPods();
  const std::string note = "[INFO] Using kubeconfig from sudo user: /home/" + sudo_user + "/.kube/config\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), note + note);
  EXPECT_EQ(captured.output, "");
  EXPECT_EQ(text(captured.error), not_found);
  EXPECT_EQ(text(passed), not_found);
}

// A warning on a successful query's standard error (a credential plugin's
// notice) is shown once per distinct text in one run, however often the polls
// repeat it; a failed query's goes into its error instead. The record of what
// was shown belongs to the run: the next run shows it again.
TEST_F(KubectlTest, EachWarningIsShownOncePerRun) {
  testing::internal::CaptureStderr();
  {
    installer::Kubectl run;
    kubectl_.Actions("err:Warning:_insecure out:3");
    for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(run.RolloutStatus().output, "3\n");
    kubectl_.Actions("err:another out:3");
    EXPECT_FALSE(run.ServerTime().error);
    kubectl_.Actions("err:denied exit:1");
    EXPECT_EQ(text(run.RolloutStatus().error), "exit status 1: denied");
  }
  installer::Kubectl next_run;
  kubectl_.Actions("err:Warning:_insecure out:3");
  EXPECT_FALSE(next_run.RolloutStatus().error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning:_insecure\nanother\nWarning:_insecure\n");
}

// What each run was asked to do, as the runner got it.
std::vector<installer::Command> g_commands;

support::Result<installer::CommandResult> recordCommand(const installer::Command& command) {
  g_commands.push_back(command);
  return installer::CommandResult();
}

// The runs of one deployment, in their order: the context, the apply, a poll,
// the report's two listings, the events, the server's time and the pods.
void runTheDeploymentsQueries(installer::Kubectl& kubectl) {
  (void)kubectl.CurrentContext();
  (void)kubectl.Apply("/tmp/manifest.yaml");
  (void)kubectl.RolloutStatus();
  (void)kubectl.ShowDaemonSet();
  (void)kubectl.ShowPods();
  (void)kubectl.WarningEvents();
  (void)kubectl.ServerTime();
  (void)kubectl.PodStates();
}

// The apply may wait for an operator's sign-in or a slow admission webhook:
// its limit is five minutes, ten times a query's, held here without waiting
// for either.
TEST(Kubectl, TheApplyWaitsFiveMinutesAndEveryQueryHalfAMinute) {
  g_commands.clear();
  installer::Kubectl kubectl(recordCommand, recordCommand);
  runTheDeploymentsQueries(kubectl);
  ASSERT_EQ(g_commands.size(), 8u);
  for (const installer::Command& command : g_commands) {
    EXPECT_EQ(command.name, "kubectl");
    const bool apply = command.args.front() == "apply";
    EXPECT_EQ(command.timeout, apply ? std::chrono::milliseconds(300s) : std::chrono::milliseconds(30s))
        << command.args.front();
  }
  EXPECT_EQ(g_commands[1].args, (std::vector<std::string>{"apply", "-f", "/tmp/manifest.yaml"}));
}

// Once pinned, every run but the reading of the current context itself names
// the context, as one argument that holds it whole (a name may begin with a
// dash or hold blanks); the runs before the pin name none.
TEST(Kubectl, EveryRunAfterThePinNamesTheContext) {
  g_commands.clear();
  installer::Kubectl kubectl(recordCommand, recordCommand);
  (void)kubectl.RolloutStatus();
  kubectl.PinContext("-west cluster");
  runTheDeploymentsQueries(kubectl);
  ASSERT_EQ(g_commands.size(), 9u);
  EXPECT_EQ(g_commands[0].args.front(), "get");
  EXPECT_EQ(g_commands[1].args, (std::vector<std::string>{"config", "current-context"}));
  for (size_t i = 2; i < g_commands.size(); ++i) EXPECT_EQ(g_commands[i].args.front(), "--context=-west cluster") << i;
  // The same poll, but for the pin before it.
  EXPECT_EQ(std::vector<std::string>(g_commands[3].args.begin() + 1, g_commands[3].args.end()), g_commands[0].args);
  EXPECT_EQ(g_commands[2].args,
            (std::vector<std::string>{"--context=-west cluster", "apply", "-f", "/tmp/manifest.yaml"}));
}

// A run this process could not make reads as a failed query to its caller,
// and is kept as the run's own failure, the first one only.
support::Result<installer::CommandResult> outOfDescriptors(const installer::Command& command) {
  return support::Error(command.args.front() + ": Too many open files");
}

TEST(Kubectl, ARunThisProcessCouldNotMakeIsKept) {
  installer::Kubectl kubectl(outOfDescriptors, outOfDescriptors);
  EXPECT_FALSE(kubectl.own_failure());
  EXPECT_EQ(text(kubectl.CurrentContext().error), "config: Too many open files");
  EXPECT_EQ(text(kubectl.Apply("m")), "apply: Too many open files");
  EXPECT_EQ(text(kubectl.own_failure()), "config: Too many open files");
}

}  // namespace
