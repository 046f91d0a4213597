#include "installer/deploy/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/fault_cleanup.h"
#include "support/remove_tree.h"

namespace installer {
namespace {

std::string tempRoot() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// Tells the operator, on standard error, what to remove by hand; the run's
// outcome stays as it is. Written piece by piece, allocating nothing.
void warnLeftBehind(const std::string& path, int error) {
  const char* const reason = std::strerror(error);
  const char* const pieces[] = {"Warning: could not remove ", path.c_str(),
                                " (it holds the rendered manifest with the token): ", reason, "\n"};
  for (const char* piece : pieces) {
    for (size_t left = std::strlen(piece); left > 0;) {
      const ssize_t n = write(STDERR_FILENO, piece, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      piece += n;
      left -= static_cast<size_t>(n);
    }
  }
}

}  // namespace

support::Result<TempDir> TempDir::Create(const std::string& prefix) {
  std::string root = tempRoot();
  if (!root.ends_with('/')) root += '/';
  // mkdtemp retries nothing itself; its six random letters make a clash
  // unlikely enough.
  const std::string pattern = root + prefix + "XXXXXX";
  std::string path = pattern;
  if (mkdtemp(path.data()) == nullptr) {
    const int error = errno;
    return support::Error("mkdir " + pattern + ": " + std::strerror(error));
  }
  // mkdtemp asks for 0700 under the umask: 0400 would leave 0300, a directory
  // its owner could not list, and so could not empty or remove.
  if (chmod(path.c_str(), S_IRWXU) != 0) {
    const int error = errno;
    rmdir(path.c_str());
    return support::Error("chmod " + path + ": " + std::strerror(error));
  }
  // Until its owner removes it, a fault that runs no destructor still must.
  support::SetFaultCleanupDirectory(path);
  return TempDir(std::move(path));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // With system calls alone: the removal must not fail where memory has run
  // out, since what stays behind holds the token.
  const int error = support::RemoveTree(path_.c_str());
  // Only now: a fault during the removal still finishes it.
  support::ClearFaultCleanupDirectory(path_);
  if (error != 0) warnLeftBehind(path_, error);
}

}  // namespace installer
