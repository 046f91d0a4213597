#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "installer/config.h"
#include "installer/deploy/kubectl.h"
#include "installer/deploy/rollout.h"
#include "support/error.h"

namespace installer {

// Installs the host-monitoring agent on the cluster that kubectl reaches.
class K8sHostInstaller {
 public:
  explicit K8sHostInstaller(Config& config) : config_(config) {}

  // Renders, applies, waits and reports; the one call the front end makes.
  // `poll_pause` goes to waitForDaemonSet; only tests shorten it.
  support::Status Deploy(std::chrono::milliseconds poll_pause = kRolloutPollPause);

  // The current kubectl context, trimmed of white space.
  support::Result<std::string> getClusterName();

  // Polls until the DaemonSet's new pods are ready; the only error is the time-out.
  support::Status waitForDaemonSet(std::chrono::milliseconds pause = kRolloutPollPause);

  // Prints the status report with its two listings.
  void showStatus();

 private:
  Config& config_;
  Kubectl kubectl_;
};

// Builds the installer around `config`, which must outlive it.
std::unique_ptr<K8sHostInstaller> NewK8sHostInstaller(Config& config);

}  // namespace installer
