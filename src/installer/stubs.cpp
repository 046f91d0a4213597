// Temporary stand-ins until the runners, the token exchange and the
// deployment land.
#include "installer/common.h"
#include "installer/kubectl.h"
#include "installer/kubernetes.h"
#include "installer/manifest_render.h"

namespace installer {

bool FileExists(const std::string&) { return false; }
std::string findKubeconfig() { return {}; }
CommandResult RunCommand(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) {
  return {{}, support::Error("not implemented")};
}
support::Status RunCommandWithOutput(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) {
  return support::Error("not implemented");
}
support::Status WriteFile(const std::string&, const std::string&) { return support::Error("not implemented"); }
namespace kubectl {
CommandResult CurrentContext() { return {{}, support::Error("not implemented")}; }
support::Status Apply(const std::string&) { return support::Error("not implemented"); }
CommandResult ReadyCount() { return {{}, support::Error("not implemented")}; }
CommandResult DesiredCount() { return {{}, support::Error("not implemented")}; }
CommandResult RolloutProgress() { return {{}, support::Error("not implemented")}; }
support::Status ShowDaemonSet() { return support::Error("not implemented"); }
support::Status ShowPods() { return support::Error("not implemented"); }
}  // namespace kubectl

}  // namespace installer
