#include "installer/process/process_tree.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "installer/process/child_process.h"

namespace installer {
namespace {

// How long the members still get to end once they have been sent SIGKILL.
constexpr std::chrono::milliseconds kSettle{500};

// The parent's pid in /proc/<pid>/stat, or -1. The command name before it
// is in parentheses and may hold anything, parentheses and blanks included,
// so the fields are counted from the last ')'.
pid_t parentOf(const std::string& pid_text) {
  std::ifstream stat("/proc/" + pid_text + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  const size_t name_end = line.rfind(')');
  // ") S <ppid> ..."
  if (name_end == std::string::npos || name_end + 4 >= line.size()) return -1;
  pid_t parent = -1;
  std::from_chars(line.data() + name_end + 4, line.data() + line.size(), parent);
  return parent;
}

// Every process's parent. The kernel can list a process's children
// (/proc/<pid>/task/<tid>/children), but only when built with
// CONFIG_PROC_CHILDREN, which many are not; the whole table is read instead.
std::multimap<pid_t, pid_t> childrenByParent() {
  std::multimap<pid_t, pid_t> children;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return children;
  while (const dirent* entry = readdir(proc.get())) {
    const std::string name = entry->d_name;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    const pid_t parent = parentOf(name);
    if (parent > 0) children.emplace(parent, pid);
  }
  return children;
}

}  // namespace

ProcessTree::ProcessTree(pid_t root) {
  members_.push_back({root, OpenPidFd(root)});
  send(members_.back(), SIGSTOP);
  stopDescendants();
}

void ProcessTree::Signal(int signal) {
  for (const Member& member : members_) send(member, SIGSTOP);
  stopDescendants();
  for (const Member& member : members_) send(member, signal);
  for (const Member& member : members_) send(member, SIGCONT);
}

void ProcessTree::KillAfter(std::chrono::milliseconds grace) {
  waitForMembers(grace);
  Signal(SIGKILL);
  // SIGKILL takes effect when a process is next scheduled; a moment more
  // lets the run end with none of them still standing.
  waitForMembers(kSettle);
}

void ProcessTree::waitForMembers(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A pidfd polls readable once its process has ended.
    std::vector<pollfd> alive;
    for (const Member& member : members_) {
      pollfd watched = {member.handle.get(), POLLIN, 0};
      if (!member.handle.valid()) return;
      if (poll(&watched, 1, 0) == 0) alive.push_back(watched);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (alive.empty() || left.count() <= 0) return;
    // Wakes when any of them ends.
    poll(alive.data(), alive.size(), static_cast<int>(left.count()));
  }
}

void ProcessTree::stopDescendants() {
  for (bool grew = true; grew;) {
    grew = false;
    const std::multimap<pid_t, pid_t> children = childrenByParent();
    for (size_t i = 0; i < members_.size(); ++i) {
      const pid_t parent = members_[i].pid;
      for (auto [at, end] = children.equal_range(parent); at != end; ++at) {
        const pid_t pid = at->second;
        const auto held = [pid](const Member& member) { return member.pid == pid; };
        if (std::any_of(members_.begin(), members_.end(), held)) continue;
        Member member{pid, OpenPidFd(pid)};
        // The pid may have ended and been taken by another process between
        // the reading and the opening; a process the held parent started has
        // that parent still, since a stopped parent can neither start nor reap.
        if (parentOf(std::to_string(pid)) != parent) continue;
        send(member, SIGSTOP);
        members_.push_back(std::move(member));
        grew = true;
      }
    }
  }
}

void ProcessTree::send(const Member& member, int signal) const {
  if (member.handle.valid()) {
    syscall(SYS_pidfd_send_signal, member.handle.get(), signal, nullptr, 0);
  } else {
    kill(member.pid, signal);
  }
}

}  // namespace installer
