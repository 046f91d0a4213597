#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace installer {

// The values of one run that the manifest template receives.
struct ManifestValues {
  std::string gateway;
  std::string ou;
  std::string cluster_name;
  std::string token;  // may be empty
};

// Refuses values that no YAML scalar can carry as they are: the first one that
// is not valid UTF-8, named with the position of its first bad byte (never its
// content, which may be the token).
support::Status CheckManifestValues(const ManifestValues& values);

// Fills every placeholder of `manifest_template` with `values`, each written
// as the content of a YAML double-quoted scalar, with every $ doubled where it
// stands in a container's env value, and in the collector's form
// (CollectorEnvValue) on the lines that the template ends with the comment
// "# collector form" (those the collector's config reads), so that every
// container and the collector's config receive each value byte for byte;
// fails as CheckManifestValues does.
support::Result<std::string> RenderManifest(std::string_view manifest_template, const ManifestValues& values);

}  // namespace installer
