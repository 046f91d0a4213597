#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/unique_fd.h"

namespace installer {

// How a child ended: by an exit code or by a signal, never both.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // 0 when the child exited
  bool core_dumped = false;
};

// None for exit code 0; "exit status N", or "signal: <description>" with
// " (core dumped)" when the child left a core.
support::Status ExitError(const ExitStatus& status);

// What to start: no shell, no search path; the caller has resolved `path`.
struct SpawnRequest {
  std::string path;
  std::vector<std::string> argv;                // argv[0] included
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; ours when absent
  int stdout_fd = -1;                           // ours when -1
  int stderr_fd = -1;                           // ours when -1
};

// True for the error numbers of a process or system that runs short of
// descriptors, memory or process slots: no fault of the program to be run.
bool RunningShort(int error_number);

// A descriptor that becomes readable once `pid` has ended; invalid where the
// kernel offers none.
support::UniqueFd OpenPidFd(pid_t pid);

// One started child, owned: dropping it before it has been reaped kills it
// and reaps it if it has died by then.
class ChildProcess {
 public:
  // Starts the child with standard input from /dev/null, default signal
  // dispositions and an empty signal mask, whatever ours are. On failure
  // the error carries the error number, for RunningShort.
  static support::Result<ChildProcess> Spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended, for poll(); -1 when the kernel offers no
  // such descriptor and the caller has to look again now and then.
  int ended_fd() const { return ended_fd_.get(); }
  // Reaps the child when it has ended, without blocking; true once reaped.
  bool TryReap();
  bool reaped() const { return reaped_; }
  // Valid once reaped().
  const ExitStatus& status() const { return status_; }
  // Set when the child could not be waited for (someone else reaped it).
  const support::Status& wait_error() const { return wait_error_; }

 private:
  explicit ChildProcess(pid_t pid);

  pid_t pid_ = -1;
  support::UniqueFd ended_fd_;
  bool reaped_ = false;
  ExitStatus status_;
  support::Status wait_error_;
};

}  // namespace installer
