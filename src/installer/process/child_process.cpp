#include "installer/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>  // also declares environ: C++ builds define _GNU_SOURCE

#include <cerrno>
#include <cstring>
#include <utility>

namespace installer {
namespace {

// Every signal but those the program found ignored when it started: a child
// gets what a plain exec from the operator's shell would give it, so a run
// under nohup keeps SIGHUP ignored in kubectl too. Read before main, ahead of
// any handler of ours or of a library.
sigset_t signalsToDefault() {
  sigset_t set;
  sigfillset(&set);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) sigdelset(&set, signal);
  }
  sigdelset(&set, SIGKILL);
  sigdelset(&set, SIGSTOP);
  return set;
}

const sigset_t kSignalsToDefault = signalsToDefault();

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

// posix_spawn's settings objects, released on every way out.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Returns 0 or the error number of the first step that failed.
  int Prepare(int stdout_fd, int stderr_fd) {
    // A blocked signal, or one ignored since the start, would survive the
    // exec; kubectl must still stop on the operator's Ctrl-C even while we
    // hold SIGINT ourselves.
    sigset_t none;
    sigemptyset(&none);
    int error = posix_spawnattr_setsigdefault(&attributes_, &kSignalsToDefault);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &none);
    if (error == 0) error = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (error == 0) error = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0 && error == 0) error = posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0 && error == 0) error = posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO);
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

ExitStatus decode(int wait_status) {
  ExitStatus status;
  if (WIFSIGNALED(wait_status)) {
    status.signal = WTERMSIG(wait_status);
    status.core_dumped = WCOREDUMP(wait_status);
  } else {
    status.code = WEXITSTATUS(wait_status);
  }
  return status;
}

}  // namespace

support::Status ExitError(const ExitStatus& status) {
  if (status.signal != 0) {
    return support::Error(std::string("signal: ") + strsignal(status.signal) +
                          (status.core_dumped ? " (core dumped)" : ""));
  }
  if (status.code != 0) return support::Error("exit status " + std::to_string(status.code));
  return std::nullopt;
}

support::Result<ChildProcess> ChildProcess::Spawn(const SpawnRequest& request) {
  SpawnSettings settings;
  int error = settings.Prepare(request.stdout_fd, request.stderr_fd);
  if (error == 0) {
    std::vector<char*> argv = pointers(request.argv);
    std::vector<char*> env = request.env ? pointers(*request.env) : std::vector<char*>{};
    pid_t pid = -1;
    // posix_spawn reports through its result and leaves errno alone.
    error = posix_spawn(&pid, request.path.c_str(), settings.actions(), settings.attributes(), argv.data(),
                        request.env ? env.data() : environ);
    if (error == 0) return ChildProcess(pid);
  }
  return support::Error(request.path + ": " + std::strerror(error), error);
}

bool RunningShort(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM || error_number == EAGAIN;
}

// Through syscall(2) rather than <sys/pidfd.h>: glibc 2.36 as first released
// declares pidfd_open without C linkage, so a C++ call to it does not link
// on a stock Debian 12 machine.
support::UniqueFd OpenPidFd(pid_t pid) { return support::UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }

ChildProcess::ChildProcess(pid_t pid) : pid_(pid), ended_fd_(OpenPidFd(pid)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ended_fd_(std::move(other.ended_fd_)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      wait_error_(std::move(other.wait_error_)) {}

ChildProcess::~ChildProcess() {
  // A child that cannot die (stuck in the kernel, or frozen) is not waited
  // for: it stays a zombie of ours until we end, and init reaps it then.
  if (reaped_) return;
  kill(pid_, SIGKILL);
  TryReap();
}

bool ChildProcess::TryReap() {
  if (reaped_) return true;
  int wait_status = 0;
  pid_t result;
  do {
    result = waitpid(pid_, &wait_status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  reaped_ = true;
  ended_fd_.reset();
  if (result == pid_) {
    status_ = decode(wait_status);
  } else {
    // With SIGCHLD ignored the kernel reaps for us and the outcome is lost;
    // that must not read as success.
    wait_error_ = support::Error(std::string("wait: ") + std::strerror(errno));
  }
  return true;
}

}  // namespace installer
