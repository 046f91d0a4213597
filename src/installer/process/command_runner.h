#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/error.h"

namespace installer {

// How long a child may run before it is stopped.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{30};

// A captured run: the child's standard output, and the outcome (absent when
// it exited with status 0), followed by what it wrote on standard error.
struct CommandResult {
  std::string output;
  support::Status error;
};

// Runs `name` with `args`, capturing its standard output as the answer. What
// it writes on standard error goes into the error when it fails; when it
// succeeds, that goes to our standard error, once for each distinct text.
CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = kDefaultCommandTimeout);

// Runs `name` with `args`, its output going straight to ours.
support::Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout = kDefaultCommandTimeout);

}  // namespace installer
