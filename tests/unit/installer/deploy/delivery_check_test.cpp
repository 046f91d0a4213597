// The delivery check in process, on answers that a real kubectl gave on the
// local cluster (its real node's collector 0.113.0 behind a real gateway, and
// three simulated nodes whose pods no kubelet runs): which kubectl runs it
// makes, what it prints, how it waits for a first export and where it stops.
#include "installer/deploy/delivery_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "installer/deploy/delivery_verdict.h"
#include "installer/deploy/kubectl.h"
#include "installer/manifest/k8s_host_manifest.h"
#include "support/unicode_space.h"
#include "testlib/files.h"
#include "testlib/yaml_tree.h"

namespace {

using namespace std::chrono_literals;
using installer::Command;
using installer::CommandResult;

std::string recorded(const std::string& name) {
  std::string text =
      testlib::ReadFileOrEmpty(std::string(VELDRA_TEST_DATA) + "/unit/installer/deploy/collector-answers/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// One answer of kubectl: its output, or its failure with what it said.
struct Answer {
  Answer(std::string out) : output(std::move(out)) {}  // NOLINT: implicit, as a plain answer reads best
  Answer(std::string out, std::string err, bool failed) : output(std::move(out)), said(std::move(err)), fails(failed) {}
  std::string output;
  std::string said;  // standard error
  bool fails = false;
};

Answer fails(std::string said) { return {"", std::move(said), true}; }

// The cluster as kubectl answered: per kind of run ("pods", "nodes", "time",
// "metrics <pod>", "log <pod>") the answers in turn, the last one repeating;
// and the runs made.
struct Cluster {
  std::map<std::string, std::deque<Answer>> answers;
  std::vector<std::string> runs;
  std::chrono::milliseconds run_takes{0};
};

Cluster* cluster = nullptr;

std::string kindOf(const Command& command) {
  const std::vector<std::string>& a = command.args;
  if (a.size() >= 2 && a[0] == "get" && a[1] == "pods") return "pods";
  if (a.size() >= 2 && a[0] == "get" && a[1] == "nodes") return "nodes";
  if (a.size() >= 2 && a[0] == "auth" && a[1] == "whoami") return "time";
  if (a.size() >= 3 && a[0] == "get" && a[1] == "--raw") {
    const std::string& path = a[2];
    const size_t pod = path.find("/pods/") + 6;
    return "metrics " + path.substr(pod, path.find(':', pod) - pod);
  }
  if (a.size() >= 4 && a[0] == "logs") return "log " + a[3];
  return "unexpected";
}

support::Result<CommandResult> fakeRun(const Command& command) {
  const std::string kind = kindOf(command);
  cluster->runs.push_back(kind);
  if (cluster->run_takes > 0ms) std::this_thread::sleep_for(cluster->run_takes);
  auto found = cluster->answers.find(kind);
  if (found == cluster->answers.end() || found->second.empty()) {
    return CommandResult{"", "error: no answer", support::Error("exit status 1: error: no answer")};
  }
  Answer answer = found->second.front();
  if (found->second.size() > 1) found->second.pop_front();
  if (answer.fails) return CommandResult{"", answer.said, support::Error("exit status 1: " + answer.said)};
  return CommandResult{answer.output, answer.said, std::nullopt};
}

// What the simulated nodes' pods answered: their pod IPs lead nowhere from
// the API server, and no kubelet listens at their nodes' address.
const char* const kKwokProxy = "Error from server (Forbidden): resolve_deny: denied destination";
const std::string kKwokLog =
    "Error from server: Get \"https://127.0.0.1:10250/containerLogs/veldra-collector-agent/vdr-node-agent-s6nzv/"
    "vdr-node-agent?limitBytes=262144&tailLines=200&timestamps=true\": dial tcp 127.0.0.1:10250: connect: connection "
    "refused";
const char* const kRealPod = "vdr-node-agent-5thwq";
const char* const kKwokPods[] = {"vdr-node-agent-77ldp", "vdr-node-agent-d8f6m", "vdr-node-agent-s6nzv"};

class DeliveryCheck : public testing::Test {
 protected:
  void SetUp() override {
    cluster = &cluster_;
    cluster_.answers["pods"] = {{recorded("pods.txt")}};
    cluster_.answers["nodes"] = {{recorded("nodes.txt")}};
    // The API server's time, 40 s after the real node's collector started.
    cluster_.answers["time"] = {{"2027-01-03T06:59:08Z"}};
    for (const char* pod : kKwokPods) {
      cluster_.answers["metrics " + std::string(pod)] = {fails(kKwokProxy)};
      cluster_.answers["log " + std::string(pod)] = {fails(kKwokLog)};
    }
  }
  void TearDown() override { cluster = nullptr; }

  void real(std::deque<Answer> metrics, std::deque<Answer> log) {
    cluster_.answers["metrics " + std::string(kRealPod)] = std::move(metrics);
    cluster_.answers["log " + std::string(kRealPod)] = std::move(log);
  }

  std::string check(const installer::DeliveryCheckLimits& limits = {installer::PauseUnlessInterrupted, 1ms, 5s}) {
    installer::Kubectl kubectl(fakeRun, fakeRun);
    testing::internal::CaptureStdout();
    installer::printDeliveryCheck(kubectl, limits);
    return testing::internal::GetCapturedStdout();
  }

  size_t runsOf(const std::string& kind) const { return std::count(cluster_.runs.begin(), cluster_.runs.end(), kind); }

  Cluster cluster_;
};

const std::string kKwokNotChecked =
    "  not checked: the API server could not reach the pod's node (3 pods), on kwok-evicting: " + kKwokLog + "\n";

TEST_F(DeliveryCheck, SaysTheRealNodeDeliversAndTheSimulatedOnesWereNotChecked) {
  real({{recorded("good.metrics")}}, {{recorded("good.log")}});
  EXPECT_EQ(check(), "Delivery to the gateway: the 1 pod checked delivers:\n" + kKwokNotChecked + "\n");
  // The pods, the nodes, the server's time, then the log and the metrics of
  // the real node's pod; of a simulated node's, whose kubelet the API server
  // cannot reach, the log alone. Nothing twice.
  EXPECT_EQ(cluster_.runs.size(), 3u + 2 + 3);
  EXPECT_EQ(runsOf("metrics " + std::string(kRealPod)), 1u);
  EXPECT_EQ(runsOf(std::string("metrics ") + kKwokPods[0]), 0u);
}

struct CauseCase {
  const char* name;
  const char* log;      // recorded log of the real node's collector
  const char* metrics;  // and its metrics, read right after
  std::string line;     // the cause's line, up to the example message
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class DeliveryCauses : public DeliveryCheck, public testing::WithParamInterface<CauseCase> {};

// Each cause as the check names it, on a real collector's log and metrics;
// one that sent data before (the gateway turned to 503, then 401 and 413)
// fails all the same.
TEST_P(DeliveryCauses, NamesTheCauseWithTheCollectorsMessage) {
  const CauseCase& c = GetParam();
  real({{recorded(c.metrics)}}, {{recorded(c.log)}});
  // The API server's time, a few seconds after the log's last line.
  const std::string log = recorded(c.log);
  const size_t last = log.rfind("Exporting failed.");
  cluster_.answers["time"] = {{log.substr(log.rfind('\n', last) + 1, 19) + "Z"}};
  const std::string out = check();
  EXPECT_TRUE(
      out.starts_with("Delivery to the gateway: 0 of 1 pod checked delivers; why not (pods affected, one "
                      "example each):\n  " +
                      c.line))
      << out;
  EXPECT_NE(out.find(kKwokNotChecked), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    RealCollector, DeliveryCauses,
    testing::Values(
        CauseCase{"token", "log-503-then-401-413.txt", "metrics-sent-then-refused.txt",
                  "the gateway refuses the data as too large (HTTP 413) (1 pod), on real-node: not retryable error: "
                  "Permanent error: rpc error: code = Unknown desc = error exporting items, request to "
                  "https://192.0.2.2:35435/v1/logs responded with HTTP Status Code 413\n  the gateway refuses the "
                  "token (HTTP 401) (1 pod), on real-node: not retryable error: Permanent error: rpc error: code = "
                  "Unauthenticated desc = error exporting items, request to https://192.0.2.2:35435/v1/metrics "
                  "responded with HTTP Status Code 401\n"},
        CauseCase{"refused", "refused.log", "refused.metrics",
                  "the pods cannot reach the gateway (connection refused) (1 pod), on real-node: failed to make an "
                  "HTTP request: Post \"https://192.0.2.2:"},
        CauseCase{"untrusted", "untrusted.log", "untrusted.metrics",
                  "the pods do not trust the gateway's certificate (1 pod), on real-node: failed to make an HTTP "
                  "request: Post \"https://192.0.2.2:"},
        CauseCase{
            "timed out", "hang.log", "before-first-export.metrics",
            "the pods cannot reach the gateway (timed out) (1 pod), on real-node: failed to make an HTTP request: "
            "Post \"https://192.0.2.2:35435/v1/"},
        CauseCase{"unresolved", "unresolved.log", "before-first-export.metrics",
                  "the pods cannot reach the gateway (its name does not resolve) (1 pod), on real-node: failed to make "
                  "an HTTP request: Post \"https://gw.invalid:443/v1/"}),
    [](const testing::TestParamInfo<CauseCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// Without the right to proxy to the pods, the collectors' metrics are not
// asked again after the first refusal; the logs still tell a failure.
TEST_F(DeliveryCheck, AsksNoMoreOfWhatTheRightsRefuse) {
  const std::string refused = recorded("forbidden-proxy.err");
  // Here every node's kubelet serves its pods' logs.
  for (auto& [kind, answers] : cluster_.answers) {
    if (kind.starts_with("metrics ")) answers = {fails(refused)};
    if (kind.starts_with("log ")) answers = {{recorded("good.log")}};
  }
  real({fails(refused)}, {{recorded("good.log")}});
  const std::string out = check();
  EXPECT_EQ(out,
            "Delivery to the gateway: no pod could be checked:\n  not checked: no right to read the collectors' "
            "metrics (get pods/proxy) (4 pods), on real-node: " +
                std::string(support::TrimSpace(refused)) + "\n\n");
  size_t proxied = 0;
  for (const std::string& run : cluster_.runs) proxied += run.starts_with("metrics ") ? 1 : 0;
  EXPECT_EQ(proxied, 1u);
  EXPECT_EQ(runsOf("log " + std::string(kRealPod)), 1u);
}

// Without the right to read logs, the metrics alone still say that data
// arrives; the logs are not asked again after the first refusal.
TEST_F(DeliveryCheck, TheMetricsAloneSayDeliveringWithoutTheRightToLogs) {
  const std::string refused = recorded("forbidden-log.err");
  for (auto& [kind, answers] : cluster_.answers) {
    if (kind.starts_with("log ")) answers = {fails(refused)};
  }
  real({{recorded("good.metrics")}}, {fails(refused)});
  EXPECT_EQ(check(),
            "Delivery to the gateway: the 1 pod checked delivers:\n  not checked: the API server could not "
            "reach the collector's metrics (3 pods), on kwok-evicting: " +
                std::string(kKwokProxy) + "\n\n");
  size_t logs = 0;
  for (const std::string& run : cluster_.runs) logs += run.starts_with("log ") ? 1 : 0;
  EXPECT_EQ(logs, 1u);
}

TEST_F(DeliveryCheck, AFailureInTheLogCountsWithoutTheMetrics) {
  const std::string refused = recorded("forbidden-proxy.err");
  const std::string log = recorded("refused.log");
  real({fails(refused)}, {{log}});
  const size_t last = log.rfind("Exporting failed.");
  cluster_.answers["time"] = {{log.substr(log.rfind('\n', last) + 1, 19) + "Z"}};
  EXPECT_NE(check().find("\n  the pods cannot reach the gateway (connection refused) (1 pod), on real-node: "),
            std::string::npos);
}

// A collector that has not exported yet is asked again after the pause,
// until its first export: here the second look finds it sent.
TEST_F(DeliveryCheck, WaitsForAFirstExportWithinItsWindow) {
  const std::string before = recorded("before-first-export.metrics");
  real({{before}, {before}, {recorded("good.metrics")}}, {{""}});
  // 10 s after the collector started.
  cluster_.answers["time"] = {{"2027-01-03T06:58:38Z"}};
  EXPECT_TRUE(check().starts_with("Delivery to the gateway: the 1 pod checked delivers:\n"));
  EXPECT_EQ(runsOf("metrics " + std::string(kRealPod)), 3u);
  // The simulated pods, not checked, are not asked again.
  EXPECT_EQ(runsOf(std::string("log ") + kKwokPods[0]), 1u);
}

TEST_F(DeliveryCheck, ACollectorThatNeverExportedPastItsWindowFails) {
  real({{recorded("before-first-export.metrics")}}, {{""}});
  // 66 s after the collector started.
  cluster_.answers["time"] = {{"2027-01-03T06:59:34Z"}};
  EXPECT_TRUE(check().starts_with(
      "Delivery to the gateway: 0 of 1 pod checked delivers; why not (pods affected, one example each):\n"
      "  no export has ended 65 s after the collector started (the gateway does not answer) (1 pod), on real-node\n"));
  EXPECT_EQ(runsOf("metrics " + std::string(kRealPod)), 1u);
}

// However long the first export takes, the check ends by its time limit, its
// kubectl runs and pauses together.
TEST_F(DeliveryCheck, EndsByItsTimeLimit) {
  real({{recorded("before-first-export.metrics")}}, {{""}});
  cluster_.answers["time"] = {{"2027-01-03T06:58:30Z"}};
  cluster_.run_takes = 20ms;
  const auto started = std::chrono::steady_clock::now();
  const std::string out = check({installer::PauseUnlessInterrupted, 10ms, 300ms});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 20ms * 4 + 200ms);
  EXPECT_NE(out.find("\n  not checked: no export had ended when the check's time ran out (1 pod), on real-node\n"),
            std::string::npos)
      << out;
}

// A pause that returns at once counts as its whole length: the collector's
// window closes after 65 s of such pauses, not of real time.
TEST_F(DeliveryCheck, APauseCountsAsItsLengthWhenItReturnsAtOnce) {
  real({{recorded("before-first-export.metrics")}}, {{""}});
  // 10 s after the collector started: 55 s of its window left, 11 pauses of 5 s.
  cluster_.answers["time"] = {{"2027-01-03T06:58:38Z"}};
  int pauses = 0;
  const auto started = std::chrono::steady_clock::now();
  const std::string out = check({[&](std::chrono::milliseconds) { return ++pauses, true; }, 5s, 75s});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(pauses, 11);
  EXPECT_NE(out.find("\n  no export has ended 65 s after the collector started"), std::string::npos) << out;
}

// A pause that an interrupt cuts short ends the check at once, with no line
// for what it did not finish: the run ends by the signal.
TEST_F(DeliveryCheck, AnInterruptedPauseEndsItWithoutALine) {
  real({{recorded("before-first-export.metrics")}}, {{""}});
  cluster_.answers["time"] = {{"2027-01-03T06:58:38Z"}};
  int pauses = 0;
  EXPECT_EQ(check({[&](std::chrono::milliseconds) { return ++pauses, false; }, 5s, 75s}), "");
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(runsOf("metrics " + std::string(kRealPod)), 1u);
}

TEST_F(DeliveryCheck, PrintsNothingWithoutPodsToCheck) {
  cluster_.answers["pods"] = {fails("error: You must be logged in to the server (Unauthorized)")};
  EXPECT_EQ(check(), "");
  EXPECT_EQ(cluster_.runs, std::vector<std::string>{"pods"});
  cluster_.runs.clear();
  cluster_.answers["pods"] = {{""}};
  EXPECT_EQ(check(), "");
  EXPECT_EQ(cluster_.runs, std::vector<std::string>{"pods"});
}

// A thousand simulated nodes and the real one: 20 pods asked, the real node's
// among them, the line says it is a sample.
TEST_F(DeliveryCheck, AsksASampleAcrossTheKindsOfNode) {
  std::string pods = recorded("pods.txt");
  std::string nodes = recorded("nodes.txt");
  const std::string kwok_kind = nodes.substr(nodes.find('\t'), nodes.find('\n') - nodes.find('\t'));
  for (int i = 0; i < 997; ++i) {
    const std::string n = std::to_string(10000 + i).substr(1);
    pods.append("vdr-node-agent-k").append(n).append("\tkwok-node-").append(n).append("\t\t2027-01-03T06:58:30Z\n");
    nodes.append("kwok-node-").append(n).append(kwok_kind).append("\n");
    cluster_.answers["metrics vdr-node-agent-k" + n] = {fails(kKwokProxy)};
    cluster_.answers["log vdr-node-agent-k" + n] = {fails(kKwokLog)};
  }
  cluster_.answers["pods"] = {{pods}};
  cluster_.answers["nodes"] = {{nodes}};
  real({{recorded("good.metrics")}}, {{recorded("good.log")}});
  const std::string out = check();
  EXPECT_TRUE(
      out.starts_with("Delivery to the gateway: the 1 pod checked delivers (a sample of 20 of 1001 pods, "
                      "across 2 kinds of node):\n  not checked: the API server could not reach the pod's "
                      "node (19 pods), on "))
      << out;
  EXPECT_EQ(cluster_.runs.size(), 3u + 2 + 19);
  EXPECT_EQ(runsOf("metrics " + std::string(kRealPod)), 1u);
}

}  // namespace

namespace {

// Seconds of a duration as the collector's configuration writes one ("30s").
long seconds(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  EXPECT_TRUE(text.ends_with('s') && text.find_first_not_of("0123456789") == text.size() - 1) << text;
  return std::stol(text);
}

// The check's timings rest on the manifest's: what it asks (the collector
// container, its metrics port) and how long a first export may take (the
// batch's and the exporter's time-outs). A change there that the check does
// not follow fails here.
TEST(DeliveryCheckTimings, FollowTheManifestsCollector) {
  const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(installer::K8sHostManifest));
  YAML::Node config;
  YAML::Node daemonset;
  for (const YAML::Node& doc : docs) {
    if (doc["kind"].Scalar() == "ConfigMap") config = YAML::Load(testlib::At(doc, "data config.yaml").Scalar());
    if (doc["kind"].Scalar() == "DaemonSet") daemonset = doc;
  }
  ASSERT_TRUE(config && daemonset);
  const long batch = seconds(testlib::At(config, "processors batch timeout"));
  const long attempt = seconds(testlib::At(config, "exporters otlphttp timeout"));
  EXPECT_EQ(attempt, installer::kExportAttemptTimeout.count());
  EXPECT_GE(installer::kFirstExportWindow.count(), batch + attempt + 5);
  EXPECT_GE(installer::kExportPeriod.count(), batch);
  EXPECT_EQ(testlib::At(config, "service telemetry metrics address")
                .Scalar()
                .substr(testlib::At(config, "service telemetry metrics address").Scalar().rfind(':')),
            ":8888");
  const YAML::Node collector = testlib::At(daemonset, "spec template spec containers 0");
  EXPECT_EQ(collector["name"].Scalar(), "vdr-node-agent");
  bool exposed = false;
  for (const YAML::Node& port : collector["ports"]) exposed = exposed || port["containerPort"].as<int>() == 8888;
  EXPECT_TRUE(exposed);
}

}  // namespace
