#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "installer/process/command_runner.h"
#include "support/error.h"

namespace installer {

// The fixed set of kubectl runs one deployment makes, each its one place, and
// what those runs share: the kubeconfig each kubectl gets, the warnings
// already shown, and the first run this process could not make.
class Kubectl {
 public:
  // The name of the ConfigMap that ServerTimeByDryRun's dry run creates; one
  // of that name that exists makes the dry run fail.
  static constexpr const char* kClockConfigMap = "vdr-node-agent-clock";

  // The apply may wait for an operator's browser sign-in through a credential
  // plugin, so it gets far longer than the queries.
  static constexpr std::chrono::seconds kApplyTimeout{300};

  // How a run is made: RunCommand or RunCommandWithOutput, or a test's fake
  // that answers as a recorded cluster did.
  using Runner = std::function<support::Result<CommandResult>(const Command&)>;

  explicit Kubectl(Runner capture = RunCommand, Runner pass_through = RunCommandWithOutput)
      : capture_(std::move(capture)), pass_through_(std::move(pass_through)) {}

  // "kubectl config current-context", captured; never pinned.
  CommandResult CurrentContext();
  // Pins every later run to `context` ("--context=<context>" before its
  // arguments), so that a use-context elsewhere during the run cannot send
  // part of it to another cluster.
  void PinContext(std::string context) { pinned_context_ = std::move(context); }
  // "kubectl apply -f <manifest_path>", passed through.
  support::Status Apply(const std::string& manifest_path);
  // What one poll of the rollout judges, read at one moment:
  // "<numberReady>,<desiredNumberScheduled>,<generation>,<observedGeneration>,<updatedNumberScheduled>",
  // captured (a field the server leaves out is empty).
  CommandResult RolloutStatus();
  // The DaemonSet listing of the status report, passed through.
  support::Status ShowDaemonSet();
  // The pod listing of the status report, passed through.
  support::Status ShowPods();
  // The warning events of the agent's namespace (its DaemonSet's and its
  // pods'), but for the reasons that the pods' own states tell, as kubectl's
  // JSON list, captured.
  CommandResult WarningEvents();
  // The API server's time now, as it stamps objects ("2026-12-16T11:54:22Z"),
  // captured, from a review of one's own identity: any signed-in user may ask,
  // but only a kubectl and a cluster of 1.28 or later answer.
  CommandResult ServerTime();
  // The same from the ConfigMap kClockConfigMap that a server-side dry run of
  // its create in the agent's namespace stamps and stores nothing of, captured:
  // every kubectl and cluster answers, for a user who may create ConfigMaps
  // there (the apply's own ConfigMap needs that too).
  CommandResult ServerTimeByDryRun();
  // One line for each of the agent's pods, as kPodStatesJsonPath picks it, captured.
  CommandResult PodStates();
  // One line for each of the agent's pods, as kCollectorStartsJsonPath picks it, captured.
  CommandResult CollectorStarts();
  // One line for each node, as kNodeKindsJsonPath picks it, captured.
  CommandResult NodeKinds();
  // The own metrics of `pod`'s collector, read through the API server's pod
  // proxy (port 8888), captured; kubectl and this process give up after `limit`.
  CommandResult CollectorMetrics(const std::string& pod, std::chrono::seconds limit);
  // The last lines of `pod`'s collector log, each after the kubelet's time
  // stamp, at most kMaxCollectorLogBytes, captured; given up after `limit`.
  CommandResult CollectorLog(const std::string& pod, std::chrono::seconds limit);

  // The first run that this process could not make, or whose answer it
  // refused before the apply; such a run also comes back as a failed one. An
  // answer refused after the apply is only that run's failure (`refused`):
  // what the cluster says of a deployment already applied is reported, and
  // fails no deployment.
  const support::Status& own_failure() const { return own_failure_; }

 private:
  CommandResult run(const Runner& runner, std::vector<std::string> args, std::chrono::milliseconds timeout);

  Runner capture_;
  Runner pass_through_;
  std::optional<std::string> pinned_context_;
  bool applied_ = false;
  std::set<std::string> shown_warnings_;
  support::Status own_failure_;
};

}  // namespace installer
