#include "installer/deploy/kubectl.h"

namespace installer::kubectl {
namespace {

// "kubectl get daemonset vdr-node-agent" in the agent's namespace, with one
// jsonpath expression picking the fields a poll needs.
CommandResult daemonSetFields(const std::string& jsonpath) {
  return RunCommand(
      "kubectl", {"get", "daemonset", "vdr-node-agent", "-n", "veldra-collector-agent", "-o", "jsonpath=" + jsonpath});
}

}  // namespace

CommandResult CurrentContext() { return RunCommand("kubectl", {"config", "current-context"}); }

support::Status Apply(const std::string& manifest_path) {
  return RunCommandWithOutput("kubectl", {"apply", "-f", manifest_path}, kApplyTimeout);
}

CommandResult ReadyCount() { return daemonSetFields("{.status.numberReady}"); }

CommandResult DesiredCount() { return daemonSetFields("{.status.desiredNumberScheduled}"); }

CommandResult RolloutProgress() {
  return daemonSetFields("{.metadata.generation} {.status.observedGeneration} {.status.updatedNumberScheduled}");
}

support::Status ShowDaemonSet() {
  return RunCommandWithOutput("kubectl", {"get", "daemonset", "vdr-node-agent", "-n", "veldra-collector-agent"});
}

support::Status ShowPods() {
  return RunCommandWithOutput("kubectl", {"get", "pods", "-n", "veldra-collector-agent", "-l", "app=vdr-node-agent"});
}

CommandResult WarningEvents() {
  // The server filters: only this DaemonSet's warnings cross the wire.
  return RunCommand("kubectl",
                    {"get", "events", "-n", "veldra-collector-agent", "--field-selector",
                     "involvedObject.kind=DaemonSet,involvedObject.name=vdr-node-agent,type=Warning", "-o", "json"});
}

}  // namespace installer::kubectl
