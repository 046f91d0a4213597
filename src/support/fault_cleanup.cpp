#include "support/fault_cleanup.h"

#include <dirent.h>  // getdents64: C++ builds define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace support {
namespace {

// Static storage rather than a std::string: a fault may come from a broken heap.
char g_directory[PATH_MAX];
volatile sig_atomic_t g_named = 0;

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Unlinks every file the directory lists, read to its end; returns how many went.
int unlinkEntries(int dir) {
  alignas(dirent64) char buffer[4096];
  int removed = 0;
  ssize_t size;
  while ((size = getdents64(dir, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      if (!isDotOrDotDot(entry->d_name) && unlinkat(dir, entry->d_name, 0) == 0) ++removed;
      at += entry->d_reclen;
    }
  }
  return removed;
}

}  // namespace

void SetFaultCleanupDirectory(const std::string& path) {
  g_named = 0;
  if (path.empty() || path.size() >= sizeof g_directory) return;
  std::memcpy(g_directory, path.c_str(), path.size() + 1);
  g_named = 1;
}

void ClearFaultCleanupDirectory(const std::string& path) {
  if (g_named != 0 && path == g_directory) g_named = 0;
}

void RemoveFaultCleanupDirectory() {
  if (g_named == 0) return;
  const int dir = open(g_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    // Entries removed while the directory is read may hide others from that
    // read; read it again until a pass removes nothing.
    while (unlinkEntries(dir) > 0) lseek(dir, 0, SEEK_SET);
    close(dir);
  }
  rmdir(g_directory);
}

}  // namespace support
