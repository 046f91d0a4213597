#include "installer/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/unique_fd.h"

namespace installer {
namespace {

support::Error fileError(const char* operation, const std::string& path, int error) {
  return support::Error(std::string(operation) + " " + path + ": " + std::strerror(error));
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

support::Status WriteFile(const std::string& path, const std::string& content) {
  // A new file, never one that someone put there before us, nor a link.
  support::UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fileError("open", path, errno);
  // What the umask took away: a mode of 0200, say, would keep kubectl from
  // reading it. Whatever the umask, no one else may read the token.
  if (fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) return fileError("chmod", path, errno);
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(file.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("write", path, errno);
    written += static_cast<size_t>(n);
  }
  // A full disk on a network file system may show only here.
  // The descriptor is gone after close whatever it returns, so it is not retried.
  if (close(file.release()) != 0) return fileError("close", path, errno);
  return std::nullopt;
}

}  // namespace installer
