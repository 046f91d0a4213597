// The built binary after a rollout wait that gave up, against the fake
// kubectl. The binary's wait takes its full two minutes, so the scenarios run
// side by side and the suite pays for it once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testlib/fake_cluster.h"
#include "testlib/files.h"
#include "testlib/run_process.h"

namespace {

using testlib::FakeCluster;
using testlib::ProcessOutcome;
using testlib::ProcessSpec;
using testlib::TempDir;

const std::string kEventsQuery =
    "get events -n veldra-collector-agent --field-selector "
    "type=Warning,reason!=Failed,reason!=BackOff,reason!=FailedScheduling -o json";
const std::string kServerTimeQuery = "auth whoami -o jsonpath={.metadata.creationTimestamp}";
const std::string kSuccessLine = "[INFO] K8s node host monitoring agent deployed successfully!\n";

// The API server's clock, years ahead of this machine's: the cut between this
// run's events and older ones is made by the server's clock alone, two
// minutes and more before this, when the apply began.
const std::string kServerTime = "2031-05-04T03:00:00Z";

// Six warnings of this run and two older ones, listed by name as the server
// does: the oldest of this run is left out, the newest comes last, the
// multi-line admission message stays on one line, and the two from before
// the apply are not shown, though by this machine's clock they are to come.
// Then the events of the pods: one of this run, one from before it.
const std::string kWarnings = R"js({"apiVersion":"v1","kind":"List","items":[
{"involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},"reason":"FailedCreate","message":"Error creating: pods \"vdr-node-agent-a\" is forbidden:\nviolates PodSecurity \"baseline:latest\": host namespaces (hostPID=true), hostPath volumes (volume \"hostfs\")","lastTimestamp":"2031-05-04T02:59:06Z"},
{"involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},"reason":"FailedCreate","message":"Error creating: pods \"vdr-node-agent-b\" is forbidden","lastTimestamp":"2031-05-04T02:59:02Z"},
{"involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},"reason":"FailedCreate","message":"an earlier run's: exceeded quota","firstTimestamp":"2031-05-04T02:00:00Z","lastTimestamp":"2031-05-04T02:54:59Z"},
{"involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},"reason":"FailedCreate","message":"Error creating: pods \"vdr-node-agent-c\" is forbidden","lastTimestamp":"2031-05-04T02:59:03Z"},
{"involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},"reason":"FailedCreate","message":"Error creating: pods \"vdr-node-agent-d\" is forbidden","lastTimestamp":"2031-05-04T02:59:01Z"},
{"involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},"reason":"FailedCreate","message":"Error creating: pods \"vdr-node-agent-e\" is forbidden","lastTimestamp":"2031-05-04T02:59:04Z"},
{"involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},"reason":"FailedDaemonPod","message":"an earlier run's failed pod","eventTime":"2031-05-04T02:50:00.000000Z"},
{"involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},"reason":"FailedDaemonPod","message":"Found failed daemon pod on node kwok-worker, will try to kill it","eventTime":"2031-05-04T02:59:05.000001Z"},
{"involvedObject":{"kind":"Pod","name":"vdr-node-agent-4kx9q"},"reason":"Unhealthy","message":"Readiness probe failed: HTTP probe failed with statuscode: 503","lastTimestamp":"2031-05-04T02:59:30Z"},
{"involvedObject":{"kind":"Pod","name":"vdr-node-agent-8bq2z"},"reason":"FailedMount","message":"an earlier run's","lastTimestamp":"2031-05-04T02:40:00Z"}
]})js";

// The agent's pods: one running but not ready, two that no node has room for
// and one in a crash loop.
const std::string kPodStates =
    "vdr-node-agent-4kx9q\tkwok-worker\t\totel-collector\t\t\tprocess-logger\t\t\n"
    "vdr-node-agent-8bq2z\t\t{\"message\":\"0/3 nodes are available: 3 Insufficient memory.\",\"reason\":"
    "\"Unschedulable\",\"status\":\"False\",\"type\":\"PodScheduled\"}\n"
    "vdr-node-agent-9fj3k\t\t{\"message\":\"0/3 nodes are available: 3 Insufficient memory.\",\"reason\":"
    "\"Unschedulable\",\"status\":\"False\",\"type\":\"PodScheduled\"}\n"
    "vdr-node-agent-zz7qp\tkwok-evicting\t\totel-collector\t{\"message\":\"back-off 20s restarting failed "
    "container\",\"reason\":\"CrashLoopBackOff\"}\t{\"exitCode\":2,\"reason\":\"Error\",\"message\":\"bad "
    "\\u001b[31mflag\"}\n";

const std::string kWarningLines =
    "Recent DaemonSet warnings (newest last):\n"
    "  FailedCreate: Error creating: pods \"vdr-node-agent-b\" is forbidden\n"
    "  FailedCreate: Error creating: pods \"vdr-node-agent-c\" is forbidden\n"
    "  FailedCreate: Error creating: pods \"vdr-node-agent-e\" is forbidden\n"
    "  FailedDaemonPod: Found failed daemon pod on node kwok-worker, will try to kill it\n"
    "  FailedCreate: Error creating: pods \"vdr-node-agent-a\" is forbidden: violates PodSecurity "
    "\"baseline:latest\": host namespaces (hostPID=true), hostPath volumes (volume \"hostfs\")\n"
    "\n"
    "Why the pods are not ready (pods affected, one example each):\n"
    "  FailedScheduling (2 pods): 0/3 nodes are available: 3 Insufficient memory.\n"
    "  CrashLoopBackOff (1 pod), on kwok-evicting: container otel-collector exited with code 2 (Error): "
    "bad \\x1b[31mflag\n"
    "  Unhealthy (1 pod), on kwok-worker: Readiness probe failed: HTTP probe failed with statuscode: 503\n"
    "\n";

// One run of the binary against a fake cluster of its own.
struct Scenario {
  FakeCluster cluster;
  TempDir tmp;
  ProcessOutcome run;

  explicit Scenario(const std::string& ready) {
    cluster.Set("kubeconfig", "apiVersion: v1\nkind: Config\n");
    cluster.Set("ready", ready);
    cluster.Set("desired", "3\n");
    cluster.Set("progress", "1 1 3\n");
    cluster.Set("events", kWarnings);
    cluster.Set("server-time", kServerTime);
    cluster.Set("pod-states", kPodStates);
  }

  void Deploy() {
    ProcessSpec spec;
    spec.argv = {VELDRA_BINARY,    "--gateway", "10.20.30.40:4318", "--ou", "ou",
                 "--cluster-name", "prod",      "--token",          "t"};
    spec.env = {{"PATH", FakeCluster::SearchPath()},
                {"FAKE_CLUSTER_DIR", cluster.dir()},
                {"KUBECONFIG", cluster.dir() + "/kubeconfig"},
                {"HOME", cluster.dir()},
                {"TMPDIR", tmp.path()},
                {"SUDO_USER", std::nullopt},
                {"SUDO_HOME", std::nullopt}};
    spec.timeout = std::chrono::seconds(400);
    run = RunProcess(spec);
  }

  // What the report prints, up to the last line.
  static std::string Report() {
    return testlib::ExpectedStatusReport(FakeCluster::kDaemonSetListing, FakeCluster::kPodsListing);
  }
};

TEST(RolloutGaveUp, WarningsFollowTheReportOnlyThen) {
  Scenario gave_up("0\n");
  Scenario ready("3\n");
  ready.cluster.Set("progress", "2 2 3\n");
  // The listing hangs: it gets the captured runs' limit of 30 s, and the run
  // goes on as if there were no warnings, to the pods' reasons.
  Scenario hangs("0\n");
  hangs.cluster.Set("events-hang", "");
  hangs.cluster.Set("pod-states", "");

  std::vector<std::thread> runs;
  for (Scenario* scenario : {&gave_up, &ready, &hangs}) runs.emplace_back([scenario] { scenario->Deploy(); });
  for (std::thread& run : runs) run.join();

  const std::string timed_out =
      "Waiting for host monitoring DaemonSet to be ready...\n" + std::string(24, '.') +
      "\nWarning: Host monitoring DaemonSet not fully ready: host monitoring DaemonSet not fully ready after 120s\n";

  EXPECT_EQ(gave_up.run.exit_code, 0) << gave_up.run.err;
  EXPECT_EQ(gave_up.run.err, "");
  EXPECT_TRUE(gave_up.run.out.ends_with("applied successfully\n" + timed_out + Scenario::Report() + kWarningLines +
                                        kSuccessLine))
      << gave_up.run.out;
  const std::vector<std::string> gave_up_calls = gave_up.cluster.Lines("calls");
  ASSERT_GE(gave_up_calls.size(), 4u);
  EXPECT_EQ(gave_up_calls[gave_up_calls.size() - 4], kServerTimeQuery);
  EXPECT_EQ(gave_up_calls[gave_up_calls.size() - 3], kEventsQuery);
  EXPECT_EQ(gave_up_calls.back(), FakeCluster::kCollectorStartsQuery);
  EXPECT_TRUE(std::filesystem::is_empty(gave_up.tmp.path()));

  // A run that ends ready prints what it always did and asks for no events.
  EXPECT_EQ(ready.run.exit_code, 0) << ready.run.err;
  EXPECT_TRUE(
      ready.run.out.ends_with("\nHost monitoring DaemonSet ready: 3/3 pods\n" + Scenario::Report() + kSuccessLine))
      << ready.run.out;
  // A run that ends ready asks nothing more than the report's listings and
  // the delivery check's (whose answer here has no pods).
  const std::vector<std::string> ready_calls = ready.cluster.Lines("calls");
  ASSERT_GE(ready_calls.size(), 2u);
  EXPECT_EQ(ready_calls[ready_calls.size() - 2], "get pods -n veldra-collector-agent -l app=vdr-node-agent");
  EXPECT_EQ(ready_calls.back(), FakeCluster::kCollectorStartsQuery);

  EXPECT_EQ(hangs.run.exit_code, 0) << hangs.run.err;
  EXPECT_EQ(hangs.run.err, "");
  EXPECT_TRUE(hangs.run.out.ends_with("applied successfully\n" + timed_out + Scenario::Report() + kSuccessLine))
      << hangs.run.out;
  const std::vector<std::string> calls = hangs.cluster.Lines("calls");
  const std::vector<std::string> times = hangs.cluster.Lines("times");
  ASSERT_GE(calls.size(), 3u);
  ASSERT_EQ(calls[calls.size() - 3], kEventsQuery);
  ASSERT_EQ(times.size(), calls.size());
  // From the events listing to the pod query that follows it.
  const double listing = std::stod(times[times.size() - 2]) - std::stod(times[times.size() - 3]);
  EXPECT_GE(listing, 29.5);
  EXPECT_LT(listing, 40.0);
  EXPECT_TRUE(testlib::ProcessGone(std::stoi(hangs.cluster.Read("events-pid"))));
  EXPECT_TRUE(std::filesystem::is_empty(hangs.tmp.path()));
}

}  // namespace
