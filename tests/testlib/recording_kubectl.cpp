#include "testlib/recording_kubectl.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testlib {

RecordingKubectl::RecordingKubectl() : bin_(dir_.path() + "/bin") {
  const std::string fixture = std::string(VELDRA_TEST_DATA) + "/fixtures/recording-kubectl/kubectl";
  if (mkdir(bin_.c_str(), 0755) != 0 || symlink(fixture.c_str(), (bin_ + "/kubectl").c_str()) != 0) {
    throw std::runtime_error("cannot set up the recording kubectl in " + bin_);
  }
  if (mkdir((dir_.path() + "/home").c_str(), 0755) != 0) throw std::runtime_error("mkdir home");
  env_.Set("PATH", bin_);
  env_.Set("HOME", dir_.path() + "/home");
  env_.Set("FAKE_KUBECTL_RECORD", record_path());
  env_.Unset("FAKE_KUBECTL_ACTIONS");
  for (const char* name : {"KUBECONFIG", "SUDO_USER", "SUDO_HOME"}) env_.Unset(name);
}

std::optional<KubectlRun> RecordingKubectl::LastRun() const {
  std::ifstream in(record_path());
  if (!in) return std::nullopt;
  KubectlRun run;
  for (std::string line; std::getline(in, line);) {
    const auto starts = [&](const std::string& prefix) { return line.rfind(prefix, 0) == 0; };
    if (starts("pid:")) {
      run.pid = std::stoi(line.substr(4));
    } else if (starts("arg:")) {
      run.args.push_back(line.substr(4));
    } else if (starts("kubeconfig:")) {
      run.kubeconfig = line.substr(11);
    } else if (starts("kubeconfig entries:")) {
      run.kubeconfig_entries = std::stoi(line.substr(19));
    }
  }
  return run;
}

bool SystemKubeconfigPresent() {
  struct stat info;
  return stat("/etc/kubernetes/admin.conf", &info) == 0 || stat("/root/.kube/config", &info) == 0;
}

}  // namespace testlib
