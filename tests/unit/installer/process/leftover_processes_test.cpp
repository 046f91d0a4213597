// Finding our children in /proc and ending those a run left behind.
#include "installer/process/leftover_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testlib/files.h"
#include "testlib/run_process.h"

namespace {

using namespace std::chrono_literals;

// Starts `argv` as a child of ours.
pid_t start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool listed(pid_t pid) {
  const std::vector<pid_t> children = installer::ChildrenOfOurs();
  return std::find(children.begin(), children.end(), pid) != children.end();
}

// A command name may hold ")" and blanks, which must not shift the fields
// that follow it in /proc/<pid>/stat.
TEST(LeftoverProcesses, EndsEveryChildButThoseToKeep) {
  testlib::TempDir dir;
  const std::string odd_name = dir.path() + "/x) 1 (y";
  ASSERT_EQ(symlink("/bin/sleep", odd_name.c_str()), 0);
  installer::AdoptOrphans();
  const pid_t kept = start({"/bin/sleep", "600"});
  const pid_t plain = start({"/bin/sleep", "600"});
  const pid_t odd = start({odd_name, "600"});
  const pid_t deaf = start({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
  const pid_t ended = start({"/bin/true"});
  // The grandchild comes to us only once its parent has been ended.
  const std::string grandchild_file = dir.path() + "/grandchild";
  const pid_t parent = start({"/bin/sh", "-c", "sleep 600 & echo $! >" + grandchild_file + "; wait"});
  while (testlib::ReadFileOrEmpty(grandchild_file).empty()) usleep(10000);
  const pid_t grandchild = std::stoi(testlib::ReadFileOrEmpty(grandchild_file));

  for (const pid_t pid : {kept, plain, odd, deaf, parent}) EXPECT_TRUE(listed(pid)) << pid;
  EXPECT_FALSE(listed(grandchild));

  const auto begin = std::chrono::steady_clock::now();
  installer::EndLeftoverProcesses({kept}, 1s);
  const auto took = std::chrono::steady_clock::now() - begin;

  for (const pid_t pid : {plain, odd, deaf, ended, parent, grandchild}) {
    EXPECT_TRUE(testlib::ProcessGone(pid)) << pid << " was left";
  }
  EXPECT_FALSE(testlib::ProcessGone(kept));
  // The deaf one held out for the grace period, and no longer.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  kill(kept, SIGKILL);
  waitpid(kept, nullptr, 0);
  for (const pid_t pid : {plain, odd, deaf, parent, grandchild}) kill(pid, SIGKILL);
}

}  // namespace
