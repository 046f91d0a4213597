#pragma once

#include <string_view>

namespace installer {

// The manifest template, embedded from k8s_host_manifest.yaml at build time.
extern const std::string_view K8sHostManifest;

}  // namespace installer
