#include "installer/process/command_runner.h"

#include <fcntl.h>
#include <unistd.h>  // also declares environ: C++ builds define _GNU_SOURCE

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "installer/process/child_process.h"
#include "installer/process/child_supervisor.h"
#include "installer/process/interrupt.h"
#include "installer/process/kubeconfig_discovery.h"
#include "installer/process/path_lookup.h"
#include "support/unicode_space.h"

namespace installer {
namespace {

using Environment = std::optional<std::vector<std::string>>;

// The environment a kubectl child gets: ours, with the discovered kubeconfig
// as the only KUBECONFIG entry, since kubectl reads the first of duplicates.
support::Result<Environment> childEnvironment(const std::string& name) {
  if (name != "kubectl") return Environment();
  support::Result<std::string> kubeconfig = findKubeconfig();
  if (!kubeconfig) return kubeconfig.error();
  if (kubeconfig.value().empty()) return Environment();
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KUBECONFIG=", 11) != 0) env.emplace_back(*entry);
  }
  env.push_back("KUBECONFIG=" + kubeconfig.value());
  return Environment(std::move(env));
}

// The child to start for `name` and `args`, or why it cannot start.
support::Result<SpawnRequest> prepare(const std::string& name, const std::vector<std::string>& args) {
  const char* search_path = std::getenv("PATH");
  support::Result<std::string> path = LookPath(name, search_path == nullptr ? "" : search_path);
  // Discovery runs even for a kubectl that is missing, as its note is part of the run.
  support::Result<Environment> env = childEnvironment(name);
  if (!env) return env.error();
  if (!path) return path.error();
  if (PendingInterrupt() != 0) return InterruptedError();
  SpawnRequest request{std::move(path).value(), {name}, std::move(env).value(), -1, -1};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  return request;
}

// A pipe whose read end, ours, does not block; the child's end stays an
// ordinary pipe.
struct Pipe {
  support::UniqueFd read_end;
  support::UniqueFd write_end;
};

support::Result<Pipe> makePipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return support::Error(std::string("pipe: ") + std::strerror(errno));
  Pipe made{support::UniqueFd(ends[0]), support::UniqueFd(ends[1])};
  fcntl(made.read_end.get(), F_SETFL, O_NONBLOCK);
  return made;
}

// A failed query's explanation is what kubectl said on standard error.
support::Error withStandardError(const support::Error& failure, const std::string& standard_error) {
  const std::string_view said = support::TrimSpace(standard_error);
  if (said.empty()) return failure;
  return support::Error(failure.message() + ": " + std::string(said));
}

// A successful query may still warn (a credential plugin's notice, an
// insecure kubeconfig); the operator sees it, but the rollout's polls repeat
// the same queries dozens of times, so each text is shown once per run.
void showWarning(const std::string& standard_error) {
  static std::set<std::string> shown;
  if (standard_error.empty() || !shown.insert(standard_error).second) return;
  std::fflush(stdout);
  std::fwrite(standard_error.data(), 1, standard_error.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  support::Result<SpawnRequest> request = prepare(name, args);
  if (!request) return {{}, request.error()};
  support::Result<Pipe> out = makePipe();
  if (!out) return {{}, out.error()};
  support::Result<Pipe> err = makePipe();
  if (!err) return {{}, err.error()};
  Pipe standard_output = std::move(out).value();
  Pipe standard_error = std::move(err).value();
  SpawnRequest spawn = std::move(request).value();
  spawn.stdout_fd = standard_output.write_end.get();
  spawn.stderr_fd = standard_error.write_end.get();
  support::Result<ChildProcess> child = ChildProcess::Spawn(spawn);
  // Only the child may hold the write ends, or its output would never end.
  standard_output.write_end.reset();
  standard_error.write_end.reset();
  if (!child) return {{}, child.error()};

  CommandResult result;
  std::string said;
  std::vector<Capture> captures;
  captures.push_back({std::move(standard_output.read_end), &result.output});
  captures.push_back({std::move(standard_error.read_end), &said});
  if (support::Status failure = SuperviseChild(std::move(child).value(), std::move(captures), timeout)) {
    result.error = withStandardError(*failure, said);
  } else {
    showWarning(said);
  }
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
  return SuperviseChild(std::move(child).value(), {}, timeout);
}

}  // namespace installer
