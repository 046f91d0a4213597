#include "installer/deploy/kubectl.h"

#include <unistd.h>  // also declares environ: C++ builds define _GNU_SOURCE

#include <cstdio>
#include <cstring>
#include <utility>

#include "installer/deploy/delivery_check.h"
#include "installer/deploy/kubeconfig_discovery.h"
#include "installer/deploy/pod_stalls.h"

namespace installer {
namespace {

using Environment = std::optional<std::vector<std::string>>;

// The environment a kubectl gets: ours, with the discovered kubeconfig as the
// only KUBECONFIG entry, since kubectl reads the first of duplicates.
support::Result<Environment> kubectlEnvironment() {
  support::Result<std::string> kubeconfig = findKubeconfig();
  if (!kubeconfig) return kubeconfig.error();
  if (kubeconfig.value().empty()) return Environment();
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KUBECONFIG=", 11) != 0) env.emplace_back(*entry);
  }
  env.push_back("KUBECONFIG=" + kubeconfig.value());
  return Environment(std::move(env));
}

}  // namespace

CommandResult Kubectl::run(const Runner& runner, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  // The discovery runs anew for every kubectl, even one that is missing, as
  // its note is part of the run.
  support::Result<Environment> env = kubectlEnvironment();
  if (!env) return {{}, {}, env.error()};
  // One flag that holds the name whole, even one that begins with "-".
  if (pinned_context_) args.insert(args.begin(), "--context=" + *pinned_context_);
  support::Result<CommandResult> ran = runner({"kubectl", std::move(args), std::move(env).value(), timeout});
  if (!ran) {
    if (!own_failure_) own_failure_ = ran.error();
    return {{}, {}, ran.error()};
  }
  if (ran.value().refused && !applied_ && !own_failure_) own_failure_ = ran.value().error;
  // A successful query may still warn (a credential plugin's notice, an
  // insecure kubeconfig); the operator sees it, but the rollout's polls repeat
  // the same queries dozens of times, so each text is shown once per run.
  const std::string& said = ran.value().standard_error;
  if (!ran.value().error && !said.empty() && shown_warnings_.insert(said).second) {
    std::fflush(stdout);
    std::fwrite(said.data(), 1, said.size(), stderr);
    std::fflush(stderr);
  }
  return std::move(ran).value();
}

CommandResult Kubectl::CurrentContext() {
  std::optional<std::string> pinned = std::exchange(pinned_context_, std::nullopt);
  CommandResult current = run(capture_, {"config", "current-context"}, kDefaultCommandTimeout);
  pinned_context_ = std::move(pinned);
  return current;
}

support::Status Kubectl::Apply(const std::string& manifest_path) {
  // From its start: an apply cut short may still have changed the cluster.
  applied_ = true;
  return run(pass_through_, {"apply", "-f", manifest_path}, kApplyTimeout).error;
}

CommandResult Kubectl::RolloutStatus() {
  // One run reads every field a poll judges: from three runs, the ready count
  // of the old pods and the scheduling of the new ones could come from either
  // side of a rollout's last swap, and say "ready" of a moment that never was.
  constexpr const char* kFields =
      "jsonpath={.status.numberReady},{.status.desiredNumberScheduled},{.metadata.generation},"
      "{.status.observedGeneration},{.status.updatedNumberScheduled}";
  return run(capture_, {"get", "daemonset", "vdr-node-agent", "-n", "veldra-collector-agent", "-o", kFields},
             kDefaultCommandTimeout);
}

support::Status Kubectl::ShowDaemonSet() {
  return run(pass_through_, {"get", "daemonset", "vdr-node-agent", "-n", "veldra-collector-agent"},
             kDefaultCommandTimeout)
      .error;
}

support::Status Kubectl::ShowPods() {
  return run(pass_through_, {"get", "pods", "-n", "veldra-collector-agent", "-l", "app=vdr-node-agent"},
             kDefaultCommandTimeout)
      .error;
}

CommandResult Kubectl::WarningEvents() {
  // The server filters: only warnings cross the wire, and not those the pods'
  // states already carry (image pulls and crash loops, "Failed" and "BackOff"
  // from the kubelet; "FailedScheduling"), which with a thousand stalled pods
  // would be thousands of events.
  return run(capture_,
             {"get", "events", "-n", "veldra-collector-agent", "--field-selector",
              "type=Warning,reason!=Failed,reason!=BackOff,reason!=FailedScheduling", "-o", "json"},
             kDefaultCommandTimeout);
}

CommandResult Kubectl::ServerTime() {
  // A review of one's own identity is the one request that every signed-in
  // user may make, that writes nothing, and whose answer the server stamps.
  return run(capture_, {"auth", "whoami", "-o", "jsonpath={.metadata.creationTimestamp}"}, kDefaultCommandTimeout);
}

CommandResult Kubectl::ServerTimeByDryRun() {
  // The server runs the create through authorization and admission and
  // stamps the object, then stores nothing: it is as if never asked.
  return run(capture_,
             {"create", "configmap", kClockConfigMap, "-n", "veldra-collector-agent", "--dry-run=server", "-o",
              "jsonpath={.metadata.creationTimestamp}"},
             kDefaultCommandTimeout);
}

CommandResult Kubectl::PodStates() {
  // Only what a stall shows, so that a thousand pods come to a few hundred
  // kilobytes rather than megabytes of whole pods.
  return run(capture_,
             {"get", "pods", "-n", "veldra-collector-agent", "-l", "app=vdr-node-agent", "-o",
              "jsonpath=" + std::string(kPodStatesJsonPath)},
             kDefaultCommandTimeout);
}

CommandResult Kubectl::CollectorStarts() {
  return run(capture_,
             {"get", "pods", "-n", "veldra-collector-agent", "-l", "app=vdr-node-agent", "-o",
              "jsonpath=" + std::string(kCollectorStartsJsonPath)},
             kDefaultCommandTimeout);
}

CommandResult Kubectl::NodeKinds() {
  return run(capture_, {"get", "nodes", "-o", "jsonpath=" + std::string(kNodeKindsJsonPath)}, kDefaultCommandTimeout);
}

namespace {

// kubectl's own limit on its request, so that it ends with its own message;
// ours, a little later, ends one that does not.
std::string requestTimeout(std::chrono::seconds limit) {
  return "--request-timeout=" + std::to_string(limit.count()) + "s";
}

std::chrono::milliseconds processLimit(std::chrono::seconds limit) { return limit + std::chrono::seconds(2); }

}  // namespace

CommandResult Kubectl::CollectorMetrics(const std::string& pod, std::chrono::seconds limit) {
  // The API server's proxy reaches the pod's port with the operator's rights
  // (get pods/proxy), wherever the operator runs.
  return run(capture_,
             {"get", "--raw", "/api/v1/namespaces/veldra-collector-agent/pods/" + pod + ":8888/proxy/metrics",
              requestTimeout(limit)},
             processLimit(limit));
}

CommandResult Kubectl::CollectorLog(const std::string& pod, std::chrono::seconds limit) {
  // The newest lines are the ones that tell; an error line comes with a stack
  // trace of some ten lines, and the byte cap keeps the lines of a collector
  // that logs something else at length from filling the answer.
  return run(capture_,
             {"logs", "-n", "veldra-collector-agent", pod, "-c", "vdr-node-agent", "--timestamps",
              "--tail=" + std::to_string(kCollectorLogLines), "--limit-bytes=" + std::to_string(kMaxCollectorLogBytes),
              requestTimeout(limit)},
             processLimit(limit));
}

}  // namespace installer
