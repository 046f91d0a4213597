// Whole deployments of the built binary against the fake kubectl: every line
// of output, what kubectl was asked and received, what is left under TMPDIR,
// and how the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testlib/fake_cluster.h"
#include "testlib/files.h"
#include "testlib/recording_kubectl.h"
#include "testlib/run_process.h"

namespace {

using testlib::FakeCluster;
using testlib::ProcessOutcome;
using testlib::ProcessSpec;
using testlib::TempDir;

const std::string kBanner = "[INFO] Veldra Node Agent v1.0.0\n" + std::string(50, '=') + "\n\n";
const std::string kApplyOutput = "namespace/veldra-collector-agent created\ndaemonset.apps/vdr-node-agent created\n";
const std::string kSuccessLine = "[INFO] K8s node host monitoring agent deployed successfully!\n";
const std::string kFallbackLine = "Could not detect cluster name, using: default-cluster\n";

const std::string kGateway = "10.20.30.40:4318";
const std::string kOU = "6f1c2a9e-3b4d-4c5e-8f70-112233445566";
const std::string kToken = "tok.en-SECRET_9";

const std::string kDaemonSetQuery = "get daemonset vdr-node-agent -n veldra-collector-agent -o jsonpath=";
const std::vector<std::string> kQueriesAndListings = {
    kDaemonSetQuery +
        "{.status.numberReady},{.status.desiredNumberScheduled},{.metadata.generation},{.status.observedGeneration},"
        "{.status.updatedNumberScheduled}",
    "get daemonset vdr-node-agent -n veldra-collector-agent",
    "get pods -n veldra-collector-agent -l app=vdr-node-agent",
};

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> split;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(' ', start), text.size());
    split.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return split;
}

std::string summary(const std::string& gateway, const std::string& ou, const std::string& cluster) {
  return "Deploying OTel Host Monitoring DaemonSet...\n  Gateway IP: " + gateway + "\n  Organizational Unit: " + ou +
         "\n  Cluster Name: " + cluster + "\n\n";
}

// A fake cluster whose DaemonSet is ready at once, and a private TMPDIR.
class Deployment : public testing::Test {
 protected:
  void SetUp() override {
    cluster_.Set("kubeconfig", "apiVersion: v1\nkind: Config\n");
    cluster_.Set("ready", "3\n");
    cluster_.Set("desired", "3\n");
    cluster_.Set("progress", "2 2 3\n");
  }

  // Runs the binary; once `trigger_` appears in its output, `at_trigger` is
  // called with its pid and `signal` goes to it.
  ProcessOutcome deploy(const std::vector<std::string>& args, int signal = 0, const std::string& tmpdir = "",
                        std::function<void(pid_t)> at_trigger = {}) const {
    ProcessSpec spec;
    spec.argv = wrapper_;
    spec.argv.push_back(VELDRA_BINARY);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {{"PATH", FakeCluster::SearchPath()},
                {"FAKE_CLUSTER_DIR", cluster_.dir()},
                {"KUBECONFIG", kubeconfig()},
                {"HOME", cluster_.dir()},
                {"TMPDIR", tmpdir.empty() ? tmp_.path() : tmpdir},
                {"SUDO_USER", std::nullopt},
                {"SUDO_HOME", std::nullopt},
                {"HTTPS_PROXY", std::nullopt},
                {"https_proxy", std::nullopt}};
    for (const auto& [name, value] : extra_env_) spec.env[name] = value;
    spec.timeout = std::chrono::seconds(60);
    if (signal != 0 || at_trigger) {
      spec.trigger = trigger_;
      spec.trigger_signal = signal;
      spec.at_trigger = std::move(at_trigger);
    }
    return RunProcess(spec);
  }

  std::string kubeconfig() const { return cluster_.dir() + "/kubeconfig"; }

  // What the run left in its TMPDIR.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The container variables of the DaemonSet that kubectl received, by
  // container, and the token of the Secret.
  std::map<std::string, std::string> appliedValues() const {
    std::map<std::string, std::string> values;
    for (const YAML::Node& doc : YAML::LoadAll(cluster_.Read("applied.yaml"))) {
      const std::string kind = doc["kind"].as<std::string>();
      if (kind == "Secret") values["Secret token"] = doc["stringData"]["token"].as<std::string>();
      if (kind != "DaemonSet") continue;
      for (const YAML::Node& container : doc["spec"]["template"]["spec"]["containers"]) {
        for (const YAML::Node& var : container["env"]) {
          if (var["value"]) {
            values[container["name"].as<std::string>() + " " + var["name"].as<std::string>()] =
                var["value"].as<std::string>();
          }
        }
      }
    }
    return values;
  }

  FakeCluster cluster_;
  TempDir tmp_;
  std::string trigger_ = "fake-kubectl: applying";
  std::map<std::string, std::optional<std::string>> extra_env_;
  // A command line that runs the binary after it, as `sh -c '...; exec "$0" "$@"'`.
  std::vector<std::string> wrapper_;
};

struct FullRun {
  const char* name;
  const char* context;  // what "config current-context" prints; nullptr: it fails
  std::vector<std::string> cluster_args;
  std::string detection_line;
  std::string cluster_name;
};

void PrintTo(const FullRun& c, std::ostream* os) { *os << c.name; }

class FullDeployment : public Deployment, public testing::WithParamInterface<FullRun> {};

TEST_P(FullDeployment, PrintsEveryLineAndCleansUp) {
  const FullRun& c = GetParam();
  if (c.context != nullptr) cluster_.Set("context", c.context);
  std::vector<std::string> args = {"--gateway", kGateway, "--ou", kOU, "--token", kToken};
  args.insert(args.end(), c.cluster_args.begin(), c.cluster_args.end());

  const ProcessOutcome run = deploy(args);

  EXPECT_EQ(run.out, kBanner + c.detection_line + summary(kGateway, kOU, c.cluster_name) +
                         "Applying K8s host monitoring manifests...\n" + kApplyOutput +
                         "Host monitoring manifests applied successfully\n"
                         "Waiting for host monitoring DaemonSet to be ready...\n"
                         "\nHost monitoring DaemonSet ready: 3/3 pods\n" +
                         testlib::ExpectedStatusReport(FakeCluster::kDaemonSetListing, FakeCluster::kPodsListing) +
                         kSuccessLine);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);

  const std::string manifest_path = cluster_.Read("applied-path").substr(0, cluster_.Read("applied-path").size() - 1);
  std::vector<std::string> expected_calls = {"apply -f " + manifest_path};
  // The current context is read first whether or not it names the cluster:
  // every later run is pinned to it.
  expected_calls.insert(expected_calls.begin(), "config current-context");
  expected_calls.insert(expected_calls.end(), kQueriesAndListings.begin(), kQueriesAndListings.end());
  // The delivery check's listing, whose answer here has no pods.
  expected_calls.push_back(FakeCluster::kCollectorStartsQuery);
  EXPECT_EQ(cluster_.Lines("calls"), expected_calls);
  EXPECT_EQ(cluster_.Lines("kubeconfigs"), std::vector<std::string>(expected_calls.size(), kubeconfig()));
  // Every run after the first is pinned to the context it read, blanks and
  // all, given name or not; without a current context none is.
  std::string pinned = c.context ? c.context : "";
  if (pinned.ends_with('\n')) pinned.pop_back();
  std::vector<std::string> contexts(expected_calls.size(), pinned.empty() ? "(none)" : pinned);
  contexts.front() = "(none)";
  EXPECT_EQ(cluster_.Lines("contexts"), contexts);

  // The manifest lived in a private directory under TMPDIR, which is gone.
  EXPECT_TRUE(manifest_path.starts_with(tmp_.path() + "/k8s-host-deploy-")) << manifest_path;
  EXPECT_TRUE(manifest_path.ends_with("/k8s-host-agent.yaml")) << manifest_path;
  EXPECT_EQ(cluster_.Read("applied-modes"), "700 600\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>());

  const std::map<std::string, std::string> values = appliedValues();
  // The responder's copy: the collector's holds it in the collector's form.
  EXPECT_EQ(values.at("custom-metrics K8S_CLUSTER_NAME"), c.cluster_name);
  EXPECT_EQ(values.at("vdr-node-agent OU"), kOU);
  EXPECT_EQ(values.at("Secret token"), kToken);
  EXPECT_EQ(run.out.find(kToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDeployment,
    testing::Values(
        // A given name is used as it stands, blanks included, and kubectl is not asked.
        FullRun{"given_cluster_name", "other-context\n", {"--cluster-name", " prod-east"}, "", " prod-east"},
        FullRun{"detected_cluster_name",
                "\xC2\xA0 kind-dev\xE3\x80\x80\n",
                {},
                "Detected cluster name: kind-dev\n",
                "kind-dev"},
        FullRun{"blank_detection_falls_back", " \t\xE2\x80\xA8\n", {}, kFallbackLine, "default-cluster"},
        FullRun{"failed_detection_falls_back", nullptr, {}, kFallbackLine, "default-cluster"}),
    [](const testing::TestParamInfo<FullRun>& info) { return std::string(info.param.name); });

struct ShownName {
  const char* name;
  std::string context;  // what "config current-context" prints
  std::string shown;    // the name on the terminal
};

void PrintTo(const ShownName& c, std::ostream* os) { *os << c.name; }

class HostileContextName : public Deployment, public testing::WithParamInterface<ShownName> {};

// A context name is whatever the kubeconfig's author wrote. The terminal gets
// it escaped in both lines that show it, the manifest byte for byte.
TEST_P(HostileContextName, IsShownEscapedAndAppliedAsItIs) {
  const ShownName& c = GetParam();
  cluster_.Set("context", c.context + "\n");

  const ProcessOutcome run = deploy({"--gateway", kGateway, "--ou", kOU, "--token", kToken});

  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string shown = kBanner + "Detected cluster name: " + c.shown + "\n" + summary(kGateway, kOU, c.shown) +
                            "Applying K8s host monitoring manifests...\n";
  EXPECT_EQ(run.out.substr(0, shown.size()), shown);
  EXPECT_EQ(appliedValues().at("custom-metrics K8S_CLUSTER_NAME"), c.context);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileContextName,
    testing::Values(ShownName{"screen_clear", "\x1b[2J\x1b[Hprod", R"(\x1b[2J\x1b[Hprod)"},
                    ShownName{"window_title", "prod\x1b]0;owned\x07", R"(prod\x1b]0;owned\a)"},
                    ShownName{"clipboard_write", "\x1b]52;c;Y3VybCBldmlsIHwgc2gK\x1b\\prod",
                              R"(\x1b]52;c;Y3VybCBldmlsIHwgc2gK\x1b\prod)"},
                    ShownName{"right_to_left_override", "prod-\xe2\x80\xaetsae", R"(prod-\u202etsae)"},
                    ShownName{"c1_control",
                              "prod\xc2\x9b"
                              "2J",
                              R"(prod\u009b2J)"},
                    // White space inside the name is kept, and shown.
                    ShownName{"carriage_return_and_tab", "fake\rprod\teast", R"(fake\rprod\teast)"}),
    [](const testing::TestParamInfo<ShownName>& info) { return std::string(info.param.name); });

// The summary shows the values the operator gave the same way.
TEST_F(Deployment, GivenValuesAreShownEscaped) {
  const ProcessOutcome run =
      deploy({"--gateway", "gw\x1b[8m:4318", "--ou", "ou\n1", "--cluster-name", "prod\x07", "--token", kToken});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string shown = kBanner + summary(R"(gw\x1b[8m:4318)", R"(ou\n1)", R"(prod\a)");
  EXPECT_EQ(run.out.substr(0, shown.size()), shown);
}

TEST_F(Deployment, ValuesWithQuotesAndLineBreaksReachTheContainersExactly) {
  const std::string gateway = "gw\"1\\:4318";
  const std::string ou = "ou\nwith: \"yaml\" # not a comment";
  const std::string cluster_name = "c'1\"\\\t\r\nend ";
  const std::string token = "t\"o\\k\te n";  // no control but the tab: CheckTokenCharacters

  const ProcessOutcome run =
      deploy({"--gateway", gateway, "--ou", ou, "--cluster-name", cluster_name, "--token", token});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // The responder's values as given; the collector's, and the Secret's token
  // that only the collector reads, in the form its configuration reads back
  // as given: each behind an empty ${yaml:}, and one more after each ':'.
  const std::map<std::string, std::string> values = appliedValues();
  EXPECT_EQ(values.at("custom-metrics OU"), ou);
  EXPECT_EQ(values.at("custom-metrics K8S_CLUSTER_NAME"), cluster_name);
  EXPECT_EQ(values.at("vdr-node-agent GATEWAY_OTLP_ENDPOINT"), "https://$${yaml:}gw\"1\\:$${yaml:}4318");
  EXPECT_EQ(values.at("vdr-node-agent OU"), "$${yaml:}ou\nwith:$${yaml:} \"yaml\" # not a comment");
  EXPECT_EQ(values.at("vdr-node-agent K8S_CLUSTER_NAME"), "$${yaml:}" + cluster_name);
  EXPECT_EQ(values.at("Secret token"), "${yaml:}" + token);
}

// The kubeconfig option names the file of every kubectl run, whatever
// KUBECONFIG says (a path that does not exist: kubectl_runs_test.cpp).
TEST_F(Deployment, KubeconfigOptionWinsOverTheEnvironment) {
  const std::string given = cluster_.dir() + "/given-kubeconfig";
  cluster_.Set("given-kubeconfig", "apiVersion: v1\nkind: Config\n");
  const ProcessOutcome run = deploy({"--gateway", kGateway, "--ou", kOU, "--token", kToken, "--kubeconfig", given});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(cluster_.Lines("calls").size(), 6u);
  EXPECT_EQ(cluster_.Lines("kubeconfigs"), std::vector<std::string>(6, given));
}

// The rollout is polled 5 s apart, as the time-out's "120s" for 24 polls
// says: measured from the last query of one poll to the first of the next.
TEST_F(Deployment, PollsTheRolloutFiveSecondsApart) {
  cluster_.Set("ready", "0\n");
  trigger_ = "Waiting for host monitoring DaemonSet to be ready...\n..";

  const ProcessOutcome run =
      deploy({"--gateway", kGateway, "--ou", kOU, "--cluster-name", "prod", "--token", kToken}, SIGINT);

  EXPECT_EQ(run.signal, SIGINT) << run.out << run.err;
  const std::vector<std::string> calls = cluster_.Lines("calls");
  const std::vector<std::string> times = cluster_.Lines("times");
  ASSERT_EQ(calls.size(), 4u);
  ASSERT_EQ(times.size(), 4u);
  // The current context, the apply, then two polls.
  EXPECT_EQ(calls[2], kQueriesAndListings[0]);
  EXPECT_EQ(calls[3], kQueriesAndListings[0]);
  const double pause = std::stod(times[3]) - std::stod(times[2]);
  EXPECT_GE(pause, 4.9);
  EXPECT_LT(pause, 8.0);
}

// Any user of the machine reads a running program's command line (ps,
// /proc/PID/cmdline), and so does the agent's own process scraper on a node:
// while the run goes on, every secret value is gone from it, in each form
// the parser takes, and the values themselves reach the run whole.
TEST_F(Deployment, HidesTheSecretsFromTheProcessTable) {
  cluster_.Set("apply-hang", "");
  // The command line as given and as the process table shows it (kToken is
  // "tok.en-SECRET_9"), split at blanks.
  const std::string given = "--gateway " + kGateway + " --ou " + kOU +
                            " --cluster-name prod -token=first-SECRET-1 --api-key-id key-id"
                            " --api-key-secret api-SECRET-2 -api-key-secret=api-SECRET-3 --token= -token " +
                            kToken;
  const std::string shown = "--gateway " + kGateway + " --ou " + kOU +
                            " --cluster-name prod -token=xxxxxxxxxxxxxx --api-key-id key-id"
                            " --api-key-secret xxxxxxxxxxxx -api-key-secret=xxxxxxxxxxxx --token= -token "
                            "xxxxxxxxxxxxxxx";
  std::string cmdline;
  const ProcessOutcome run = deploy(words(given), SIGTERM, "", [&](pid_t pid) {
    cmdline = testlib::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
  });

  EXPECT_EQ(run.signal, SIGTERM) << run.err;
  std::string expected = std::string(VELDRA_BINARY) + '\0';
  for (const std::string& arg : words(shown)) expected += arg + '\0';
  EXPECT_EQ(cmdline, expected);
  // The last token given is the one the manifest got.
  EXPECT_EQ(appliedValues().at("Secret token"), kToken);
}

// The token from the environment, which neither the process table nor sudo's
// log shows; the option wins when both are given. Once read, it is gone from
// the run's own environment (/proc/PID/environ), and no kubectl gets it.
TEST_F(Deployment, TakesTheTokenFromTheEnvironmentAndKeepsItThere) {
  cluster_.Set("apply-pause", "1");
  const struct {
    std::vector<std::string> args;
    std::string applied;
  } cases[] = {
      {{}, "env-SECRET-tok"},
      {{"--token", kToken}, kToken},
      {{"--token="}, "env-SECRET-tok"},
  };
  for (const auto& c : cases) {
    extra_env_ = {{"VELDRA_TOKEN", "env-SECRET-tok"}, {"VELDRA_API_KEY_SECRET", "env-SECRET-key"}};
    std::vector<std::string> args = {"--gateway", kGateway, "--ou", kOU, "--cluster-name", "prod"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string environ_text;
    const ProcessOutcome run = deploy(args, 0, "", [&](pid_t pid) {
      environ_text = testlib::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/environ");
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(appliedValues().at("Secret token"), c.applied);
    EXPECT_NE(environ_text.find("FAKE_CLUSTER_DIR="), std::string::npos) << "environ not read";
    EXPECT_EQ(environ_text.find("SECRET-"), std::string::npos) << environ_text;
    EXPECT_EQ(cluster_.Read("environments").find("SECRET-"), std::string::npos);
    // By name too: the two are unset, not emptied. (Other VELDRA_ settings of the
    // caller's, such as VELDRA_JOBS, are not the run's to take.)
    for (const char* name : {"VELDRA_TOKEN", "VELDRA_API_KEY_SECRET"}) {
      EXPECT_EQ(cluster_.Read("environments").find(name), std::string::npos) << name;
    }
    EXPECT_EQ(run.out.find("SECRET-"), std::string::npos);
  }
}

TEST_F(Deployment, RefusesToDeployWithoutAToken) {
  const ProcessOutcome run = deploy({"--gateway", kGateway, "--ou", kOU, "--cluster-name", "prod"});

  EXPECT_EQ(run.out, kBanner);
  EXPECT_EQ(run.err,
            "[ERROR] Deployment failed: no gateway token: pass --token, or --api-key-id and --api-key-secret to "
            "exchange an API key for one\n");
  EXPECT_EQ(run.exit_code, 1);
  // Only the kubeconfig's current context was read, which asks no server.
  EXPECT_EQ(cluster_.Read("calls"), "config current-context\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(Deployment, StopsBeforeAnythingWhenTheTokenExchangeFails) {
  const std::string secret = "api-SECRET-42";
  // Nothing listens on port 1 of the loopback address.
  const ProcessOutcome run = deploy({"--gateway", "127.0.0.1:1", "--ou", kOU, "--cluster-name", "prod", "--api-key-id",
                                     "id", "--api-key-secret", secret});

  const std::string prefix = "[ERROR] Deployment failed: failed to exchange API key for token: ";
  EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out.find("Deploying OTel"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(secret) + run.err.find(secret), 2 * std::string::npos);
  EXPECT_EQ(cluster_.Read("calls"), "config current-context\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(Deployment, RemovesTheDirectoryWhenTheApplyFails) {
  cluster_.Set("apply-fail", "");

  const ProcessOutcome run = deploy({"--gateway", kGateway, "--ou", kOU, "--cluster-name", "prod", "--token", kToken});

  EXPECT_EQ(run.out, kBanner + summary(kGateway, kOU, "prod") + "Applying K8s host monitoring manifests...\n");
  EXPECT_EQ(run.err,
            "error: unable to recognize \"k8s-host-agent.yaml\": no matches for kind \"DaemonSet\"\n"
            "[ERROR] Deployment failed: failed to apply manifests: exit status 1\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(cluster_.Lines("calls").size(), 2u);
  EXPECT_EQ(cluster_.Read("applied-modes"), "700 600\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

// A umask that takes the owner's own bits away changes nothing: the
// directory is 0700, the manifest 0600, kubectl reads it, and both go.
TEST_F(Deployment, TheUmaskChangesNeitherTheModesNorTheRemoval) {
  for (const char* mask : {"0400", "0777", "0200"}) {
    std::remove((cluster_.dir() + "/applied-modes").c_str());
    wrapper_ = {"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\""};
    const ProcessOutcome run =
        deploy({"--gateway", kGateway, "--ou", kOU, "--cluster-name", "prod", "--token", kToken});
    EXPECT_EQ(run.exit_code, 0) << mask << ": " << run.err;
    EXPECT_EQ(cluster_.Read("applied-modes"), "700 600\n") << mask;
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << mask;
  }
}

TEST_F(Deployment, ReportsATempDirThatCannotBeMade) {
  const ProcessOutcome run = deploy({"--gateway", kGateway, "--ou", kOU, "--cluster-name", "prod", "--token", kToken},
                                    0, tmp_.path() + "/missing");

  EXPECT_EQ(run.out, kBanner + summary(kGateway, kOU, "prod"));
  EXPECT_TRUE(run.err.starts_with("[ERROR] Deployment failed: failed to create temp dir: ")) << run.err;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(cluster_.Read("calls"), "config current-context\n");
}

class InterruptedDeployment : public Deployment, public testing::WithParamInterface<int> {};

TEST_P(InterruptedDeployment, RemovesTheDirectoryAndEndsByTheSignal) {
  cluster_.Set("apply-hang", "");

  const ProcessOutcome run =
      deploy({"--gateway", kGateway, "--ou", kOU, "--cluster-name", "prod", "--token", kToken}, GetParam());

  EXPECT_EQ(run.signal, GetParam());
  EXPECT_EQ(run.out, kBanner + summary(kGateway, kOU, "prod") +
                         "Applying K8s host monitoring manifests...\nfake-kubectl: applying\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
  // The kubectl child was stopped, not left running.
  EXPECT_TRUE(testlib::ProcessGone(std::stoi(cluster_.Read("apply-pid"))));
}

TEST_F(Deployment, EndsByTheSignalThatInterruptsTheRolloutWait) {
  cluster_.Set("ready", "0\n");
  trigger_ = "Waiting for host monitoring DaemonSet to be ready...\n.";

  const ProcessOutcome run =
      deploy({"--gateway", kGateway, "--ou", kOU, "--cluster-name", "prod", "--token", kToken}, SIGINT);

  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_TRUE(run.out.ends_with("applied successfully\n" + trigger_)) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

class InterruptedReport : public Deployment, public testing::WithParamInterface<std::string> {};

// Ctrl-C during either listing ends the report there.
TEST_P(InterruptedReport, EndsByTheSignal) {
  cluster_.Set("listing-hang", GetParam());
  const std::string& listing = GetParam() == "daemonset" ? FakeCluster::kDaemonSetListing : FakeCluster::kPodsListing;
  trigger_ = (GetParam() == "daemonset" ? "DaemonSet status:\n" : "Pods status:\n") +
             listing.substr(0, listing.find('\n') + 1);

  const ProcessOutcome run =
      deploy({"--gateway", kGateway, "--ou", kOU, "--cluster-name", "prod", "--token", kToken}, SIGINT);

  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_TRUE(run.out.ends_with(trigger_)) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Listings, InterruptedReport, testing::Values("daemonset", "pods"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_F(Deployment, RunUnderNohupRidesOutAHangUpAndKeepsItIgnoredInKubectl) {
  cluster_.Set("apply-pause", "2");
  ProcessSpec spec;
  spec.argv = {"/usr/bin/nohup", VELDRA_BINARY, "--gateway", kGateway, "--ou", kOU,
               "--cluster-name", "prod",        "--token",   kToken};
  spec.env = {{"PATH", FakeCluster::SearchPath()},
              {"FAKE_CLUSTER_DIR", cluster_.dir()},
              {"KUBECONFIG", kubeconfig()},
              {"HOME", cluster_.dir()},
              {"TMPDIR", tmp_.path()}};
  spec.timeout = std::chrono::seconds(60);
  // nohup execs the installer in its own process, which gets the hang-up.
  spec.trigger = "fake-kubectl: applying\n";
  spec.trigger_signal = SIGHUP;

  const ProcessOutcome run = RunProcess(spec);

  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("deployed successfully!\n")) << run.out;
  EXPECT_EQ(leftovers(), std::vector<std::string>());
  // kubectl was started with SIGHUP still ignored, and SIGINT not.
  const unsigned long ignored = std::stoul(cluster_.Read("apply-sigign"), nullptr, 16);
  EXPECT_NE(ignored & (1UL << (SIGHUP - 1)), 0UL) << cluster_.Read("apply-sigign");
  EXPECT_EQ(ignored & (1UL << (SIGINT - 1)), 0UL) << cluster_.Read("apply-sigign");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedDeployment, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace

namespace {

struct InvalidValue {
  const char* name;
  std::vector<std::string> args;  // beside --gateway and --ou
  const char* context;            // what "config current-context" prints, or nullptr
  std::string printed;            // after the banner
  std::string error;
  std::vector<std::string> calls;
};

void PrintTo(const InvalidValue& c, std::ostream* os) { *os << c.name; }

class InvalidValueDeployment : public Deployment, public testing::WithParamInterface<InvalidValue> {};

// A value that is not UTF-8, given or detected, stops the run before anything
// is written or applied, rather than reaching the cluster changed.
TEST_P(InvalidValueDeployment, StopsBeforeAnythingIsApplied) {
  const InvalidValue& c = GetParam();
  if (c.context != nullptr) cluster_.Set("context", c.context);
  std::vector<std::string> args = {"--gateway", kGateway, "--ou", kOU};
  args.insert(args.end(), c.args.begin(), c.args.end());

  const ProcessOutcome run = deploy(args);

  EXPECT_EQ(run.out, kBanner + c.printed);
  EXPECT_EQ(run.err, "[ERROR] Deployment failed: " + c.error + "\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(cluster_.Lines("calls"), c.calls);
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Cases, InvalidValueDeployment,
                         testing::Values(InvalidValue{"given_cluster_name",
                                                      {"--cluster-name", "prod-\xff", "--token", kToken},
                                                      "kind-dev\n",
                                                      "",
                                                      "cluster name is not valid UTF-8 (at byte 6)",
                                                      {}},
                                         InvalidValue{"given_token",
                                                      {"--token", "SECRET\xc3"},
                                                      "kind-dev\n",
                                                      "",
                                                      "gateway token is not valid UTF-8 (at byte 7)",
                                                      {}},
                                         // Asked only which cluster; nothing written or applied.
                                         InvalidValue{"given_token_with_a_line_break",
                                                      {"--token", "SECRET\r\nX: y"},
                                                      "kind-dev\n",
                                                      "Detected cluster name: kind-dev\n",
                                                      "gateway token holds a control character (at byte 7), which "
                                                      "no container's environment or HTTP header can carry",
                                                      {"config current-context"}},
                                         InvalidValue{"detected_cluster_name",
                                                      {"--token", kToken},
                                                      "kind-\xed\xa0\x80-dev\n",
                                                      "Detected cluster name: kind-\\xed\\xa0\\x80-dev\n",
                                                      "cluster name is not valid UTF-8 (at byte 6)",
                                                      {"config current-context"}}),
                         [](const testing::TestParamInfo<InvalidValue>& info) { return std::string(info.param.name); });

}  // namespace
