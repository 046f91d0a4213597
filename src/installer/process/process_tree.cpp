#include "installer/process/process_tree.h"

#include <dirent.h>  // getdents64: C++ builds define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

namespace installer {
namespace {

// How long the members still get to end once they have been sent SIGKILL.
constexpr std::chrono::milliseconds kSettle{500};
// How often to look whether the members have ended.
constexpr std::chrono::milliseconds kLookInterval{20};

// What /proc/<pid>/stat says of a process that we need.
struct ProcStat {
  char state = '?';
  pid_t parent = -1;
  unsigned long long started = 0;
};

// Reads /proc/<pid>/stat into a buffer of its own (no allocation, one
// descriptor for the moment). The command name is in parentheses and may hold
// anything, parentheses and blanks included, so the fields are counted from
// the last ')'.
std::optional<ProcStat> readStat(pid_t pid, bool* no_descriptor = nullptr) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (no_descriptor != nullptr) *no_descriptor = fd < 0 && (errno == EMFILE || errno == ENFILE);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t size;
  do {
    size = read(fd, text, sizeof text - 1);
  } while (size < 0 && errno == EINTR);
  close(fd);
  if (size <= 0) return std::nullopt;
  text[size] = '\0';
  const char* at = std::strrchr(text, ')');
  if (at == nullptr || at[1] != ' ') return std::nullopt;
  at += 2;  // "<state> <ppid> <pgrp> ... <starttime>", starttime being the 20th after the name
  const char* const end = text + size;
  ProcStat stat;
  stat.state = *at;
  for (int field = 1; field < 20 && at < end; ++field) {
    at = std::find(at, end, ' ');
    if (at == end) return std::nullopt;
    ++at;
    if (field == 1) std::from_chars(at, end, stat.parent);
  }
  if (std::from_chars(at, end, stat.started).ec != std::errc()) return std::nullopt;
  return stat;
}

// True while `stat` shows the process that started at `started`, not ended.
bool shows(const std::optional<ProcStat>& stat, unsigned long long started) {
  return stat && stat->started == started && stat->state != 'Z' && stat->state != 'X';
}

// True while the member is the process it was when it joined, and has not ended.
bool alive(pid_t pid, unsigned long long started) { return shows(readStat(pid), started); }

// Every process's parent, by parent. The kernel can list a process's children
// (/proc/<pid>/task/<tid>/children), but only when built with
// CONFIG_PROC_CHILDREN, which many are not; the whole table is read instead,
// one descriptor at a time: the directory's listing first, then each stat.
std::multimap<pid_t, std::pair<pid_t, unsigned long long>> childrenByParent() {
  std::vector<pid_t> pids;
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc >= 0) {
    alignas(dirent64) char buffer[8192];
    ssize_t size;
    while ((size = getdents64(proc, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < size;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        const char* name_end = name + std::strlen(name);
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name, name_end, pid);
        if (error == std::errc() && end == name_end) pids.push_back(pid);
      }
    }
    close(proc);
  }
  std::multimap<pid_t, std::pair<pid_t, unsigned long long>> children;
  for (const pid_t pid : pids) {
    const std::optional<ProcStat> stat = readStat(pid);
    if (stat && stat->parent > 0) children.emplace(stat->parent, std::pair{pid, stat->started});
  }
  return children;
}

}  // namespace

ProcessTree::ProcessTree(pid_t root) {
  if (const std::optional<ProcStat> stat = readStat(root)) {
    members_.push_back({root, stat->started});
    send(members_.back(), SIGSTOP);
  }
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
    const bool any_alive = std::any_of(members_.begin(), members_.end(),
                                       [](const Member& member) { return alive(member.pid, member.started); });
    const auto left = deadline - std::chrono::steady_clock::now();
    if (!any_alive || left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kLookInterval));
  }
}

void ProcessTree::stopDescendants() {
  for (bool grew = true; grew;) {
    grew = false;
    const auto children = childrenByParent();
    for (size_t i = 0; i < members_.size(); ++i) {
      const Member parent = members_[i];
      // A member that died is no parent: whatever took its pid since has
      // children that are none of ours.
      if (!alive(parent.pid, parent.started)) continue;
      for (auto [at, end] = children.equal_range(parent.pid); at != end; ++at) {
        const Member child{at->second.first, at->second.second};
        const auto held = [&child](const Member& member) {
          return member.pid == child.pid && member.started == child.started;
        };
        if (std::any_of(members_.begin(), members_.end(), held)) continue;
        // The child must have been started after its parent, or it is a
        // process that had the parent's pid as parent before that pid was
        // the member's.
        if (child.started < parent.started) continue;
        send(child, SIGSTOP);
        members_.push_back(child);
        grew = true;
      }
    }
  }
}

void ProcessTree::send(const Member& member, int signal) {
  // A pidfd names one process however its pid is reused later: opened, then
  // checked to be the member, it cannot reach another. Where the kernel or a
  // descriptor limit gives none, the member is checked just before kill();
  // a stopped member cannot end by itself in between.
  int handle = static_cast<int>(syscall(SYS_pidfd_open, member.pid, 0));
  bool no_descriptor = false;
  std::optional<ProcStat> stat = readStat(member.pid, &no_descriptor);
  if (no_descriptor && handle >= 0) {
    // The pidfd took the last descriptor: the check needs it more.
    close(handle);
    handle = -1;
    stat = readStat(member.pid);
  }
  if (!shows(stat, member.started)) {
    if (handle >= 0) close(handle);
    return;
  }
  if (handle >= 0) {
    syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0);
    close(handle);
  } else {
    kill(member.pid, signal);
  }
}

}  // namespace installer
