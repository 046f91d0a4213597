#pragma once

#include <string>
#include <utility>

#include "support/error.h"

namespace installer {

// A private directory (mode 0700 whatever the umask) that is removed, with
// all it holds, when its owner goes away, without allocating; where that
// removal fails, a line on standard error names the path. The newest one is
// also removed by a fatal fault (see fault_cleanup.h).
class TempDir {
 public:
  // Creates "<prefix><random part>" inside TMPDIR when that is set and
  // non-empty, else inside /tmp.
  static support::Result<TempDir> Create(const std::string& prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // The directory's path, as made from TMPDIR or /tmp.
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}

  std::string path_;  // empty once moved from
};

}  // namespace installer
