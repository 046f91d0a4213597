#pragma once

#include <chrono>
#include <string>

#include "installer/process/command_runner.h"
#include "support/error.h"

// The fixed set of kubectl runs the installer makes; each is its one place.
namespace installer::kubectl {

// The apply may wait for an operator's browser sign-in through a credential
// plugin, so it gets far longer than the queries.
inline constexpr std::chrono::seconds kApplyTimeout{300};

// "kubectl config current-context", captured.
CommandResult CurrentContext();
// "kubectl apply -f <manifest_path>", passed through.
support::Status Apply(const std::string& manifest_path);
// The DaemonSet's ready pod count, captured.
CommandResult ReadyCount();
// The DaemonSet's desired pod count, captured.
CommandResult DesiredCount();
// "<generation> <observedGeneration> <updatedNumberScheduled>", captured.
CommandResult RolloutProgress();
// The DaemonSet listing of the status report, passed through.
support::Status ShowDaemonSet();
// The pod listing of the status report, passed through.
support::Status ShowPods();
// The warning events of the agent's namespace (its DaemonSet's and its
// pods'), but for the reasons that the pods' own states tell, as kubectl's JSON
// list, captured.
CommandResult WarningEvents();
// The API server's time now, as it stamps objects ("2026-12-16T11:54:22Z"),
// captured.
CommandResult ServerTime();
// One line for each of the agent's pods, as kPodStatesJsonPath picks it, captured.
CommandResult PodStates();

}  // namespace installer::kubectl
