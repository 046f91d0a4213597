#include "installer/process/kubeconfig_discovery.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "installer/config.h"
#include "installer/files.h"

namespace installer {
namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string findKubeconfig() {
  if (!KubeconfigPath.empty() && FileExists(KubeconfigPath)) return KubeconfigPath;

  // A list of files in KUBECONFIG is deliberately taken as one path.
  std::string from_environment = environmentValue("KUBECONFIG");
  if (!from_environment.empty() && FileExists(from_environment)) return from_environment;

  // Under sudo, HOME is root's; the invoking user's kubeconfig is the likelier intent.
  const std::string sudo_user = environmentValue("SUDO_USER");
  if (!sudo_user.empty()) {
    const std::string sudo_home = environmentValue("SUDO_HOME");
    std::vector<std::string> sudo_candidates;
    if (!sudo_home.empty()) sudo_candidates.push_back(sudo_home + "/.kube/config");
    sudo_candidates.push_back("/home/" + sudo_user + "/.kube/config");
    for (const std::string& candidate : sudo_candidates) {
      if (!FileExists(candidate)) continue;
      std::fprintf(stderr, "[INFO] Using kubeconfig from sudo user: %s\n", candidate.c_str());
      return candidate;
    }
  }

  const std::string home = environmentValue("HOME");
  if (!home.empty() && FileExists(home + "/.kube/config")) return home + "/.kube/config";

  for (const char* fixed : {"/etc/kubernetes/admin.conf", "/root/.kube/config"}) {
    if (FileExists(fixed)) return fixed;
  }
  return {};
}

}  // namespace installer
