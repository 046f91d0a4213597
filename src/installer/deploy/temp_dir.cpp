#include "installer/deploy/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "support/fault_cleanup.h"

namespace installer {
namespace {

std::string tempRoot() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

}  // namespace

support::Result<TempDir> TempDir::Create(const std::string& prefix) {
  std::string root = tempRoot();
  if (!root.ends_with('/')) root += '/';
  // mkdtemp makes the directory with mode 0700 and retries nothing itself;
  // its six random letters make a clash unlikely enough.
  const std::string pattern = root + prefix + "XXXXXX";
  std::string path = pattern;
  if (mkdtemp(path.data()) == nullptr) {
    const int error = errno;
    return support::Error("mkdir " + pattern + ": " + std::strerror(error));
  }
  // Until its owner removes it, a fault that runs no destructor still must.
  support::SetFaultCleanupDirectory(path);
  return TempDir(std::move(path));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  // Only now: a fault during the removal still finishes it.
  support::ClearFaultCleanupDirectory(path_);
}

}  // namespace installer
