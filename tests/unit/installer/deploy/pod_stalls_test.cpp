// Why the agent's pods are not ready: from kubectl's lines of their states
// (kPodStatesJsonPath) and the events about them to the report's lines, one a
// reason. The states are those of real pods, in the shapes of the core API
// (ContainerStateWaiting, ContainerStateTerminated, PodCondition), with the
// messages that the kubelet and the scheduler write.
#include "installer/deploy/pod_stalls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using installer::WarningEvent;

const std::string kUnschedulable =
    R"({"lastProbeTime":null,"lastTransitionTime":"2026-12-16T11:58:02Z","message":"0/3 nodes are available: 1 )"
    R"(Insufficient cpu, 2 node(s) didn't match Pod's node affinity/selector. preemption: 0/3 nodes are available: )"
    R"(1 No preemption victims found for incoming pod, 2 Preemption is not helpful for scheduling.",)"
    R"("reason":"Unschedulable","status":"False","type":"PodScheduled"})";
const std::string kPullFailed =
    R"({"message":"failed to pull and unpack image \"docker.io/otel/opentelemetry-collector-contrib:0.113.0\": )"
    R"(failed to resolve reference: dial tcp: lookup registry-1.docker.io on 10.96.0.10:53: no such host",)"
    R"("reason":"ErrImagePull"})";
const std::string kPullBackOff =
    R"({"message":"Back-off pulling image \"busybox:latest\"","reason":"ImagePullBackOff"})";
const std::string kCrashBackOff =
    R"({"message":"back-off 40s restarting failed container=otel-collector )"
    R"js(pod=vdr-node-agent-b_veldra-collector-agent(0d5a1c1e-6f0c-4a43-9e36-0f1b2a3c4d5e)","reason":"CrashLoopBackOff"})js";
const std::string kCrashed =
    R"({"containerID":"containerd://4f2b","exitCode":1,"finishedAt":"2026-12-16T11:58:40Z",)"
    R"("message":"Error: invalid configuration:\n  exporters::otlphttp: endpoint must be a valid URL","reason":"Error",)"
    R"("startedAt":"2026-12-16T11:58:39Z"})";
const std::string kCreating = R"({"reason":"ContainerCreating"})";

// As kubectl printed it for kPodStatesJsonPath (the local control plane, two
// pods of the agent's label, one's states written as a kubelet writes them).
const std::string kRecorded =
    "vdr-node-agent-big\t\t{\"lastProbeTime\":null,\"lastTransitionTime\":\"2026-12-16T23:09:22Z\",\"mes"
    "sage\":\"0/3 nodes are available: 1 Insufficient memory, 1 node(s) had untolerated taint {no"
    "de-role.kubernetes.io/control-plane: }, 1 node(s) had untolerated taint {veldra.test/evict"
    ": true}. preemption: 0/3 nodes are available: 1 No preemption victims found for incoming p"
    "od, 2 Preemption is not helpful for scheduling.\",\"reason\":\"Unschedulable\",\"status\":\"False\""
    ",\"type\":\"PodScheduled\"}\n"
    "vdr-node-agent-pull\tno-such-node\t\totel-collector\t{\"message\":\"back-off 40s\\nrestarting\",\"re"
    "ason\":\"CrashLoopBackOff\"}\t{\"exitCode\":1,\"finishedAt\":null,\"message\":\"bad\\tconfig\\u001b[31m"
    "\",\"reason\":\"Error\",\"startedAt\":null}\tprocess-logger\t{\"message\":\"Back-off pulling image \\\"y"
    "\\\"\",\"reason\":\"ImagePullBackOff\"}\t\n";

// One pod's line as kubectl prints it: name, node, the unschedulable
// condition, then name, waiting and last termination for each container.
std::string pod(const std::string& name, const std::string& node, const std::string& unschedulable,
                const std::vector<std::vector<std::string>>& containers = {}) {
  std::string line = name + "\t" + node + "\t" + unschedulable;
  for (const std::vector<std::string>& container : containers) {
    for (const std::string& field : container) line += "\t" + field;
  }
  return line + "\n";
}

// The agent's three containers, each in the given waiting state.
std::vector<std::vector<std::string>> containers(const std::string& collector, const std::string& logger = "",
                                                 const std::string& responder = "", const std::string& crashed = "") {
  return {
      {"otel-collector", collector, crashed}, {"process-logger", logger, ""}, {"identity-responder", responder, ""}};
}

WarningEvent podEvent(const std::string& pod, const std::string& reason, const std::string& message,
                      const std::string& seen) {
  return {"Pod", pod, reason, message, seen};
}

struct StallCase {
  const char* name;
  std::string states;
  std::vector<WarningEvent> events;
  std::vector<std::string> lines;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallLines : public testing::TestWithParam<StallCase> {};

TEST_P(StallLines, GroupByReasonWithOneExampleEach) {
  const support::Result<std::vector<installer::PodState>> pods = installer::ParsePodStates(GetParam().states);
  ASSERT_TRUE(pods) << pods.error().message();
  EXPECT_EQ(installer::StallReasonLines(pods.value(), GetParam().events), GetParam().lines);
}

const std::string kMount =
    R"(MountVolume.SetUp failed for volume "config" : configmap "vdr-node-agent-config" not found)";
const std::string kProbe = R"(Readiness probe failed: Get "http://10.244.0.7:13133/": dial tcp 10.244.0.7:13133: )"
                           R"(connect: connection refused)";

const std::string kThousandPulling = [] {
  std::string states;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "vdr-node-agent-" + std::to_string(10000 + i);
    const std::string node = "kwok-node-" + std::to_string(10000 + i);
    states +=
        i % 4 == 3 ? pod(name, "", kUnschedulable) : pod(name, node, "", containers("", kPullBackOff, kPullBackOff));
  }
  return states;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, StallLines,
    testing::Values(
        StallCase{"none", "", {}, {}},
        // Pods on their way, or running, hold nothing back.
        StallCase{"starting_and_running",
                  pod("vdr-node-agent-a", "kwok-worker", "", containers(kCreating, kCreating, kCreating)) +
                      pod("vdr-node-agent-b", "kwok-evicting", "", containers("", "", "")),
                  {},
                  {}},
        StallCase{"no_node_has_room",
                  pod("vdr-node-agent-a", "", kUnschedulable),
                  {},
                  {"FailedScheduling (1 pod): 0/3 nodes are available: 1 Insufficient cpu, 2 node(s) didn't match "
                   "Pod's node affinity/selector. preemption: 0/3 nodes are available: 1 No preemption victims "
                   "found for incoming pod, 2 Preemption is not helpful for scheduling."}},
        // A pod counts once for a reason, however many of its containers
        // show it; the example is the first pod's, on its node.
        StallCase{"image_pulls",
                  pod("vdr-node-agent-a", "kwok-worker", "", containers(kPullFailed, kPullBackOff, kPullBackOff)) +
                      pod("vdr-node-agent-b", "kwok-control-plane", "", containers(kPullFailed)),
                  {},
                  {"ErrImagePull (2 pods), on kwok-worker: container otel-collector: failed to pull and unpack image "
                   "\"docker.io/otel/opentelemetry-collector-contrib:0.113.0\": failed to resolve reference: dial "
                   "tcp: lookup registry-1.docker.io on 10.96.0.10:53: no such host",
                   "ImagePullBackOff (1 pod), on kwok-worker: container process-logger: Back-off pulling image "
                   "\"busybox:latest\""}},
        // A crash loop's example is how the last run ended, on one line.
        StallCase{"crash_loop",
                  pod("vdr-node-agent-b", "kwok-worker", "", containers(kCrashBackOff, "", "", kCrashed)),
                  {},
                  {"CrashLoopBackOff (1 pod), on kwok-worker: container otel-collector exited with code 1 (Error): "
                   "Error: invalid configuration: exporters::otlphttp: endpoint must be a valid URL"}},
        // Between two runs of a crash loop the kubelet writes the container
        // as ended before it writes the back-off: the end is the reason then,
        // with how it ended; a pod in each phase counts under its own reason.
        StallCase{"crash_loop_between_restarts",
                  pod("vdr-node-agent-a", "kwok-worker", "", containers(kCrashed, "", "", kCrashed)) +
                      pod("vdr-node-agent-b", "kwok-evicting", "", containers(kCrashBackOff, "", "", kCrashed)) +
                      pod("vdr-node-agent-c", "kwok-control-plane", "",
                          containers(R"({"exitCode":0,"reason":"Completed"})")) +
                      pod("vdr-node-agent-d", "kwok-node-1", "", containers(R"({"exitCode":137})")),
                  {},
                  {"Completed (1 pod), on kwok-control-plane: container otel-collector exited with code 0 (Completed)",
                   "CrashLoopBackOff (1 pod), on kwok-evicting: container otel-collector exited with code 1 (Error): "
                   "Error: invalid configuration: exporters::otlphttp: endpoint must be a valid URL",
                   "Error (1 pod), on kwok-worker: container otel-collector exited with code 1 (Error): Error: "
                   "invalid configuration: exporters::otlphttp: endpoint must be a valid URL",
                   "Terminated (1 pod), on kwok-node-1: container otel-collector exited with code 137"}},
        // The kubelet warns of DNS settings other than the pod asks for with
        // every pod of such a node, ready or not: they hold none back.
        StallCase{"dns_warnings_are_no_reason",
                  pod("vdr-node-agent-a", "real-node", "", containers(kPullBackOff)) +
                      pod("vdr-node-agent-b", "kwok-worker", "", containers("", "", "")),
                  {podEvent("vdr-node-agent-a", "MissingClusterDNS",
                            "pod: \"vdr-node-agent-a_veldra-collector-agent(83df8702)\". kubelet does not have "
                            "ClusterDNS IP configured and cannot create Pod using \"ClusterFirst\" policy. Falling "
                            "back to \"Default\" policy.",
                            "2026-12-16T11:58:10.000000000"),
                   podEvent("vdr-node-agent-b", "DNSConfigForming",
                            "Nameserver limits were exceeded, some nameservers have been omitted, the applied "
                            "nameserver line is: 10.0.0.1 10.0.0.2 10.0.0.3",
                            "2026-12-16T11:58:20.000000000")},
                  {"ImagePullBackOff (1 pod), on real-node: container otel-collector: Back-off pulling image "
                   "\"busybox:latest\""}},
        // Mounts and probes are told only by events: the newest is the
        // example; events about pods that are gone do not count.
        StallCase{"events_of_the_pods",
                  pod("vdr-node-agent-a", "kwok-worker", "", containers(kCreating, kCreating, kCreating)) +
                      pod("vdr-node-agent-b", "kwok-evicting", "", containers("", "", "")) +
                      pod("vdr-node-agent-c", "kwok-control-plane", "", containers(kCreating, kCreating, kCreating)),
                  {podEvent("vdr-node-agent-a", "FailedMount", kMount, "2026-12-16T11:58:10.000000000"),
                   podEvent("vdr-node-agent-c", "FailedMount", kMount + " (newest)", "2026-12-16T11:59:10.000000000"),
                   podEvent("vdr-node-agent-a", "FailedMount", kMount, "2026-12-16T11:58:50.000000000"),
                   podEvent("vdr-node-agent-b", "Unhealthy", kProbe, "2026-12-16T11:58:30.000000000"),
                   podEvent("vdr-node-agent-gone", "Unhealthy", kProbe, "2026-12-16T11:59:30.000000000"),
                   podEvent("vdr-node-agent-gone", "Evicted", "gone", "2026-12-16T11:59:30.000000000"),
                   {"DaemonSet", "vdr-node-agent", "FailedCreate", "not a pod's", "2026-12-16T11:59:40.000000000"}},
                  {"FailedMount (2 pods), on kwok-control-plane: " + kMount + " (newest)",
                   "Unhealthy (1 pod), on kwok-evicting: " + kProbe}},
        // kubectl's own answer from the local control plane: a pod too big
        // for any node, and one whose states were written as a kubelet's.
        StallCase{"recorded_from_kubectl",
                  kRecorded,
                  {},
                  {"CrashLoopBackOff (1 pod), on no-such-node: container otel-collector exited with code 1 (Error): "
                   "bad config\\x1b[31m",
                   "FailedScheduling (1 pod): 0/3 nodes are available: 1 Insufficient memory, 1 node(s) had "
                   "untolerated taint {node-role.kubernetes.io/control-plane: }, 1 node(s) had untolerated taint "
                   "{veldra.test/evict: true}. preemption: 0/3 nodes are available: 1 No preemption victims found "
                   "for incoming pod, 2 Preemption is not helpful for scheduling.",
                   "ImagePullBackOff (1 pod), on no-such-node: container process-logger: Back-off pulling image "
                   "\"y\""}},
        // A thousand stalled pods: a line a reason, with the exact counts.
        StallCase{"a_thousand_pods",
                  kThousandPulling,
                  {},
                  {"ImagePullBackOff (750 pods), on kwok-node-10000: container process-logger: Back-off pulling "
                   "image \"busybox:latest\"",
                   "FailedScheduling (250 pods): 0/3 nodes are available: 1 Insufficient cpu, 2 node(s) didn't "
                   "match Pod's node affinity/selector. preemption: 0/3 nodes are available: 1 No preemption "
                   "victims found for incoming pod, 2 Preemption is not helpful for scheduling."}},
        // What the terminal would take for control sequences is escaped; a
        // long message is cut.
        StallCase{
            "escaped_and_cut",
            pod("vdr-node-agent-a", "kwok-worker", "",
                {{"otel-collector",
                  R"({"reason":"Create\u001b[2JContainerError","message":")" + std::string(500, 'x') + R"("})", ""}}),
            {},
            {"Create\\x1b[2JContainerError (1 pod), on kwok-worker: container otel-collector: " +
             std::string(400 - 26, 'x') + "..."}}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// More reasons than a screen should hold: the most common ones, and how many
// more there are.
TEST(StallLinesAtMost, TheMostCommonReasons) {
  std::string states;
  for (int reason = 0; reason < 10; ++reason) {
    for (int i = 0; i <= reason; ++i) {
      const std::string waiting = R"({"reason":"Reason)" + std::to_string(reason) + R"("})";
      states +=
          pod("vdr-node-agent-" + std::to_string(reason) + "-" + std::to_string(i), "n", "", {{"c", waiting, ""}});
    }
  }
  const support::Result<std::vector<installer::PodState>> pods = installer::ParsePodStates(states);
  ASSERT_TRUE(pods) << pods.error().message();
  const std::vector<std::string> lines = installer::StallReasonLines(pods.value(), {});
  ASSERT_EQ(lines.size(), installer::kMaxStallReasons + 1);
  EXPECT_EQ(lines.front(), "Reason9 (10 pods), on n: container c");
  EXPECT_EQ(lines[installer::kMaxStallReasons - 1], "Reason2 (3 pods), on n: container c");
  EXPECT_EQ(lines.back(), "(2 more reasons)");
}

// What is not kubectl's answer to the pod query is none: the report then
// leaves the lines out.
TEST(PodStates, RefusesWhatIsNoAnswer) {
  const std::string two_conditions = kUnschedulable + " " + kUnschedulable;
  for (const std::string& text : std::vector<std::string>{
           "No resources found in veldra-collector-agent namespace.\n",
           "vdr-node-agent-a\tkwok-worker\n",
           "\tkwok-worker\t\n",
           "vdr-node-agent-a\tkwok-worker\t\totel-collector\t" + kPullBackOff + "\n",
           "vdr-node-agent-a\tkwok-worker\t{\"reason\":\n",
           "vdr-node-agent-a\tkwok-worker\t[]\n",
           "vdr-node-agent-a\tkwok-worker\t\totel-collector\t\"ErrImagePull\"\t\n",
           "vdr-node-agent-a\tkwok-worker\t" + two_conditions + "\n",
       }) {
    EXPECT_FALSE(installer::ParsePodStates(text)) << text;
  }
}

}  // namespace
