#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/error.h"

namespace installer {

// How long a child may run before it is stopped.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{30};

// A captured run: the child's standard output and error, interleaved as
// written, and the outcome (absent when it exited with status 0).
struct CommandResult {
  std::string output;
  support::Status error;
};

// Runs `name` with `args`, capturing both output streams into one text.
CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = kDefaultCommandTimeout);

// Runs `name` with `args`, its output going straight to ours.
support::Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout = kDefaultCommandTimeout);

}  // namespace installer
