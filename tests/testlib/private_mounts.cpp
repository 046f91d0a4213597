#include "testlib/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testlib {
namespace {

bool writeAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

bool writeFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && writeAll(fd, text);
  if (fd >= 0) close(fd);
  return ok;
}

// Gives this process a mount namespace of its own: directly as root, else
// inside a user namespace in which our user is root.
std::string enterMountNamespace() {
  if (unshare(CLONE_NEWNS) == 0) return "";
  const int error = errno;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("no mount namespace: ") + std::strerror(error) +
           "; no user namespace either: " + std::strerror(errno);
  }
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return std::string("cannot map our user into the user namespace: ") + std::strerror(errno);
  }
  return "";
}

// The child's side: the namespace, the mounts, the body. Returns the exit status.
int runChild(int out, const std::vector<std::string>& covered, const std::function<std::vector<std::string>()>& body) {
  std::string failure = enterMountNamespace();
  // Nothing mounted here may reach the machine's own namespace.
  if (failure.empty() && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    failure = std::string("making / private: ") + std::strerror(errno);
  }
  for (const std::string& dir : covered) {
    if (failure.empty() && mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=755") != 0) {
      failure = "mounting a tmpfs on " + dir + ": " + std::strerror(errno);
    }
  }
  if (!failure.empty()) return writeAll(out, failure) ? 2 : 3;
  std::string encoded;
  try {
    for (const std::string& item : body()) encoded += std::to_string(item.size()) + ":" + item;
  } catch (const std::exception& error) {
    return writeAll(out, std::string("the body threw: ") + error.what()) ? 2 : 3;
  }
  return writeAll(out, encoded) ? 0 : 3;
}

std::vector<std::string> decode(const std::string& encoded) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at < encoded.size()) {
    const size_t colon = encoded.find(':', at);
    if (colon == std::string::npos) throw std::runtime_error("garbled answer from the child");
    const size_t size = std::stoul(encoded.substr(at, colon - at));
    items.push_back(encoded.substr(colon + 1, size));
    at = colon + 1 + size;
  }
  return items;
}

}  // namespace

std::vector<std::string> InPrivateMounts(const std::vector<std::string>& covered,
                                         const std::function<std::vector<std::string>()>& body) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(ends[0]);
    // _exit: the child must not run the test program's exit handlers.
    _exit(runChild(ends[1], covered, body));
  }
  close(ends[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("private mount namespace: " + (answer.empty() ? "the child failed" : answer));
  }
  return decode(answer);
}

}  // namespace testlib
