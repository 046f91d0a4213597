#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testlib/files.h"
#include "testlib/scoped_env.h"

namespace testlib {

// What tests/fixtures/recording-kubectl/kubectl wrote about one run of it.
struct KubectlRun {
  pid_t pid = -1;
  std::vector<std::string> args;
  std::optional<std::string> kubeconfig;  // absent when the variable was unset
  int kubeconfig_entries = 0;             // KUBECONFIG entries in its raw environment
};

// The recording kubectl alone on PATH, and an environment in which the
// kubeconfig discovery finds nothing unless a test puts something there.
class RecordingKubectl {
 public:
  RecordingKubectl();
  // The directory that holds the fake as "kubectl".
  const std::string& bin() const { return bin_; }
  // A scratch directory removed with this object.
  const TempDir& dir() const { return dir_; }
  ScopedEnv& env() { return env_; }
  // The steps the next runs take (see the fixture's header).
  void Actions(const std::string& actions) { env_.Set("FAKE_KUBECTL_ACTIONS", actions); }
  // The last run's record, or nothing when the fake did not run.
  std::optional<KubectlRun> LastRun() const;
  // The record file, which appears once the fake is running.
  std::string record_path() const { return dir_.path() + "/record"; }

 private:
  TempDir dir_;
  std::string bin_;
  ScopedEnv env_;
};

// True when a system-wide kubeconfig exists, which discovery would find.
bool SystemKubeconfigPresent();

}  // namespace testlib
