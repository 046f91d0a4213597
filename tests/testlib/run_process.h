#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testlib {

// What a finished child left behind.
struct ProcessOutcome {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the ending signal, or 0
};

struct ProcessSpec {
  std::vector<std::string> argv;
  // Environment changes: a value sets the variable, std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;  // start from an empty environment
  std::string cwd;         // empty: ours
  std::chrono::seconds timeout{120};
  // Once `trigger` appears in the child's standard output, `at_trigger` is
  // called with its pid, then `trigger_signal` is sent to it (either may be unset).
  std::string trigger;
  std::function<void(pid_t)> at_trigger;
  int trigger_signal = 0;
};

// Runs a child with stdout and stderr captured apart and stdin from /dev/null.
ProcessOutcome RunProcess(const ProcessSpec& spec);

// True when no process `pid` exists any more, not even as a zombie.
bool ProcessGone(pid_t pid);

// True when `pid` runs no more: gone, or a zombie. For a process that is not
// our child, whose reaping is up to its new parent (init may take seconds).
bool ProcessEnded(pid_t pid);

}  // namespace testlib
