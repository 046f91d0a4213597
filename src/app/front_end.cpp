#include "app/front_end.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/flag_set.h"
#include "installer/common.h"
#include "installer/interrupt.h"
#include "installer/kubernetes.h"
#include "support/version.h"

namespace app {

const char* const Version = support::kVersion;

namespace {

struct Options {
  std::string gateway;
  std::string ou;
  std::string cluster_name;
  std::string kubeconfig;
  std::string token;
  std::string api_key_id;
  std::string api_key_secret;
  bool version = false;
};

// The options in registration order; the generated listing sorts them by name.
struct TextOption {
  const char* name;
  const char* help;
  std::string Options::*field;
};
constexpr TextOption kTextOptions[] = {
    {"gateway", "Gateway IP address", &Options::gateway},
    {"ou", "Organizational Unit (UUID)", &Options::ou},
    {"cluster-name", "Kubernetes cluster name (optional, auto-detected)", &Options::cluster_name},
    {"kubeconfig", "Path to kubeconfig file (optional, auto-detected)", &Options::kubeconfig},
    {"token", "Gateway JWT token for OIDC authentication (from Keycloak)", &Options::token},
    {"api-key-id", "API key client ID (exchanges for gateway token automatically)", &Options::api_key_id},
    {"api-key-secret", "API key client secret", &Options::api_key_secret},
};

constexpr const char* kUsageText =
    "Deploys the Kubernetes node host monitoring DaemonSet (hostmetrics, journald, process metrics).\n"
    "Provides the same metrics as the Linux systemd agent but runs as a K8s DaemonSet.\n"
    "\n"
    "Usage: veldra-node-agent --gateway <ip> --ou <uuid> [options]\n"
    "\n"
    "Required:\n"
    "  --gateway string       Gateway collector IP address\n"
    "  --ou string            Organizational unit (UUID)\n"
    "\n"
    "Optional:\n"
    "  --cluster-name string  Kubernetes cluster name (auto-detected if omitted)\n"
    "  --kubeconfig string    Path to kubeconfig file (auto-detected if omitted)\n"
    "  --version              Show version\n";

installer::Config configFrom(const Options& options) {
  installer::Config config;
  config.GatewayIP = options.gateway;
  config.OU = options.ou;
  config.ClusterName = options.cluster_name;
  config.Kubeconfig = options.kubeconfig;
  config.GatewayToken = options.token;
  config.APIKeyID = options.api_key_id;
  config.APIKeySecret = options.api_key_secret;
  return config;
}

// Deploys once and turns the outcome into the last line and the exit status.
int deployOnce(installer::Config& config) {
  support::Status failure;
  {
    installer::InterruptGuard guard;
    failure = installer::NewK8sHostInstaller(config)->Deploy();
    // An interrupted run has cleaned up by now; it ends by its signal, with
    // no final line.
    std::fflush(stdout);
    installer::ReraisePendingInterrupt();
  }
  if (failure) {
    std::fprintf(stderr, "[ERROR] Deployment failed: %s\n", failure->message().c_str());
    return 1;
  }
  std::printf("[INFO] K8s node host monitoring agent deployed successfully!\n");
  return 0;
}

}  // namespace

int Run(std::span<char* const> argv) {
  Options options;
  cli::FlagSet flags(argv.empty() || argv[0] == nullptr ? "veldra-node-agent" : argv[0]);
  for (const TextOption& option : kTextOptions) flags.AddText(option.name, option.help, &(options.*option.field));
  flags.AddSwitch("version", "Show version", &options.version);

  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  const cli::ParseOutcome outcome = flags.Parse(args);
  switch (outcome.kind) {
    case cli::ParseOutcome::Kind::kHelpWanted:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case cli::ParseOutcome::Kind::kFailed:
      std::fprintf(stderr, "%s\n%s", outcome.failure.c_str(), flags.Usage().c_str());
      return 2;
    case cli::ParseOutcome::Kind::kParsed:
      break;
  }

  if (options.version) {
    std::printf("Veldra Node Agent v%s\n", Version);
    return 0;
  }
  if (options.gateway.empty() || options.ou.empty()) {
    std::printf("Veldra Node Agent v%s\n\n", Version);
    std::fputs(kUsageText, stdout);
    return 0;
  }

  if (!options.kubeconfig.empty()) installer::KubeconfigPath = options.kubeconfig;
  installer::Config config = configFrom(options);

  std::printf("[INFO] Veldra Node Agent v%s\n", Version);
  std::printf("%s\n\n", std::string(50, '=').c_str());
  return deployOnce(config);
}

}  // namespace app
