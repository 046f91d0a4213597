#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace installer {

// How long a child may run before it is stopped.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{30};

// A program to run: no shell; a name without "/" is looked up in PATH.
struct Command {
  std::string name;
  std::vector<std::string> args;
  // "NAME=value" entries; ours when absent; never the secrets' variables
  // (secret_variables.h)
  std::optional<std::vector<std::string>> env;
  std::chrono::milliseconds timeout = kDefaultCommandTimeout;
};

// How a program's run went: its standard output (captured runs only), what
// it wrote on standard error (captured runs only), and its failure, absent
// when it exited with status 0; a captured run's failure ends with what it
// wrote on standard error, but for an answer this process refused
// (`refused`), which keeps nothing of what the program wrote.
struct CommandResult {
  std::string output;
  std::string standard_error;
  support::Status error;
  bool refused = false;
};

// Runs `command`, capturing its standard output as the answer and its
// standard error apart. An answer of more than kMaxCaptured is refused: a
// failed run marked `refused`, the child stopped. Fails, rather than giving a
// result, when this process could not run it (no descriptor, memory or
// process slot).
support::Result<CommandResult> RunCommand(const Command& command);

// Runs `command` with its output going straight to ours; fails as RunCommand
// does when this process could not run it.
support::Result<CommandResult> RunCommandWithOutput(const Command& command);

}  // namespace installer
