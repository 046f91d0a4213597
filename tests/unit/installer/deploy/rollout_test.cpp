// The rollout wait and the status report against the fake kubectl, with the
// pause between polls cut to a millisecond.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "installer/deploy/delivery_check.h"
#include "installer/deploy/k8s_host_installer.h"
#include "installer/process/interrupt_guard.h"
#include "installer/process/pause.h"
#include "testlib/fake_cluster.h"
#include "testlib/files.h"
#include "testlib/recording_kubectl.h"
#include "testlib/run_process.h"
#include "testlib/scoped_env.h"

namespace {

using testlib::FakeCluster;
using testlib::ScopedEnv;

// The wait's two minutes of pauses pass in a few milliseconds; Ctrl-C still
// cuts one short.
bool shortPause(std::chrono::milliseconds /*asked*/) {
  return installer::PauseUnlessInterrupted(std::chrono::milliseconds(1));
}
const std::string kWaiting = "Waiting for host monitoring DaemonSet to be ready...\n";
const std::string kTimedOut = kWaiting + std::string(24, '.') + "\n";
// What the report says in place of the warnings when the fake cluster gives
// no time: its kubectl knows no "auth whoami" and its user may not create
// ConfigMaps.
const std::string kEventsLeftOut =
    "Recent DaemonSet warnings (newest last):\n"
    "  the warning events were left out: the API server's time, which tells this run's from older ones, could not "
    "be had (kubectl auth whoami: error: unknown command \"whoami\" for \"kubectl auth\"; a dry run of a "
    "ConfigMap's create: Error from server (Forbidden): configmaps is forbidden: User \"dev\" cannot create "
    "resource \"configmaps\" in API group \"\" in the namespace \"veldra-collector-agent\"); kubectl 1.28 or later "
    "reads it on a cluster of 1.28 or later, and any kubectl for a user who may create ConfigMaps in "
    "veldra-collector-agent\n"
    "\n";
const std::string kTimeOutError = "host monitoring DaemonSet not fully ready after 120s";

const std::string kPollQuery =
    "get daemonset vdr-node-agent -n veldra-collector-agent -o jsonpath={.status.numberReady},"
    "{.status.desiredNumberScheduled},{.metadata.generation},{.status.observedGeneration},"
    "{.status.updatedNumberScheduled}";

struct WaitCase {
  const char* name;
  const char* ready;  // scenario files; nullptr leaves the file out
  const char* desired;
  const char* progress;
  std::string out;
  bool timed_out;
  size_t polls;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitForDaemonSet : public testing::TestWithParam<WaitCase> {
 protected:
  void SetUp() override {
    env_.Set("PATH", FakeCluster::SearchPath());
    env_.Set("FAKE_CLUSTER_DIR", cluster_.dir());
  }

  FakeCluster cluster_;
  ScopedEnv env_;
  installer::Config config_;
  installer::K8sHostInstaller installer_{config_, installer::Kubectl(), shortPause};
};

// Each poll is one kubectl run that reads every count it judges at once; a
// count that is not a plain decimal number is a failed poll, never shown.
TEST_P(WaitForDaemonSet, PollsAsTheClusterAnswers) {
  const WaitCase& c = GetParam();
  if (c.ready) cluster_.Set("ready", c.ready);
  if (c.desired) cluster_.Set("desired", c.desired);
  if (c.progress) cluster_.Set("progress", c.progress);

  testing::internal::CaptureStdout();
  const support::Status result = installer_.waitForDaemonSet();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, c.out);
  if (c.timed_out) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->message(), kTimeOutError);
  } else {
    EXPECT_FALSE(result) << result->message();
  }
  EXPECT_EQ(cluster_.Lines("calls"), std::vector<std::string>(c.polls, kPollQuery));
}

const std::string kReady3 = kWaiting + "\nHost monitoring DaemonSet ready: 3/3 pods\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForDaemonSet,
    testing::Values(WaitCase{"ready_at_first_poll", "3\n", "3\n", "2 2 3\n", kReady3, false, 1},
                    WaitCase{"ready_after_two_dots", "!fail\n2\n3\n", "3\n", "1 1 3\n",
                             kWaiting + "..\nHost monitoring DaemonSet ready: 3/3 pods\n", false, 3},
                    // Right after a re-apply the old pods are ready but not yet replaced.
                    WaitCase{"old_pods_until_update_observed", "3\n", "3\n", "4 3 3\n4 4 1\n4 4 3\n",
                             kWaiting + "..\nHost monitoring DaemonSet ready: 3/3 pods\n", false, 3},
                    WaitCase{"answer_ends_in_a_line_break", "3\n", "3\n", "1 1 3\\n\n", kReady3, false, 1},
                    WaitCase{"zero_is_never_ready", "0\n", "0\n", "1 1 0\n", kTimedOut, true, 24},
                    WaitCase{"fewer_ready_than_desired", "2\n", "3\n", "1 1 3\n", kTimedOut, true, 24},
                    WaitCase{"leading_zero", "03\n", "03\n", "1 1 03\n", kTimedOut, true, 24},
                    WaitCase{"blank_inside_the_answer", "3\n", " 3\n", "1 1 3\n", kTimedOut, true, 24},
                    WaitCase{"beyond_32_bits", "4294967299\n", "4294967299\n", "1 1 4294967299\n", kTimedOut, true, 24},
                    // A proxy's text with a clipboard write in it: never on the terminal.
                    WaitCase{"control_sequence", "\\033]52;c;aGk=\\a\n", "\\033]52;c;aGk=\\a\n",
                             "1 1 \\033]52;c;aGk=\\a\n", kTimedOut, true, 24},
                    WaitCase{"no_daemonset", nullptr, nullptr, nullptr, kTimedOut, true, 24},
                    WaitCase{"query_fails", "3\n", "!fail\n", "1 1 3\n", kTimedOut, true, 24},
                    WaitCase{"progress_field_missing", "3\n", "3\n", "1 1\n", kTimedOut, true, 24},
                    WaitCase{"progress_not_numbers", "3\n", "3\n", "x 1 3\n", kTimedOut, true, 24}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// The fields the server leaves out while zero read as zero; the counts it
// always writes may not be missing, and nothing but five fields will do.
TEST(ParseRolloutStatus, ReadsFiveCountsOrNothing) {
  using installer::ParseRolloutStatus;
  const auto fields = [](std::string_view answer) {
    const std::optional<installer::RolloutStatus> s = ParseRolloutStatus(answer);
    return s ? std::vector<uint64_t>{s->ready, s->desired, s->generation, s->observed_generation, s->updated}
             : std::vector<uint64_t>{};
  };
  EXPECT_EQ(fields("3,4,2,1,0"), (std::vector<uint64_t>{3, 4, 2, 1, 0}));
  EXPECT_EQ(fields("0,0,1,,"), (std::vector<uint64_t>{0, 0, 1, 0, 0}));
  EXPECT_EQ(fields("2147483647,0,1,1,1\n"), (std::vector<uint64_t>{2147483647, 0, 1, 1, 1}));
  for (const char* refused : {"", ",3,1,1,3", "3,,1,1,3", "3,3,,1,3", "3,3,1,1", "3,3,1,1,3,", "3,3,1,1,3,4",
                              "+3,3,1,1,3", "-0,3,1,1,3", "3 ,3,1,1,3", "2147483648,3,1,1,3", "3,3,1,1,0x3"}) {
    EXPECT_EQ(ParseRolloutStatus(refused), std::nullopt) << refused;
  }
}

// Ctrl-C during the pause between two polls ends the wait at once, also when
// the signal's handler runs on another thread than the wait.
TEST(WaitForDaemonSetInterrupted, EndsThePauseAtOnce) {
  FakeCluster cluster;
  ScopedEnv env;
  env.Set("PATH", FakeCluster::SearchPath());
  env.Set("FAKE_CLUSTER_DIR", cluster.dir());
  cluster.Set("ready", "0\n");
  cluster.Set("desired", "3\n");
  cluster.Set("progress", "1 1 3\n");
  installer::Config config;
  installer::K8sHostInstaller installer(config);

  support::Status result;
  std::chrono::steady_clock::time_point pressed, returned;
  {
    installer::InterruptGuard guard;
    std::thread operator_presses_ctrl_c([&] {
      // Once the first poll's last query has started, and well into the 5 s pause.
      while (cluster.Lines("calls").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      pressed = std::chrono::steady_clock::now();
      raise(SIGINT);
    });
    testing::internal::CaptureStdout();
    result = installer.waitForDaemonSet();
    returned = std::chrono::steady_clock::now();
    testing::internal::GetCapturedStdout();
    operator_presses_ctrl_c.join();
  }
  { installer::InterruptGuard forget; }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "interrupted by signal");
  EXPECT_LT(returned - pressed, std::chrono::milliseconds(2500));
  EXPECT_EQ(cluster.Lines("calls").size(), 1u);
}

// A rollout that never gets ready is a warning; the report follows and the
// deployment still succeeds.
TEST(Deploy, WarnsAndReportsWhenTheRolloutTimesOut) {
  FakeCluster cluster;
  testlib::TempDir tmp;
  ScopedEnv env;
  env.Set("PATH", FakeCluster::SearchPath());
  env.Set("FAKE_CLUSTER_DIR", cluster.dir());
  env.Set("TMPDIR", tmp.path());
  installer::Config config;
  config.GatewayIP = "10.0.0.1";
  config.OU = "ou";
  config.ClusterName = "prod";
  config.GatewayToken = "t";
  installer::K8sHostInstaller installer(config, installer::Kubectl(), shortPause);

  testing::internal::CaptureStdout();
  const support::Status result = installer.Deploy();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(result) << result->message();
  EXPECT_TRUE(out.ends_with("Host monitoring manifests applied successfully\n" + kTimedOut +
                            "Warning: Host monitoring DaemonSet not fully ready: " + kTimeOutError + "\n" +
                            testlib::ExpectedStatusReport(FakeCluster::kDaemonSetListing, FakeCluster::kPodsListing) +
                            kEventsLeftOut))
      << out;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

const std::string kEventsQuery =
    "get events -n veldra-collector-agent --field-selector "
    "type=Warning,reason!=Failed,reason!=BackOff,reason!=FailedScheduling -o json";
const std::string kServerTimeQuery = "auth whoami -o jsonpath={.metadata.creationTimestamp}";
const std::string kDryRunTimeQuery =
    "create configmap vdr-node-agent-clock -n veldra-collector-agent --dry-run=server -o "
    "jsonpath={.metadata.creationTimestamp}";
const std::string kPodStatesQuery = "get pods -n veldra-collector-agent -l app=vdr-node-agent -o jsonpath=";
// The delivery check's first query, after every report; with no pods in its
// answer it asks nothing more.
const std::string kCollectorStartsQuery = kPodStatesQuery + std::string(installer::kCollectorStartsJsonPath);

// A deployment whose rollout never gets ready: ready, desired and progress
// answer, but no pod is. The API server's clock says noon on 2026-12-16,
// whatever this machine's says; the fixtures' events are timed by it.
class RolloutGaveUp : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PATH", FakeCluster::SearchPath());
    env_.Set("FAKE_CLUSTER_DIR", cluster_.dir());
    env_.Set("TMPDIR", tmp_.path());
    cluster_.Set("ready", "0\n");
    cluster_.Set("desired", "3\n");
    cluster_.Set("progress", "1 1 3\n");
    cluster_.Set("server-time", "2026-12-16T12:00:00Z");
    config_.GatewayIP = "10.0.0.1";
    config_.OU = "ou";
    config_.ClusterName = "prod";
    config_.GatewayToken = "t";
  }

  // What a deployment prints from the end of the wait on.
  static std::string waitAndReport() {
    return kTimedOut + "Warning: Host monitoring DaemonSet not fully ready: " + kTimeOutError + "\n" +
           testlib::ExpectedStatusReport(FakeCluster::kDaemonSetListing, FakeCluster::kPodsListing);
  }

  FakeCluster cluster_;
  testlib::TempDir tmp_;
  ScopedEnv env_;
  installer::Config config_;
  installer::K8sHostInstaller installer_{config_, installer::Kubectl(), shortPause};
};

struct AfterReportCase {
  const char* name;
  const char* events;      // the events query's answer; nullptr: an empty list
  const char* pod_states;  // the pod query's answer; nullptr: no pods
  const char* scenario;    // a further scenario file, or nullptr
  std::string after_report;
  std::vector<std::string> calls;  // the calls after the report's listings
};

void PrintTo(const AfterReportCase& c, std::ostream* os) { *os << c.name; }

class WarningsAfterTheReport : public RolloutGaveUp, public testing::WithParamInterface<AfterReportCase> {};

// After a wait that gave up, the report is followed by the DaemonSet's
// warnings since the apply, by the server's clock, and by why the pods are
// not ready, when the cluster has any; otherwise, or when a listing fails,
// the output is what it was without them.
TEST_P(WarningsAfterTheReport, FollowTheReportWhenTheClusterHasAny) {
  const AfterReportCase& c = GetParam();
  if (c.events) cluster_.Set("events", c.events);
  if (c.pod_states) cluster_.Set("pod-states", c.pod_states);
  if (c.scenario) cluster_.Set(c.scenario, "");
  if (c.scenario && std::string(c.scenario) == "server-time") std::filesystem::remove(cluster_.dir() + "/server-time");

  testing::internal::CaptureStdout();
  const support::Status result = installer_.Deploy();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(result) << result->message();
  EXPECT_TRUE(out.ends_with("applied successfully\n" + waitAndReport() + c.after_report)) << out;
  std::vector<std::string> calls = cluster_.Lines("calls");
  const auto report = std::find(calls.begin(), calls.end(), "get pods -n veldra-collector-agent -l app=vdr-node-agent");
  ASSERT_NE(report, calls.end());
  calls.erase(calls.begin(), report + 1);
  for (std::string& call : calls) {
    if (call.starts_with(kPodStatesQuery) && call != kCollectorStartsQuery) call = kPodStatesQuery;
  }
  EXPECT_EQ(calls, c.calls);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// The same refusal from this run and from one an hour ago, since mended.
const char* const kRefusals = R"js({"kind":"List","items":[
{"reason":"FailedCreate","type":"Warning","involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},
 "message":"Error creating: pods \"vdr-node-agent-7x2lq\" is forbidden:\nviolates PodSecurity \"baseline:latest\": host namespaces (hostPID=true)",
 "firstTimestamp":"2026-12-16T10:58:00Z","lastTimestamp":"2026-12-16T12:00:00Z"},
{"reason":"FailedCreate","type":"Warning","involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},
 "message":"Error creating: pods \"vdr-node-agent-old\" is forbidden: exceeded quota: compute, requested: cpu=220m",
 "lastTimestamp":"2026-12-16T11:00:00Z"},
{"reason":"FailedMount","type":"Warning","involvedObject":{"kind":"Pod","name":"vdr-node-agent-4kx9q"},
 "message":"MountVolume.SetUp failed for volume \"hostfs\" : hostPath type check failed: / is not a directory",
 "eventTime":"2026-12-16T12:00:00.000001Z"},
{"reason":"FailedMount","type":"Warning","involvedObject":{"kind":"Pod","name":"vdr-node-agent-4kx9q"},
 "message":"an hour old","lastTimestamp":"2026-12-16T11:00:00Z"}]})js";

const std::string kRefusalLines =
    "Recent DaemonSet warnings (newest last):\n"
    "  FailedCreate: Error creating: pods \"vdr-node-agent-7x2lq\" is forbidden: "
    "violates PodSecurity \"baseline:latest\": host namespaces (hostPID=true)\n"
    "\n";

const char* const kPodStates =
    "vdr-node-agent-4kx9q\tkwok-worker\t\totel-collector\t{\"reason\":\"ContainerCreating\"}\t\n"
    "vdr-node-agent-8bq2z\tkwok-evicting\t\totel-collector\t{\"message\":\"Back-off pulling image "
    "\\\"otel/opentelemetry-collector-contrib:0.113.0\\\"\",\"reason\":\"ImagePullBackOff\"}\t\n";

const std::vector<std::string> kAllCalls = {kServerTimeQuery, kEventsQuery, kPodStatesQuery, kCollectorStartsQuery};

INSTANTIATE_TEST_SUITE_P(
    Cases, WarningsAfterTheReport,
    testing::Values(
        AfterReportCase{"none", nullptr, nullptr, nullptr, "", kAllCalls},
        AfterReportCase{"this_runs_refusal_only", kRefusals, nullptr, nullptr, kRefusalLines, kAllCalls},
        AfterReportCase{"pods_too", kRefusals, kPodStates, nullptr,
                        kRefusalLines +
                            "Why the pods are not ready (pods affected, one example each):\n"
                            "  FailedMount (1 pod), on kwok-worker: MountVolume.SetUp failed for volume \"hostfs\" : "
                            "hostPath type check failed: / is not a directory\n"
                            "  ImagePullBackOff (1 pod), on kwok-evicting: container otel-collector: Back-off pulling "
                            "image \"otel/opentelemetry-collector-contrib:0.113.0\"\n"
                            "\n",
                        kAllCalls},
        // Without the server's time no event can be told to be this run's:
        // one line says so, and the pods' states, which are now's, still say why.
        AfterReportCase{"no_server_time",
                        kRefusals,
                        kPodStates,
                        "server-time",
                        kEventsLeftOut +
                            "Why the pods are not ready (pods affected, one example each):\n"
                            "  ImagePullBackOff (1 pod), on kwok-evicting: container otel-collector: Back-off pulling "
                            "image \"otel/opentelemetry-collector-contrib:0.113.0\"\n"
                            "\n",
                        {kServerTimeQuery, kDryRunTimeQuery, kPodStatesQuery, kCollectorStartsQuery}},
        AfterReportCase{"events_listing_fails", kRefusals, nullptr, "events-fail", "", kAllCalls},
        AfterReportCase{"answer_not_a_list", "Error from server (Forbidden): events is forbidden\n", nullptr, nullptr,
                        "", kAllCalls}),
    [](const testing::TestParamInfo<AfterReportCase>& info) { return std::string(info.param.name); });

// The API server's clock, years ahead of this machine's: the cut between this
// run's events and older ones is made by the server's clock alone, less the
// time since the apply (here, with the pauses cut short, well under a second).
const std::string kServerYearsAhead = "2031-05-04T02:59:00Z";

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
const std::string kStalledPodStates =
    "vdr-node-agent-4kx9q\tkwok-worker\t\totel-collector\t\t\tprocess-logger\t\t\n"
    "vdr-node-agent-8bq2z\t\t{\"message\":\"0/3 nodes are available: 3 Insufficient memory.\",\"reason\":"
    "\"Unschedulable\",\"status\":\"False\",\"type\":\"PodScheduled\"}\n"
    "vdr-node-agent-9fj3k\t\t{\"message\":\"0/3 nodes are available: 3 Insufficient memory.\",\"reason\":"
    "\"Unschedulable\",\"status\":\"False\",\"type\":\"PodScheduled\"}\n"
    "vdr-node-agent-zz7qp\tkwok-evicting\t\totel-collector\t{\"message\":\"back-off 20s restarting failed "
    "container\",\"reason\":\"CrashLoopBackOff\"}\t{\"exitCode\":2,\"reason\":\"Error\",\"message\":\"bad "
    "\\u001b[31mflag\"}\n";

const std::string kWarningAndStallLines =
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

// The whole report after a wait that gave up, on a cluster whose clock is
// years ahead of this machine's: this run's warnings, newest last, the five
// newest only; the pods' reasons, most pods first, escaped for the terminal.
TEST_F(RolloutGaveUp, WarningsAndReasonsByTheServersClock) {
  cluster_.Set("server-time", kServerYearsAhead);
  cluster_.Set("events", kWarnings);
  cluster_.Set("pod-states", kStalledPodStates);

  testing::internal::CaptureStdout();
  const support::Status result = installer_.Deploy();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(result) << result->message();
  EXPECT_TRUE(out.ends_with("applied successfully\n" + waitAndReport() + kWarningAndStallLines)) << out;
  const std::vector<std::string> calls = cluster_.Lines("calls");
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[calls.size() - 4], kServerTimeQuery);
  EXPECT_EQ(calls[calls.size() - 3], kEventsQuery);
  EXPECT_TRUE(calls[calls.size() - 2].starts_with(kPodStatesQuery)) << calls[calls.size() - 2];
  // Then the delivery check's listing, whose answer here has no pods.
  EXPECT_EQ(calls.back(), kCollectorStartsQuery);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// Ctrl-C while the events are listed ends the deployment at once, with no
// heading for lines that will not come, and stops the kubectl child.
TEST_F(RolloutGaveUp, CtrlCDuringTheEventsListingEndsTheRun) {
  cluster_.Set("events-hang", "");

  support::Status result;
  std::string out;
  std::chrono::steady_clock::time_point pressed, returned;
  {
    installer::InterruptGuard guard;
    std::thread operator_presses_ctrl_c([&] {
      // Bounded, so that a listing that never starts fails the test instead of hanging it.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (cluster_.Read("events-pid").empty() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pressed = std::chrono::steady_clock::now();
      raise(SIGINT);
    });
    testing::internal::CaptureStdout();
    result = installer_.Deploy();
    returned = std::chrono::steady_clock::now();
    out = testing::internal::GetCapturedStdout();
    operator_presses_ctrl_c.join();
  }
  { installer::InterruptGuard forget; }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "interrupted by signal");
  EXPECT_TRUE(out.ends_with(waitAndReport())) << out;
  EXPECT_LT(returned - pressed, std::chrono::milliseconds(2500));
  ASSERT_NE(cluster_.Read("events-pid"), "") << "the events were never listed";
  EXPECT_TRUE(testlib::ProcessGone(std::stoi(cluster_.Read("events-pid"))));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// Ctrl-C while kubectl names the cluster ends the deployment there: no
// fallback name is announced for a run that is over.
TEST(Deploy, SaysNothingMoreWhenInterruptedWhileDetectingTheClusterName) {
  FakeCluster cluster;
  ScopedEnv env;
  env.Set("PATH", FakeCluster::SearchPath());
  env.Set("FAKE_CLUSTER_DIR", cluster.dir());
  cluster.Set("context-hang", "");
  installer::Config config;
  config.GatewayIP = "10.0.0.1";
  config.OU = "ou";
  config.GatewayToken = "t";
  installer::K8sHostInstaller installer(config, installer::Kubectl(), shortPause);

  support::Status result;
  std::string out;
  {
    installer::InterruptGuard guard;
    std::thread operator_presses_ctrl_c([&] {
      while (cluster.Lines("calls").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      raise(SIGINT);
    });
    testing::internal::CaptureStdout();
    result = installer.Deploy();
    out = testing::internal::GetCapturedStdout();
    operator_presses_ctrl_c.join();
  }
  { installer::InterruptGuard forget; }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "interrupted by signal");
  EXPECT_EQ(out, "");
  EXPECT_EQ(cluster.Lines("calls"), std::vector<std::string>{"config current-context"});
}

// The installer runs kubectl through the Kubectl it was given and pauses by
// the pause it was given: no process starts, and the wait is its 24 polls
// with a pause of the real 5 s after each, two minutes that pass at once.
TEST(WaitForDaemonSetInProcess, PollsThroughTheGivenRunnerAndPause) {
  std::vector<std::vector<std::string>> runs;
  const installer::Kubectl::Runner never_ready = [&runs](const installer::Command& command) {
    runs.push_back(command.args);
    return support::Result<installer::CommandResult>(installer::CommandResult{"0", "", std::nullopt});
  };
  std::vector<std::chrono::milliseconds> pauses;
  installer::Config config;
  installer::K8sHostInstaller installer(config, installer::Kubectl(never_ready, never_ready),
                                        [&pauses](std::chrono::milliseconds asked) {
                                          pauses.push_back(asked);
                                          return true;
                                        });
  ScopedEnv env;
  env.Set("PATH", "/nowhere");

  testing::internal::CaptureStdout();
  const support::Status result = installer.waitForDaemonSet();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kTimedOut);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), kTimeOutError);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(24, installer::kRolloutPollPause));
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().front(), "get");
}

TEST(ShowStatus, PrintsItsOwnLinesWithoutKubectl) {
  testlib::TempDir empty;
  ScopedEnv env;
  env.Set("PATH", empty.path());
  installer::Config config;
  installer::K8sHostInstaller installer(config);

  testing::internal::CaptureStdout();
  installer.showStatus();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), testlib::ExpectedStatusReport("", ""));
}

}  // namespace
