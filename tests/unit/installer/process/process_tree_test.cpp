// The tree of a child we stop, where pids are reused: in a pid namespace of
// its own, a member that has died has its pid taken by another process (the
// operator's, say) with a child of its own; stopping the tree again must
// reach neither.
#include "installer/process/process_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "testlib/files.h"

namespace {

using namespace std::chrono_literals;

// Runs in the namespace's first process (its init, which reaps every orphan).
// Exit statuses: 0 the other process's child was left alone, 1 it was
// stopped or killed, 10 and more: the set-up went otherwise.
[[noreturn]] void reuseAMembersPid() {
  if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(10);
  // The "kubectl": a shell that starts a helper and waits.
  int ready[2];
  if (pipe(ready) != 0) _exit(11);
  const pid_t kubectl = fork();
  if (kubectl == 0) {
    dup2(ready[1], STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", "sleep 600 & echo $!; wait", nullptr);
    _exit(127);
  }
  close(ready[1]);
  char text[32] = {};
  if (read(ready[0], text, sizeof text - 1) <= 0) _exit(12);
  const pid_t helper = static_cast<pid_t>(std::atoi(text));
  installer::ProcessTree tree(kubectl);
  tree.Signal(SIGTERM);
  // Both end; as the namespace's init this process reaps both.
  for (int reaped = 0; reaped < 2;) {
    if (waitpid(-1, nullptr, 0) > 0) ++reaped;
  }
  // The helper's pid goes to another process next, which starts a child; a
  // clock tick later (start times count in ticks: a pid reused within the
  // tick of the member's start is a known limit).
  std::this_thread::sleep_for(30ms);
  const int last_pid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
  if (last_pid < 0) _exit(13);
  const std::string before = std::to_string(helper - 1);
  int other_ready[2];
  if (pipe(other_ready) != 0) _exit(14);
  if (write(last_pid, before.data(), before.size()) != static_cast<ssize_t>(before.size())) _exit(15);
  const pid_t other = fork();
  if (other == 0) {
    dup2(other_ready[1], STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", "sleep 600 & echo $!; wait", nullptr);
    _exit(127);
  }
  close(other_ready[1]);
  if (other != helper) _exit(16);
  char other_text[32] = {};
  if (read(other_ready[0], other_text, sizeof other_text - 1) <= 0) _exit(17);
  const pid_t others_child = static_cast<pid_t>(std::atoi(other_text));
  tree.Signal(SIGKILL);
  std::this_thread::sleep_for(200ms);
  // Not reaped: still the other's child, running or killed.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(others_child));
  const std::string stat = testlib::ReadFileOrEmpty(path);
  const size_t state = stat.rfind(')') + 2;
  const bool untouched = state < stat.size() && stat[state] == 'S';
  kill(others_child, SIGKILL);
  kill(other, SIGKILL);
  _exit(untouched ? 0 : 1);
}

TEST(ProcessTreeReusedPids, AMemberThatDiedIsNoParentAndNoTarget) {
  const pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(20);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(21);
    const pid_t init = fork();
    if (init == 0) {
      try {
        reuseAMembersPid();
      } catch (...) {
        _exit(22);
      }
    }
    int status = 0;
    if (init < 0 || waitpid(init, &status, 0) != init) _exit(23);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 24);
  }
  int status = 0;
  ASSERT_EQ(waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 20 || WEXITSTATUS(status) == 21 || WEXITSTATUS(status) == 13) {
    GTEST_SKIP() << "no pid namespace of our own here (needs root), status " << WEXITSTATUS(status);
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other process's child was stopped or killed; 10+: set-up";
}

}  // namespace
