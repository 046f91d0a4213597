#include "installer/deploy/delivery_check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "installer/deploy/collector_telemetry.h"
#include "installer/deploy/delivery_report.h"
#include "installer/deploy/delivery_sample.h"
#include "installer/deploy/delivery_verdict.h"
#include "installer/deploy/export_failures.h"
#include "installer/process/interrupt_guard.h"
#include "installer/process/pause.h"
#include "installer/process/stdout_health.h"
#include "support/split_fields.h"
#include "support/unicode_space.h"

namespace installer {
namespace {

using std::chrono::steady_clock;

struct AgentPod {
  std::string name;
  std::string node;
  bool going = false;
  std::optional<SystemTime> collector_started;
};

std::optional<std::vector<AgentPod>> parsePods(std::string_view text) {
  std::vector<AgentPod> pods;
  for (std::string_view line : support::SplitFields(text, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = support::SplitFields(line, '\t');
    if (fields.size() != 4 || fields[0].empty()) return std::nullopt;
    AgentPod pod{std::string(fields[0]), std::string(fields[1]), !fields[2].empty(), std::nullopt};
    if (!fields[3].empty()) {
      SystemTime started;
      if (!ParseRfc3339(fields[3], started)) return std::nullopt;
      pod.collector_started = started;
    }
    pods.push_back(std::move(pod));
  }
  return pods;
}

// Each node's kind, the fields after its name; none when the nodes cannot be
// listed (an operator without the right), and the sample is then spread by
// names alone.
std::map<std::string, std::string> nodeKinds(Kubectl& kubectl) {
  std::map<std::string, std::string> kinds;
  const CommandResult listed = kubectl.NodeKinds();
  if (listed.error) return kinds;
  for (std::string_view line : support::SplitFields(listed.output, '\n')) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    kinds.emplace(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
  }
  return kinds;
}

// The clock of the API server, read once and carried on by the monotonic
// clock, so that the collectors' times (their nodes' clocks, kept in step with
// the server's) compare with it; the workstation's own clock when the server
// does not tell.
class ClusterClock {
 public:
  explicit ClusterClock(Kubectl& kubectl, const std::chrono::nanoseconds& skipped) : skipped_(skipped) {
    const CommandResult stamped = kubectl.ServerTime();
    anchor_ = steady_clock::now();
    if (stamped.error || !ParseRfc3339(support::TrimSpace(stamped.output), server_)) {
      server_ = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    }
  }
  SystemTime now() const { return server_ + (steady_clock::now() - anchor_) + skipped_; }

 private:
  SystemTime server_;
  steady_clock::time_point anchor_;
  const std::chrono::nanoseconds& skipped_;  // the pauses' time that did not pass here
};

// What the check learnt of one pod's collector, read after read.
struct PodCheck {
  size_t pod = 0;
  PodDelivery outcome;
  bool pending = false;
};

// One kind of read and what the check knows of the operator's right to it:
// once refused, the others are refused too and not asked.
struct Read {
  const char* what;      // "metrics", "log"
  const char* resource;  // "pods/proxy", "pods/log"
  std::optional<std::string> refused;
};

std::string saidBy(const CommandResult& result) {
  const std::string_view said = support::TrimSpace(result.standard_error);
  if (!said.empty()) return std::string(said);
  return result.error ? result.error->message() : std::string();
}

// The API server's refusal by the operator's rights, as its authorizers word
// it ("... is forbidden: User \"jane\" cannot get resource \"pods/log\" ...";
// a log is read only after its pod, so "pods" too). Other refusals (a
// proxy's "Forbidden" on the way to a pod) are not about rights.
bool refusedByRights(std::string_view said) {
  return said.find(" cannot get resource \"pods") != std::string_view::npos;
}

// Why a read could not be made, for the line of the pods not checked.
std::pair<std::string, std::string> notRead(const Read& read, const CommandResult& result) {
  const std::string said = saidBy(result);
  if (refusedByRights(said)) {
    return {"no right to read the collectors' " + std::string(read.what) + " (get " + read.resource + ")", said};
  }
  if (std::string_view(read.what) == "log") return {"the API server could not reach the pod's node", said};
  return {"the API server could not reach the collector's " + std::string(read.what), said};
}

class Check {
 public:
  Check(Kubectl& kubectl, const DeliveryCheckLimits& limits, std::vector<AgentPod> pods)
      : kubectl_(kubectl),
        limits_(limits),
        pods_(std::move(pods)),
        clock_(kubectl, skipped_),
        started_(steady_clock::now()) {}

  std::optional<std::vector<std::string>> run(const std::vector<size_t>& sample, size_t kinds) {
    std::vector<PodCheck> checks;
    for (size_t index : sample) {
      PodCheck check{index, {PodDelivery::State::kNotChecked, pods_[index].node, {}}, false};
      look(check);
      if (PendingInterrupt() != 0) return std::nullopt;
      checks.push_back(std::move(check));
    }
    // The pods on their way to a first export are asked again until it ends,
    // their window closes or the check's time runs out.
    while (std::any_of(checks.begin(), checks.end(), [](const PodCheck& c) { return c.pending; }) && !outOfTime()) {
      if (!pause()) return std::nullopt;
      for (PodCheck& check : checks) {
        if (!check.pending) continue;
        look(check);
        if (PendingInterrupt() != 0) return std::nullopt;
      }
    }
    std::vector<PodDelivery> outcomes;
    for (PodCheck& check : checks) {
      if (check.pending) {
        check.outcome = {PodDelivery::State::kNotChecked,
                         pods_[check.pod].node,
                         {{"no export had ended when the check's time ran out", {}}}};
      }
      outcomes.push_back(std::move(check.outcome));
    }
    return DeliveryLines(outcomes, pods_.size(), kinds);
  }

 private:
  std::chrono::nanoseconds elapsed() const { return steady_clock::now() - started_ + skipped_; }
  bool outOfTime() const { return elapsed() >= limits_.time_limit; }

  // What is left of the check's time for one run, within the run's own limit.
  std::chrono::seconds runLimit() const {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(limits_.time_limit - elapsed());
    return std::clamp(left, std::chrono::seconds(1), kCollectorQueryLimit);
  }

  // One pause, counted as its whole length; false when an interrupt cut it short.
  bool pause() {
    const auto before = steady_clock::now();
    if (!limits_.pause(limits_.pause_length)) return false;
    const auto took = steady_clock::now() - before;
    if (took < limits_.pause_length) skipped_ += limits_.pause_length - took;
    return true;
  }

  void notChecked(PodCheck& check, std::string cause, std::string message = {}) {
    check.pending = false;
    check.outcome = {PodDelivery::State::kNotChecked, pods_[check.pod].node, {{std::move(cause), std::move(message)}}};
  }

  // Reads one kind of answer of the pod's collector; nullopt when it could
  // not be read, with why in `why`.
  std::optional<std::string> ask(Read& read, const AgentPod& pod, std::pair<std::string, std::string>& why) {
    if (read.refused) {
      why = {"no right to read the collectors' " + std::string(read.what) + " (get " + read.resource + ")",
             *read.refused};
      return std::nullopt;
    }
    const CommandResult result = std::string_view(read.what) == "metrics"
                                     ? kubectl_.CollectorMetrics(pod.name, runLimit())
                                     : kubectl_.CollectorLog(pod.name, runLimit());
    if (!result.error) return result.output;
    why = notRead(read, result);
    if (refusedByRights(why.second)) read.refused = why.second;
    return std::nullopt;
  }

  void look(PodCheck& check) {
    const AgentPod& pod = pods_[check.pod];
    if (pod.node.empty() || !pod.collector_started) return notChecked(check, "its collector is not running");
    if (pod.going) return notChecked(check, "the pod is being deleted");
    // A pod asked before stays on its way to a first export, which the end tells.
    if (outOfTime()) {
      if (check.pending) return;
      return notChecked(check, "the check's time ran out before it was asked");
    }

    CollectorAnswer answer;
    std::pair<std::string, std::string> metrics_why;
    std::pair<std::string, std::string> log_why;
    // The log first: the API server reads it from the node's kubelet, and a
    // node whose kubelet it cannot reach (one whose pods no kubelet runs, a
    // network between them) answers at once, where the pod's own port, which
    // the proxy dials directly, may keep the run waiting to its limit.
    if (const std::optional<std::string> log = ask(log_, pod, log_why)) {
      answer.failures = ParseExportFailures(*log);
    } else if (!log_.refused) {
      return notChecked(check, std::move(log_why.first), std::move(log_why.second));
    }
    if (PendingInterrupt() != 0) return;
    if (const std::optional<std::string> metrics = ask(metrics_, pod, metrics_why)) {
      support::Result<ExportCounts> counts = ParseExportCounts(*metrics);
      if (counts) {
        answer.counts = counts.value();
      } else {
        metrics_why = {"the collector's metrics could not be read", counts.error().message()};
      }
    }

    const SystemTime now = clock_.now();
    DeliveryVerdict verdict = JudgeDelivery(answer, now);
    switch (verdict.state) {
      case Delivery::kDelivering:
        check.pending = false;
        check.outcome = {PodDelivery::State::kDelivering, pod.node, {}};
        return;
      case Delivery::kFailing:
        check.pending = false;
        check.outcome = {PodDelivery::State::kFailing, pod.node, {}};
        for (FailureCause& cause : verdict.causes) {
          check.outcome.causes.push_back({std::move(cause.cause), std::move(cause.message)});
        }
        return;
      case Delivery::kPending:
        if (now < *pod.collector_started + kFirstExportWindow) {
          check.pending = true;
          return;
        }
        check.pending = false;
        check.outcome = {PodDelivery::State::kFailing,
                         pod.node,
                         {{"no export has ended " + std::to_string(kFirstExportWindow.count()) +
                               " s after the collector started (the gateway does not answer)",
                           {}}}};
        return;
      case Delivery::kUnknown:
        // The metrics are what could not be read: the log alone does not say
        // that data arrives.
        if (!answer.counts) return notChecked(check, std::move(metrics_why.first), std::move(metrics_why.second));
        return notChecked(check, std::move(log_why.first), std::move(log_why.second));
    }
  }

  Kubectl& kubectl_;
  const DeliveryCheckLimits& limits_;
  std::vector<AgentPod> pods_;
  std::chrono::nanoseconds skipped_{0};
  ClusterClock clock_;
  steady_clock::time_point started_;
  Read metrics_{"metrics", "pods/proxy", std::nullopt};
  Read log_{"log", "pods/log", std::nullopt};
};

}  // namespace

void printDeliveryCheck(Kubectl& kubectl, const DeliveryCheckLimits& limits) {
  // The report is out before the check, which may wait for a first export.
  FlushStandardOutput();
  const CommandResult listed = kubectl.CollectorStarts();
  if (listed.error || PendingInterrupt() != 0) return;
  std::optional<std::vector<AgentPod>> pods = parsePods(listed.output);
  if (!pods || pods->empty()) return;
  const std::map<std::string, std::string> kinds = nodeKinds(kubectl);
  if (PendingInterrupt() != 0) return;

  std::vector<std::string> nodes;
  std::set<std::string> kinds_seen;
  for (const AgentPod& pod : *pods) {
    nodes.push_back(pod.node);
    const auto kind = kinds.find(pod.node);
    kinds_seen.insert(kind == kinds.end() ? std::string("\x01") : kind->second);
  }
  const std::vector<size_t> sample = SampleAcrossKinds(nodes, kinds, kMaxPodsChecked);
  Check check(kubectl, limits, std::move(*pods));
  if (PendingInterrupt() != 0) return;
  const std::optional<std::vector<std::string>> lines = check.run(sample, kinds_seen.size());
  if (!lines) return;
  std::printf("%s\n", lines->front().c_str());
  for (size_t i = 1; i < lines->size(); ++i) std::printf("  %s\n", (*lines)[i].c_str());
  std::printf("\n");
  FlushStandardOutput();
}

}  // namespace installer
