#include "support/standard_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace support {
namespace {

int g_stdout_error = 0;

}  // namespace

void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is `fd` itself here.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) close(opened);
  }
}

int FlushStdout() {
  errno = 0;
  const bool failed = std::fflush(stdout) != 0;
  const int error = errno;
  if (failed || std::ferror(stdout) != 0) {
    // A write stdio made on its own, when its buffer was full, failed
    // earlier and left no error number.
    NoteStdoutFailure(failed && error != 0 ? error : StandardOutputReaderGone() ? EPIPE : EIO);
  }
  return g_stdout_error;
}

void NoteStdoutFailure(int error) {
  if (g_stdout_error == 0) g_stdout_error = error;
}

bool StandardOutputReaderGone() {
  // A pipe without a reader polls as an error; so does a reset socket.
  struct pollfd watch = {STDOUT_FILENO, POLLOUT, 0};
  return poll(&watch, 1, 0) == 1 && (watch.revents & POLLERR) != 0;
}

}  // namespace support
