// Temporary stand-ins until the runners, the token exchange and the
// deployment land.
#include "installer/common.h"
#include "installer/kubernetes.h"
#include "installer/manifest_render.h"
#include "installer/token.h"

namespace installer {

support::Status Config::ResolveGatewayToken() { return std::nullopt; }
bool FileExists(const std::string&) { return false; }
std::string findKubeconfig() { return {}; }
CommandResult RunCommand(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) {
  return {{}, support::Error("not implemented")};
}
support::Status RunCommandWithOutput(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) {
  return support::Error("not implemented");
}
support::Status WriteFile(const std::string&, const std::string&) { return support::Error("not implemented"); }
support::Result<std::string> FetchGatewayToken(const std::string&, const std::string&, const std::string&) {
  return support::Error("not implemented");
}
support::Status K8sHostInstaller::Deploy() { return support::Error("not implemented"); }
std::unique_ptr<K8sHostInstaller> NewK8sHostInstaller(Config& config) {
  return std::make_unique<K8sHostInstaller>(config);
}

}  // namespace installer
