#include "installer/process/command_runner.h"

#include <fcntl.h>
#include <unistd.h>  // also declares environ: C++ builds define _GNU_SOURCE

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/process/child_process.h"
#include "installer/process/child_supervisor.h"
#include "installer/process/interrupt_guard.h"
#include "installer/process/path_lookup.h"
#include "installer/process/stdout_health.h"
#include "installer/secret_variables.h"
#include "support/unicode_space.h"

namespace installer {
namespace {

// The child to start for `command`, or why it cannot start.
support::Result<SpawnRequest> prepare(const Command& command) {
  const char* search_path = std::getenv("PATH");
  support::Result<std::string> path = LookPath(command.name, search_path == nullptr ? "" : search_path);
  if (!path) return path.error();
  if (PendingInterrupt() != 0) return InterruptedError();
  // Ours when the command names none, less the secrets' variables either
  // way: the front end has taken them, and no child needs them.
  std::vector<std::string> env;
  if (command.env) {
    for (const std::string& entry : *command.env) {
      if (!IsSecretVariableEntry(entry)) env.push_back(entry);
    }
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!IsSecretVariableEntry(*entry)) env.emplace_back(*entry);
    }
  }
  SpawnRequest request{std::move(path).value(), {command.name}, std::move(env), -1, -1};
  request.argv.insert(request.argv.end(), command.args.begin(), command.args.end());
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

// Starts the child. A start that failed for want of resources is ours, and
// returned; any other, a file that may not be run, is the program's failure
// and goes into `ran`.
support::Status start(const SpawnRequest& request, std::optional<ChildProcess>& child, CommandResult& ran) {
  support::Result<ChildProcess> started = ChildProcess::Spawn(request);
  if (started) {
    child.emplace(std::move(started).value());
  } else if (RunningShort(started.error().error_number())) {
    return started.error();
  } else {
    ran.error = started.error();
  }
  return std::nullopt;
}

// A failed query's explanation is what the program said on standard error.
support::Error withStandardError(const support::Error& failure, const std::string& standard_error) {
  const std::string_view said = support::TrimSpace(standard_error);
  if (said.empty()) return failure;
  return support::Error(failure.message() + ": " + std::string(said));
}

}  // namespace

support::Result<CommandResult> RunCommand(const Command& command) {
  support::Result<SpawnRequest> request = prepare(command);
  if (!request) return CommandResult{{}, {}, request.error()};
  support::Result<Pipe> out = makePipe();
  if (!out) return out.error();
  support::Result<Pipe> err = makePipe();
  if (!err) return err.error();
  Pipe standard_output = std::move(out).value();
  Pipe standard_error = std::move(err).value();
  SpawnRequest spawn = std::move(request).value();
  spawn.stdout_fd = standard_output.write_end.get();
  spawn.stderr_fd = standard_error.write_end.get();
  CommandResult ran;
  std::optional<ChildProcess> child;
  const support::Status ours = start(spawn, child, ran);
  // Only the child may hold the write ends, or its output would never end.
  standard_output.write_end.reset();
  standard_error.write_end.reset();
  if (ours) return *ours;
  if (!child) return ran;

  std::vector<Capture> captures;
  captures.push_back({std::move(standard_output.read_end), &ran.output});
  captures.push_back({std::move(standard_error.read_end), &ran.standard_error});
  const support::Status failure = SuperviseChild(std::move(*child), std::move(captures), command.timeout);
  if (ran.output.size() > kMaxCaptured || ran.standard_error.size() > kMaxCaptured) {
    CommandResult refused;
    refused.error = support::Error(command.name + ": refused an answer of more than " +
                                   std::to_string(kMaxCaptured >> 20) + " MiB");
    refused.refused = true;
    return refused;
  }
  if (failure) ran.error = withStandardError(*failure, ran.standard_error);
  return ran;
}

support::Result<CommandResult> RunCommandWithOutput(const Command& command) {
  support::Result<SpawnRequest> request = prepare(command);
  if (!request) return CommandResult{{}, {}, request.error()};
  // What we printed before must come before what the child prints.
  FlushStandardOutput();
  std::fflush(stderr);
  // Its reader gone, standard output stops the run before a child starts.
  if (PendingInterrupt() != 0) return CommandResult{{}, {}, InterruptedError()};
  CommandResult ran;
  std::optional<ChildProcess> child;
  const support::Status ours = start(request.value(), child, ran);
  if (ours) return *ours;
  if (!child) return ran;
  ran.error = SuperviseChild(std::move(*child), {}, command.timeout);
  // The child may have met a reader that has gone, and died of it.
  FlushStandardOutput();
  return ran;
}

}  // namespace installer
