#include "installer/process/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace installer {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_pending = 0;
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[3];
bool g_handled[3] = {false, false, false};

void record(int signal) {
  if (g_pending == 0) g_pending = signal;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  g_pending = 0;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  struct sigaction action = {};
  action.sa_handler = record;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < 3; ++i) {
    // A signal the operator's shell set to be ignored (nohup, or "trap '' INT")
    // stays ignored, as make and the shells leave it.
    g_handled[i] = sigaction(kSignals[i], nullptr, &g_previous[i]) == 0 && g_previous[i].sa_handler != SIG_IGN;
    if (g_handled[i]) sigaction(kSignals[i], &action, nullptr);
  }
}

InterruptGuard::~InterruptGuard() {
  for (size_t i = 0; i < 3; ++i) {
    if (g_handled[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_handled[i] = false;
  }
  for (int& fd : g_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int PendingInterrupt() { return g_pending; }

int InterruptFd() { return g_pipe[0]; }

void ReraisePendingInterrupt() {
  const int signal = g_pending;
  if (signal == 0) return;
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
}

support::Error InterruptedError() { return support::Error("interrupted by signal"); }

bool PauseUnlessInterrupted(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (g_pending == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    struct pollfd watch = {InterruptFd(), POLLIN, 0};
    poll(&watch, InterruptFd() >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
  return false;
}

}  // namespace installer
