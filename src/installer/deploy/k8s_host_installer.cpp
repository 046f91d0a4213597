#include "installer/deploy/k8s_host_installer.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "installer/deploy/delivery_check.h"
#include "installer/deploy/kubeconfig_discovery.h"
#include "installer/deploy/kubectl.h"
#include "installer/deploy/rollout.h"
#include "installer/deploy/stall_report.h"
#include "installer/deploy/temp_dir.h"
#include "installer/files.h"
#include "installer/manifest/k8s_host_manifest.h"
#include "installer/manifest/manifest_render.h"
#include "installer/process/interrupt_guard.h"
#include "support/terminal_text.h"
#include "support/unicode_space.h"

namespace installer {
namespace {

constexpr const char* kFallbackClusterName = "default-cluster";
constexpr const char* kTempDirPrefix = "k8s-host-deploy-";
constexpr const char* kManifestFileName = "k8s-host-agent.yaml";

// The values are shown escaped: a context name from a kubeconfig is anyone's
// text, and a control sequence in it would act on the operator's terminal.
// The manifest gets them byte for byte.
void printSummary(const Config& config, const std::string& cluster_name) {
  std::printf("Deploying OTel Host Monitoring DaemonSet...\n");
  std::printf("  Gateway IP: %s\n", support::EscapeForTerminal(config.GatewayIP).c_str());
  std::printf("  Organizational Unit: %s\n", support::EscapeForTerminal(config.OU).c_str());
  std::printf("  Cluster Name: %s\n", support::EscapeForTerminal(cluster_name).c_str());
  std::printf("\n");
}

// The name of the context kubectl printed: its answer but the line break it
// ends with (blanks are part of a name).
std::string contextName(std::string answer) {
  if (answer.ends_with('\n')) answer.pop_back();
  return answer;
}

// The given name, else the detected one (`context`, the current context as
// kubectl answered), else the fallback; prints how it was settled.
std::string settleClusterName(const std::string& given, const CommandResult& context) {
  if (!given.empty()) return given;
  const std::string_view detected = support::TrimSpace(context.output);
  // The collector takes an empty attribute value for a missing one and
  // refuses to start, so an empty name is no better than none.
  if (!context.error && !detected.empty()) {
    std::printf("Detected cluster name: %s\n", support::EscapeForTerminal(detected).c_str());
    return std::string(detected);
  }
  std::printf("Could not detect cluster name, using: %s\n", kFallbackClusterName);
  return std::string(kFallbackClusterName);
}

}  // namespace

std::unique_ptr<K8sHostInstaller> NewK8sHostInstaller(Config& config) {
  return std::make_unique<K8sHostInstaller>(config);
}

support::Result<std::string> K8sHostInstaller::getClusterName() {
  CommandResult context = kubectl_.CurrentContext();
  if (context.error) return *context.error;
  return std::string(support::TrimSpace(context.output));
}

support::Status K8sHostInstaller::waitForDaemonSet() { return pollRollout(kubectl_, poll_pause_); }

void K8sHostInstaller::showStatus() { printStatusReport(kubectl_); }

support::Status K8sHostInstaller::Deploy() {
  // A kubeconfig the operator named but mistyped stops the run before the
  // cluster, or the gateway, is asked anything.
  if (support::Status unusable = CheckNamedKubeconfig()) return unusable;
  // What the operator gave is refused before kubectl or the gateway is asked
  // anything; what they answer is checked once it is known, below.
  if (support::Status invalid =
          CheckManifestValues({config_.GatewayIP, config_.OU, config_.ClusterName, config_.GatewayToken})) {
    return invalid;
  }
  // After a signal every step returns at once: the front end ends the process
  // by that signal, and the temp dir guard has removed the manifest by then.
  // The context current now is the one of the whole run, whether or not it
  // names the cluster: every later kubectl is pinned to it, so that a
  // use-context in another terminal cannot split the run between clusters.
  // Without one (no current context) kubectl's own default stands.
  const CommandResult context = kubectl_.CurrentContext();
  if (PendingInterrupt() != 0) return InterruptedError();
  if (kubectl_.own_failure()) {
    return support::Error::Wrap(
        config_.ClusterName.empty() ? "could not detect cluster name" : "could not read the current context",
        *kubectl_.own_failure());
  }
  if (!context.error && !contextName(context.output).empty()) kubectl_.PinContext(contextName(context.output));
  const std::string cluster_name = settleClusterName(config_.ClusterName, context);

  if (support::Status failure = config_.ResolveGatewayToken()) return failure;
  if (PendingInterrupt() != 0) return InterruptedError();
  // The collector's bearer-token extension rejects an empty token, so every
  // pod would fail at start.
  if (config_.GatewayToken.empty()) {
    return support::Error(
        "no gateway token: pass --token, or --api-key-id and --api-key-secret to exchange an API key for one");
  }

  // The detected name and an exchanged token: a value the manifest cannot
  // carry stops the run before anything is written or applied.
  const ManifestValues values{config_.GatewayIP, config_.OU, cluster_name, config_.GatewayToken};
  if (support::Status invalid = CheckManifestValues(values)) return invalid;

  printSummary(config_, cluster_name);

  support::Result<TempDir> created = TempDir::Create(kTempDirPrefix);
  if (!created) return support::Error::Wrap("failed to create temp dir", created.error());
  // Removed with the manifest (and its token) on every way out from here on.
  const TempDir dir = std::move(created).value();

  const std::string manifest_path = dir.path() + "/" + kManifestFileName;
  const support::Result<std::string> manifest = RenderManifest(K8sHostManifest, values);
  if (!manifest) return support::Error::Wrap("failed to render manifest", manifest.error());
  if (support::Status failure = WriteFile(manifest_path, manifest.value())) {
    return support::Error::Wrap("failed to write manifest", *failure);
  }

  std::printf("Applying K8s host monitoring manifests...\n");
  // What the cluster reports after a wait that gave up counts from here.
  const auto apply_started = std::chrono::steady_clock::now();
  support::Status applied = kubectl_.Apply(manifest_path);
  if (PendingInterrupt() != 0) return InterruptedError();
  if (applied) return support::Error::Wrap("failed to apply manifests", *applied);

  std::printf("Host monitoring manifests applied successfully\n");
  support::Status waited = waitForDaemonSet();
  if (PendingInterrupt() != 0) return InterruptedError();
  if (waited) std::printf("Warning: Host monitoring DaemonSet not fully ready: %s\n", waited->message().c_str());

  showStatus();
  if (PendingInterrupt() != 0) return InterruptedError();
  // Only a wait that gave up has a why to look for; a ready run asks nothing more.
  if (waited) {
    printStallReasons(kubectl_, apply_started);
    if (PendingInterrupt() != 0) return InterruptedError();
  }
  // Ready pods say nothing of the gateway: whether their data reaches it is
  // asked of the collectors themselves, a report that changes no outcome.
  if (!kubectl_.own_failure()) {
    printDeliveryCheck(kubectl_, {poll_pause_});
    if (PendingInterrupt() != 0) return InterruptedError();
  }
  // A query this process could not make after the apply has been reported
  // above as it happened; the run still fails by it.
  if (kubectl_.own_failure()) return support::Error::Wrap("could not run kubectl", *kubectl_.own_failure());
  return std::nullopt;
}

}  // namespace installer
