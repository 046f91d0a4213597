#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/error.h"

namespace installer {

// What the operator chose on the command line. One record per run, owned by
// the front end; everything else works on it through a reference.
struct Config {
  std::string GatewayIP;
  std::string OU;
  std::string ClusterName;
  std::string Kubeconfig;
  std::string GatewayToken;  // secret: never printed
  std::string APIKeyID;
  std::string APIKeySecret;  // secret: never printed

  // Exchanges the API key for a gateway token when an ID and no token were
  // given, and stores the token; prints its two progress lines.
  support::Status ResolveGatewayToken();
};

// The explicit kubeconfig path from the command line, empty when not given.
extern std::string KubeconfigPath;

// How long a child may run before it is stopped.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{30};

// True when a status query on `path` succeeds (links followed; any kind of file).
bool FileExists(const std::string& path);

// The first kubeconfig candidate that exists, or "" when none does.
std::string findKubeconfig();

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

// Writes `content` to `path` (created or truncated) with permission bits 0644.
support::Status WriteFile(const std::string& path, const std::string& content);

}  // namespace installer
