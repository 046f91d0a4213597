#include "installer/process/command_runner.h"

#include <fcntl.h>
#include <unistd.h>  // also declares environ: C++ builds define _GNU_SOURCE

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/process/child_process.h"
#include "installer/process/child_supervisor.h"
#include "installer/process/interrupt.h"
#include "installer/process/kubeconfig_discovery.h"
#include "installer/process/path_lookup.h"

namespace installer {
namespace {

// The environment a kubectl child gets: ours, with the discovered kubeconfig
// as the only KUBECONFIG entry, since kubectl reads the first of duplicates.
std::optional<std::vector<std::string>> childEnvironment(const std::string& name) {
  if (name != "kubectl") return std::nullopt;
  const std::string kubeconfig = findKubeconfig();
  if (kubeconfig.empty()) return std::nullopt;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KUBECONFIG=", 11) != 0) env.emplace_back(*entry);
  }
  env.push_back("KUBECONFIG=" + kubeconfig);
  return env;
}

// The child to start for `name` and `args`, or why it cannot start.
support::Result<SpawnRequest> prepare(const std::string& name, const std::vector<std::string>& args) {
  const char* search_path = std::getenv("PATH");
  support::Result<std::string> path = LookPath(name, search_path == nullptr ? "" : search_path);
  // Discovery runs even for a kubectl that is missing, as its note is part of the run.
  std::optional<std::vector<std::string>> env = childEnvironment(name);
  if (!path) return path.error();
  if (PendingInterrupt() != 0) return InterruptedError();
  SpawnRequest request{std::move(path).value(), {name}, std::move(env), -1};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  return request;
}

}  // namespace

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  support::Result<SpawnRequest> request = prepare(name, args);
  if (!request) return {{}, request.error()};
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {{}, support::Error(std::string("pipe: ") + std::strerror(errno))};
  support::UniqueFd read_end(ends[0]);
  support::UniqueFd write_end(ends[1]);
  // Only our end reads without blocking; the child's end stays an ordinary pipe.
  fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  SpawnRequest spawn = std::move(request).value();
  spawn.output_fd = write_end.get();
  support::Result<ChildProcess> child = ChildProcess::Spawn(spawn);
  // Only the child may hold the write end, or the output would never end.
  write_end.reset();
  if (!child) return {{}, child.error()};
  CommandResult result;
  result.error = SuperviseChild(std::move(child).value(), std::move(read_end), &result.output, timeout);
  return result;
}

support::Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
  support::Result<SpawnRequest> request = prepare(name, args);
  if (!request) return request.error();
  // What we printed before must come before what the child prints.
  FlushStandardOutput();
  std::fflush(stderr);
  // Its reader gone, standard output stops the run before a child starts.
  if (PendingInterrupt() != 0) return InterruptedError();
  support::Result<ChildProcess> child = ChildProcess::Spawn(request.value());
  if (!child) return child.error();
  return SuperviseChild(std::move(child).value(), support::UniqueFd(), nullptr, timeout);
}

}  // namespace installer
