#include "installer/deploy/kubeconfig_discovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "installer/config.h"
#include "installer/files.h"
#include "support/go_quote.h"

namespace installer {
namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A kubeconfig the operator named, and where.
struct Named {
  std::string value;
  bool from_option = false;  // --kubeconfig; else KUBECONFIG
};

std::optional<Named> namedKubeconfig() {
  if (!KubeconfigPath.empty()) return Named{KubeconfigPath, true};
  std::string from_environment = environmentValue("KUBECONFIG");
  if (!from_environment.empty()) return Named{std::move(from_environment), false};
  return std::nullopt;
}

// A named file that is missing must stop the run: falling back to another
// kubeconfig would deploy the agent to a cluster the operator did not choose.
support::Status checkNamed(const Named& named) {
  const char* source = named.from_option ? "--kubeconfig" : "KUBECONFIG";
  const bool list = named.value.find(':') != std::string::npos;
  // kubectl merges the files of a list and skips those that are missing;
  // handed on as it stands, it reaches the cluster kubectl alone would.
  if (list && !named.from_option) return std::nullopt;
  const std::string prefix = "kubeconfig " + support::GoQuote(named.value) + " named by " + source;
  // The path reaches kubectl through KUBECONFIG, which would split it there.
  if (list) return support::Error(prefix + ": a ':' in the path would make kubectl read it as a list of files");
  struct stat info;
  if (stat(named.value.c_str(), &info) != 0) return support::Error(prefix + ": " + std::strerror(errno));
  return std::nullopt;
}

}  // namespace

support::Status CheckNamedKubeconfig() {
  const std::optional<Named> named = namedKubeconfig();
  return named ? checkNamed(*named) : std::nullopt;
}

support::Result<std::string> findKubeconfig() {
  if (const std::optional<Named> named = namedKubeconfig()) {
    if (support::Status unusable = checkNamed(*named)) return *unusable;
    return named->value;
  }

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
    if (FileExists(fixed)) return std::string(fixed);
  }
  return std::string();
}

}  // namespace installer
