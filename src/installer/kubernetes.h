#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "installer/common.h"
#include "support/error.h"

namespace installer {

// The manifest template, embedded from k8s_host_manifest.yaml at build time.
extern const std::string_view K8sHostManifest;

// Installs the host-monitoring agent on the cluster that kubectl reaches.
class K8sHostInstaller {
 public:
  explicit K8sHostInstaller(Config& config) : config(config) {}

  // Renders, applies, waits and reports; the one call the front end makes.
  // `poll_pause` goes to waitForDaemonSet; only tests shorten it.
  support::Status Deploy(std::chrono::milliseconds poll_pause = std::chrono::seconds(5));

  // The current kubectl context, trimmed of white space.
  support::Result<std::string> getClusterName();

  // Polls until the DaemonSet's new pods are ready; the only error is the time-out.
  support::Status waitForDaemonSet(std::chrono::milliseconds pause = std::chrono::seconds(5));

  // Prints the status report with its two listings.
  void showStatus();

 private:
  Config& config;
};

// Builds the installer around `config`, which must outlive it.
std::unique_ptr<K8sHostInstaller> NewK8sHostInstaller(Config& config);

}  // namespace installer
