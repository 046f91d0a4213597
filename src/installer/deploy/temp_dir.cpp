#include "installer/deploy/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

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
  return TempDir(std::move(path));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace installer
