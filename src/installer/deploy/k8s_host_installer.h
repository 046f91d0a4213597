#pragma once

#include <memory>
#include <string>
#include <utility>

#include "installer/config.h"
#include "installer/deploy/kubectl.h"
#include "installer/deploy/rollout.h"
#include "installer/process/pause.h"
#include "support/error.h"

namespace installer {

// Installs the host-monitoring agent on the cluster that kubectl reaches.
class K8sHostInstaller {
 public:
  // Runs kubectl through `kubectl` and pauses between the rollout's polls by
  // `poll_pause`: the real ones by default, a test's to answer as a recorded
  // cluster did and to let the wait's two minutes pass at once.
  explicit K8sHostInstaller(Config& config, Kubectl kubectl = Kubectl(), PollPause poll_pause = PauseUnlessInterrupted)
      : config_(config), kubectl_(std::move(kubectl)), poll_pause_(std::move(poll_pause)) {}

  // Renders, applies, waits and reports; the one call the front end makes.
  support::Status Deploy();

  // The current kubectl context, trimmed of white space.
  support::Result<std::string> getClusterName();

  // Polls until the DaemonSet's new pods are ready; the only error is the time-out.
  support::Status waitForDaemonSet();

  // Prints the status report with its two listings.
  void showStatus();

 private:
  Config& config_;
  Kubectl kubectl_;
  PollPause poll_pause_;
};

// Builds the installer around `config`, which must outlive it.
std::unique_ptr<K8sHostInstaller> NewK8sHostInstaller(Config& config);

}  // namespace installer
