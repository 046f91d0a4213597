#pragma once

#include <string>

namespace testlib {

// A fresh directory under $TMPDIR or /tmp, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name with `mode`, returns the full path.
  std::string Write(const std::string& name, const std::string& content, unsigned mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadFileOrEmpty(const std::string& path);

}  // namespace testlib
