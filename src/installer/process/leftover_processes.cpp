#include "installer/process/leftover_processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;

// How often to look for children that are still there.
constexpr std::chrono::milliseconds kLookInterval{20};
// How long a child that ignores SIGKILL's verdict (one we may not signal, or
// one stuck in the kernel) is still waited for.
constexpr std::chrono::seconds kGiveUpAfterKill{1};

// The parent's pid in /proc/<pid>/stat, or -1. The command name before it
// is in parentheses and may hold anything, parentheses and blanks included,
// so the fields are counted from the last ')'.
pid_t parentOf(const char* pid_text) {
  std::ifstream stat(std::string("/proc/") + pid_text + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  const size_t name_end = line.rfind(')');
  // ") S <ppid> ..."
  if (name_end == std::string::npos || name_end + 4 >= line.size()) return -1;
  const char* begin = line.data() + name_end + 4;
  pid_t parent = -1;
  std::from_chars(begin, line.data() + line.size(), parent);
  return parent;
}

// True once the child is reaped, or was reaped by someone else already.
bool reap(pid_t pid) {
  int ignored;
  pid_t result;
  do {
    result = waitpid(pid, &ignored, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result != 0;
}

}  // namespace

void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

std::vector<pid_t> ChildrenOfOurs() {
  std::vector<pid_t> children;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return children;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(proc.get())) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::char_traits<char>::length(name);
    const auto [stop, error] = std::from_chars(name, end, pid);
    if (error != std::errc() || stop != end || pid == self) continue;
    if (parentOf(name) == self) children.push_back(pid);
  }
  return children;
}

void EndLeftoverProcesses(const std::vector<pid_t>& keep, std::chrono::milliseconds grace) {
  const Clock::time_point kill_at = Clock::now() + grace;
  const Clock::time_point give_up = kill_at + kGiveUpAfterKill;
  std::set<pid_t> terminated;
  for (;;) {
    std::vector<pid_t> left;
    for (const pid_t pid : ChildrenOfOurs()) {
      if (std::find(keep.begin(), keep.end(), pid) == keep.end() && !reap(pid)) left.push_back(pid);
    }
    const Clock::time_point now = Clock::now();
    if (left.empty() || now >= give_up) return;
    for (const pid_t pid : left) {
      if (now >= kill_at) {
        kill(pid, SIGKILL);
      } else if (terminated.insert(pid).second) {
        kill(pid, SIGTERM);
        // A stopped process would only act on SIGTERM once continued.
        kill(pid, SIGCONT);
      }
    }
    std::this_thread::sleep_for(kLookInterval);
  }
}

}  // namespace installer
