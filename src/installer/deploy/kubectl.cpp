#include "installer/deploy/kubectl.h"

#include "installer/deploy/pod_stalls.h"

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
  // The server filters: only warnings cross the wire, and not those the pods'
  // states already carry (image pulls and crash loops, "Failed" and "BackOff"
  // from the kubelet; "FailedScheduling"), which with a thousand stalled pods
  // would be thousands of events.
  return RunCommand("kubectl", {"get", "events", "-n", "veldra-collector-agent", "--field-selector",
                                "type=Warning,reason!=Failed,reason!=BackOff,reason!=FailedScheduling", "-o", "json"});
}

CommandResult ServerTime() {
  // A review of one's own identity is the one request that every signed-in
  // user may make, that writes nothing, and whose answer the server stamps.
  return RunCommand("kubectl", {"auth", "whoami", "-o", "jsonpath={.metadata.creationTimestamp}"});
}

CommandResult PodStates() {
  // Only what a stall shows, so that a thousand pods come to a few hundred
  // kilobytes rather than megabytes of whole pods.
  return RunCommand("kubectl", {"get", "pods", "-n", "veldra-collector-agent", "-l", "app=vdr-node-agent", "-o",
                                "jsonpath=" + std::string(kPodStatesJsonPath)});
}

}  // namespace installer::kubectl
