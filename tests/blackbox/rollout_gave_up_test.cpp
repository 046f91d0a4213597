// The built binary after a rollout wait that gave up, against the fake
// kubectl. The binary's wait takes its full two minutes, so the scenarios run
// side by side and the suite pays for it once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    "involvedObject.kind=DaemonSet,involvedObject.name=vdr-node-agent,type=Warning -o json";
const std::string kSuccessLine = "[INFO] K8s node host monitoring agent deployed successfully!\n";

// Six warnings, listed by name as the server does: the oldest is left out,
// the newest comes last, and the multi-line admission message stays on one line.
const std::string kSixWarnings = R"js({"apiVersion":"v1","kind":"List","items":[
{"reason":"FailedCreate","message":"Error creating: pods \"vdr-node-agent-a\" is forbidden:\nviolates PodSecurity \"baseline:latest\": host namespaces (hostPID=true), hostPath volumes (volume \"hostfs\")","lastTimestamp":"2026-12-16T11:50:06Z"},
{"reason":"FailedCreate","message":"Error creating: pods \"vdr-node-agent-b\" is forbidden","lastTimestamp":"2026-12-16T11:50:02Z"},
{"reason":"FailedCreate","message":"Error creating: pods \"vdr-node-agent-c\" is forbidden","lastTimestamp":"2026-12-16T11:50:03Z"},
{"reason":"FailedCreate","message":"Error creating: pods \"vdr-node-agent-d\" is forbidden","lastTimestamp":"2026-12-16T11:50:01Z"},
{"reason":"FailedCreate","message":"Error creating: pods \"vdr-node-agent-e\" is forbidden","lastTimestamp":"2026-12-16T11:50:04Z"},
{"reason":"FailedDaemonPod","message":"Found failed daemon pod on node kwok-worker, will try to kill it","eventTime":"2026-12-16T11:50:05.000001Z"}
]})js";

const std::string kWarningLines =
    "Recent DaemonSet warnings (newest last):\n"
    "  FailedCreate: Error creating: pods \"vdr-node-agent-b\" is forbidden\n"
    "  FailedCreate: Error creating: pods \"vdr-node-agent-c\" is forbidden\n"
    "  FailedCreate: Error creating: pods \"vdr-node-agent-e\" is forbidden\n"
    "  FailedDaemonPod: Found failed daemon pod on node kwok-worker, will try to kill it\n"
    "  FailedCreate: Error creating: pods \"vdr-node-agent-a\" is forbidden: violates PodSecurity "
    "\"baseline:latest\": host namespaces (hostPID=true), hostPath volumes (volume \"hostfs\")\n"
    "\n";

double secondsSinceBoot() {
  std::ifstream uptime("/proc/uptime");
  double seconds = 0;
  uptime >> seconds;
  return seconds;
}

// One run of the binary against a fake cluster of its own.
struct Scenario {
  FakeCluster cluster;
  TempDir tmp;
  ProcessOutcome run;
  double ended = 0;  // seconds since boot, as the fake's "times"

  explicit Scenario(const std::string& ready) {
    cluster.Set("kubeconfig", "apiVersion: v1\nkind: Config\n");
    cluster.Set("ready", ready);
    cluster.Set("desired", "3\n");
    cluster.Set("progress", "1 1 3\n");
    cluster.Set("events", kSixWarnings);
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
    ended = secondsSinceBoot();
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
  // goes on as if there were no warnings.
  Scenario hangs("0\n");
  hangs.cluster.Set("events-hang", "");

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
  EXPECT_EQ(gave_up.cluster.Lines("calls").back(), kEventsQuery);
  EXPECT_TRUE(std::filesystem::is_empty(gave_up.tmp.path()));

  // A run that ends ready prints what it always did and asks for no events.
  EXPECT_EQ(ready.run.exit_code, 0) << ready.run.err;
  EXPECT_TRUE(
      ready.run.out.ends_with("\nHost monitoring DaemonSet ready: 3/3 pods\n" + Scenario::Report() + kSuccessLine))
      << ready.run.out;
  for (const std::string& call : ready.cluster.Lines("calls")) EXPECT_NE(call, kEventsQuery);

  EXPECT_EQ(hangs.run.exit_code, 0) << hangs.run.err;
  EXPECT_EQ(hangs.run.err, "");
  EXPECT_TRUE(hangs.run.out.ends_with("applied successfully\n" + timed_out + Scenario::Report() + kSuccessLine))
      << hangs.run.out;
  const std::vector<std::string> calls = hangs.cluster.Lines("calls");
  const std::vector<std::string> times = hangs.cluster.Lines("times");
  ASSERT_EQ(calls.back(), kEventsQuery);
  ASSERT_EQ(times.size(), calls.size());
  const double listing = hangs.ended - std::stod(times.back());
  EXPECT_GE(listing, 29.5);
  EXPECT_LT(listing, 40.0);
  EXPECT_TRUE(testlib::ProcessGone(std::stoi(hangs.cluster.Read("events-pid"))));
  EXPECT_TRUE(std::filesystem::is_empty(hangs.tmp.path()));
}

}  // namespace
