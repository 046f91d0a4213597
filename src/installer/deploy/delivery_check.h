#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "installer/deploy/kubectl.h"
#include "installer/deploy/rollout.h"
#include "installer/process/pause.h"

namespace installer {

// What kubectl prints of each of the agent's pods for the delivery check: one
// line a pod, its fields split by tabs: the name, the node, the time its
// deletion began (empty unless it is going), and the time the collector's
// container started running (empty unless it runs).
inline constexpr std::string_view kCollectorStartsJsonPath =
    R"({range .items[*]}{.metadata.name}{"\t"}{.spec.nodeName}{"\t"}{.metadata.deletionTimestamp}{"\t"})"
    R"({range .status.containerStatuses[?(@.name=="vdr-node-agent")]}{.state.running.startedAt}{end})"
    R"({"\n"}{end})";

// What kubectl prints of each node for the sample: its name, then what makes
// its kind (its kubelet, runtime, system, kernel, architecture, zone and
// machine type), split by tabs.
inline constexpr std::string_view kNodeKindsJsonPath =
    R"({range .items[*]}{.metadata.name}{"\t"}{.status.nodeInfo.kubeletVersion}{"\t"})"
    R"({.status.nodeInfo.containerRuntimeVersion}{"\t"}{.status.nodeInfo.osImage}{"\t"})"
    R"({.status.nodeInfo.kernelVersion}{"\t"}{.status.nodeInfo.architecture}{"\t"})"
    R"({.metadata.labels.topology\.kubernetes\.io/zone}{"\t"})"
    R"({.metadata.labels.node\.kubernetes\.io/instance-type}{"\n"}{end})";

// The lines of a collector's log that one look reads, and the bytes at most.
inline constexpr size_t kCollectorLogLines = 200;
inline constexpr size_t kMaxCollectorLogBytes = size_t{256} * 1024;

// At most this many pods are asked, two kubectl runs each.
inline constexpr size_t kMaxPodsChecked = 20;

// How long after its collector started a pod may still be on its way to its
// first export: the first scrape comes a second after the start and fills a
// batch at once (the process scraper alone gives more than the batch's 100
// points), else the batch processor's `timeout` (30 s) sends it; the
// exporter's own `timeout` (30 s) then ends the first request, whatever the
// gateway does; 5 s for the log line to be written and read.
inline constexpr std::chrono::seconds kFirstExportWindow{65};

// The most the check may take, its kubectl runs and pauses together.
inline constexpr std::chrono::seconds kDeliveryCheckLimit{75};
// The pause before a pod still on its way to its first export is asked again.
inline constexpr std::chrono::seconds kDeliveryRecheckPause{5};
// One kubectl run of the check, at most.
inline constexpr std::chrono::seconds kCollectorQueryLimit{10};

// How the check pauses and for how long it may run. A pause counts as its
// whole length whenever it returns, so that a test's pause that returns at
// once lets the time pass as a real one does; only tests change these.
struct DeliveryCheckLimits {
  PollPause pause = PauseUnlessInterrupted;
  std::chrono::milliseconds pause_length = kDeliveryRecheckPause;
  std::chrono::milliseconds time_limit = kDeliveryCheckLimit;
};

// Asks the collectors of the agent's running pods (a sample across the kinds
// of node when there are more than kMaxPodsChecked) whether the gateway takes
// their data, through the API server as `kubectl` reaches it: their own
// metrics for what was sent, their log for what failed and why. Prints the
// line that sums it up and one line a cause, or nothing when the pods cannot
// be listed or there are none. A report only: what it cannot learn it counts
// as not checked, and it returns within `limits.time_limit` and a run's limit.
void printDeliveryCheck(Kubectl& kubectl, const DeliveryCheckLimits& limits = {});

}  // namespace installer
