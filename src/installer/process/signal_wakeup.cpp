#include "installer/process/signal_wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace installer {
namespace {

int g_pipe[2] = {-1, -1};

}  // namespace

void OpenSignalWakeup() {
  if (g_pipe[0] >= 0) return;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
}

void CloseSignalWakeup() {
  for (int& fd : g_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int SignalWakeupFd() { return g_pipe[0]; }

void WakeSignalWaiters() {
  const int saved = errno;
  const char byte = 1;
  // A full pipe wakes the waiters already.
  [[maybe_unused]] const ssize_t ignored = write(g_pipe[1], &byte, 1);
  errno = saved;
}

bool DrainSignalWakeup() {
  bool woken = false;
  char buffer[64];
  while (g_pipe[0] >= 0 && read(g_pipe[0], buffer, sizeof buffer) > 0) woken = true;
  return woken;
}

}  // namespace installer
