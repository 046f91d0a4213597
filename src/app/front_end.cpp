#include "app/front_end.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/secret_arguments.h"
#include "cli/flag_set.h"
#include "installer/config.h"
#include "installer/deploy/k8s_host_installer.h"
#include "installer/process/interrupt_guard.h"
#include "installer/process/stdout_health.h"
#include "installer/secret_variables.h"
#include "support/core_dumps.h"
#include "support/go_quote.h"
#include "support/rule.h"
#include "support/standard_streams.h"
#include "support/version.h"

namespace app {

const char* const Version = support::kVersion;

namespace {

// The options in registration order; the generated listing sorts them by name.
struct TextOption {
  const char* name;
  const char* help;
  std::string installer::Config::*field;
  bool secret = false;
};
constexpr TextOption kTextOptions[] = {
    {"gateway", "Gateway IP address", &installer::Config::GatewayIP},
    {"ou", "Organizational Unit (UUID)", &installer::Config::OU},
    {"cluster-name", "Kubernetes cluster name (optional, auto-detected)", &installer::Config::ClusterName},
    {"kubeconfig", "Path to kubeconfig file (optional, auto-detected)", &installer::Config::Kubeconfig},
    {"token", "Gateway JWT token for OIDC authentication (from Keycloak)", &installer::Config::GatewayToken, true},
    {"api-key-id", "API key client ID (exchanges for gateway token automatically)", &installer::Config::APIKeyID},
    {"api-key-secret", "API key client secret", &installer::Config::APIKeySecret, true},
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

// Deploys once and turns the outcome into the last line and the exit status.
int deployOnce(installer::Config& config) {
  support::Status failure;
  {
    installer::InterruptGuard guard;
    failure = installer::NewK8sHostInstaller(config)->Deploy();
    installer::FlushStandardOutput();
  }
  // An interrupted run has cleaned up by now; it ends by its signal, with no
  // final line. With the handlers given back first, a signal that comes later
  // takes its own default action, and one recorded until then is raised here.
  const bool interrupted = installer::PendingInterrupt() != 0;
  installer::ReraisePendingInterrupt();
  // Only a broken standard output with SIGPIPE ignored comes back; Run
  // reports it.
  if (interrupted) return 1;
  if (failure) {
    std::fprintf(stderr, "[ERROR] Deployment failed: %s\n", failure->message().c_str());
    return 1;
  }
  std::printf("[INFO] K8s node host monitoring agent deployed successfully!\n");
  return 0;
}

// What a parent can leave behind that would break the run: closed standard
// descriptors, which the first files we open would take, and SIGCHLD ignored,
// which makes the kernel reap our children before we can learn how they ended.
void takeOverFromParent() {
  support::OpenClosedStandardDescriptors();
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}

// Output that never reached standard output makes the run a failure, as for
// coreutils and git; the exit status otherwise.
int checkStandardOutput(int status) {
  const int error = support::FlushStdout();
  if (error == 0) return status;
  std::fprintf(stderr, "[ERROR] Failed to write to standard output: %s\n", std::strerror(error));
  return 1;
}

int runOnce(std::span<char* const> argv) {
  installer::Config config;
  bool version = false;
  cli::FlagSet flags(argv.empty() || argv[0] == nullptr ? "veldra-node-agent" : argv[0]);
  for (const TextOption& option : kTextOptions) {
    if (option.secret) {
      flags.AddSecretText(option.name, option.help, &(config.*option.field));
    } else {
      flags.AddText(option.name, option.help, &(config.*option.field));
    }
  }
  flags.AddSwitch("version", "Show version", &version);

  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  const cli::ParseOutcome outcome = flags.Parse(args);
  // Config holds copies now. From here on the secrets are gone from the
  // process table, where every user of the machine, and the agent's own
  // process scraper on a node, can read a command line.
  if (!argv.empty()) {
    HideSecretArguments(argv.subspan(1), outcome.secrets);
    std::vector<std::string_view> secret_names;
    for (const TextOption& option : kTextOptions) {
      if (option.secret) secret_names.emplace_back(option.name);
    }
    HideSecretArguments(argv.subspan(1), UnreadSecretPlaces(args, args.size() - outcome.rest.size(), secret_names));
  }
  // The secrets may come from the environment instead, the option winning;
  // gone from it from here on, whatever the run does next.
  installer::TakeSecretVariable(installer::kTokenVariable, &config.GatewayToken);
  installer::TakeSecretVariable(installer::kAPIKeySecretVariable, &config.APIKeySecret);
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

  if (version) {
    std::printf("Veldra Node Agent v%s\n", Version);
    return 0;
  }
  if (config.GatewayIP.empty() || config.OU.empty()) {
    std::printf("Veldra Node Agent v%s\n\n", Version);
    std::fputs(kUsageText, stdout);
    return 0;
  }

  // A stray word (a value with an unquoted blank, say) ends the scan, and
  // every option after it would go unread: a deployment with the default
  // kubeconfig, or without the token given after it, is a wrong result that
  // would be reported as success.
  if (!outcome.rest.empty()) {
    std::fprintf(stderr, "unexpected argument %s: the arguments from it on would be ignored, so nothing is deployed\n",
                 support::GoQuote(outcome.rest.front()).c_str());
    return 2;
  }

  if (!config.Kubeconfig.empty()) installer::KubeconfigPath = config.Kubeconfig;

  std::printf("[INFO] Veldra Node Agent v%s\n", Version);
  std::printf("%.*s\n\n", static_cast<int>(support::kRule.size()), support::kRule.data());
  return deployOnce(config);
}

}  // namespace

int Run(std::span<char* const> argv) {
  // Before the secrets on the command line are read: a core written later,
  // by Ctrl-\ say, would hold them.
  support::ForbidCoreDumps();
  takeOverFromParent();
  return checkStandardOutput(runOnce(argv));
}

}  // namespace app
