// A signal that dumps core by default (Ctrl-\ sends SIGQUIT) still ends the
// run by itself, after the clean-up, but leaves no core holding the token,
// even with the shell's core size limit lifted.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "testlib/fake_cluster.h"
#include "testlib/files.h"
#include "testlib/run_process.h"

namespace {

using testlib::FakeCluster;
using testlib::ProcessOutcome;
using testlib::ProcessSpec;
using testlib::TempDir;

const std::string kToken = "tok-SECRET-in-core";
const std::string kApiSecret = "api-SECRET-in-core";
// Lifts the core size limit, as "ulimit -c unlimited" does, then runs the rest.
const std::vector<std::string> kUnlimitedCores = {"/bin/sh", "-c", "ulimit -c unlimited && exec \"$0\" \"$@\""};

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  return names;
}

// Whether a process of this machine that dumps core in `dir` leaves a file
// there: the machine's core_pattern may send cores elsewhere, to a collector.
bool MachineWritesCoresInto(const std::string& dir) {
  ProcessSpec spec;
  spec.argv = kUnlimitedCores;
  spec.argv.insert(spec.argv.end(), {"/bin/sh", "-c", "kill -QUIT $$"});
  spec.cwd = dir;
  const ProcessOutcome outcome = testlib::RunProcess(spec);
  return outcome.signal == SIGQUIT && !filesIn(dir).empty();
}

TEST(CoreDump, SigquitEndsTheRunWithoutACore) {
  TempDir control;
  if (!MachineWritesCoresInto(control.path())) {
    GTEST_SKIP() << "this machine's kernel.core_pattern writes no core into the working directory";
  }
  FakeCluster cluster;
  cluster.Set("kubeconfig", "apiVersion: v1\nkind: Config\n");
  cluster.Set("apply-hang", "");
  TempDir cwd;
  TempDir tmp;
  ProcessSpec spec;
  spec.argv = kUnlimitedCores;
  spec.argv.insert(spec.argv.end(), {VELDRA_BINARY, "--gateway", "10.20.30.40:4318", "--ou", "ou", "--cluster-name",
                                     "prod", "--token", kToken, "--api-key-id", "id", "--api-key-secret", kApiSecret});
  spec.env = {{"PATH", FakeCluster::SearchPath()},
              {"FAKE_CLUSTER_DIR", cluster.dir()},
              {"KUBECONFIG", cluster.dir() + "/kubeconfig"},
              {"HOME", cluster.dir()},
              {"TMPDIR", tmp.path()}};
  spec.cwd = cwd.path();
  spec.trigger = "fake-kubectl: applying";
  spec.trigger_signal = SIGQUIT;

  const ProcessOutcome run = testlib::RunProcess(spec);

  EXPECT_EQ(run.signal, SIGQUIT) << run.out << run.err;
  EXPECT_EQ(filesIn(cwd.path()), std::vector<std::string>());
  EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>());
}

}  // namespace
