#pragma once

#include <string>
#include <string_view>

namespace installer {

// The values of one run that the manifest template receives.
struct ManifestValues {
  std::string gateway;
  std::string ou;
  std::string cluster_name;
  std::string token;  // may be empty
};

// Fills every placeholder of `manifest_template` with `values`, each written
// as the content of a YAML double-quoted scalar.
std::string RenderManifest(std::string_view manifest_template, const ManifestValues& values);

}  // namespace installer
