// Prints the manifest as the installer renders it for one made-up run, so
// that the sidecar tests take the programs from the text that is applied, and
// the manifest's outside judges (tests/lint) read that text.
#include <iostream>

#include "installer/manifest/k8s_host_manifest.h"
#include "installer/manifest/manifest_render.h"

int main() {
  const installer::ManifestValues values{
      .gateway = "gateway.example:4318",
      .ou = "0b8e2c1a-5d4f-4e3b-9a7c-1f2e3d4c5b6a",
      .cluster_name = "prod-cluster",
      .token = "token-for-tests",
  };
  const auto rendered = installer::RenderManifest(installer::K8sHostManifest, values);
  if (!rendered) {
    std::cerr << "render_manifest: " << rendered.error().message() << "\n";
    return 1;
  }
  std::cout << rendered.value();
  return std::cout.good() ? 0 : 1;
}
