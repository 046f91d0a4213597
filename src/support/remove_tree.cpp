#include "support/remove_tree.h"

#include <dirent.h>  // getdents64: C++ builds define _GNU_SOURCE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace support {
namespace {

// Deeper than anything the installer writes; each level takes a descriptor
// and a buffer on the stack.
constexpr int kMaxDepth = 8;

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int emptyDirectory(int dir, int depth);

// Removes the entry `name` of `dir`, a file or a directory with its content.
bool removeEntry(int dir, const char* name, int depth) {
  if (unlinkat(dir, name, 0) == 0) return true;
  if (errno != EISDIR || depth >= kMaxDepth) return false;
  const int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return false;
  emptyDirectory(sub, depth + 1);
  close(sub);
  return unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

// Removes what `dir` lists, read to its end; returns how many entries went.
int removeListed(int dir, int depth) {
  alignas(dirent64) char buffer[4096];
  int removed = 0;
  ssize_t size;
  while ((size = getdents64(dir, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      if (!isDotOrDotDot(entry->d_name) && removeEntry(dir, entry->d_name, depth)) ++removed;
      at += entry->d_reclen;
    }
  }
  return removed;
}

int emptyDirectory(int dir, int depth) {
  // A umask of 0400, say, leaves a directory that its owner cannot list.
  fchmod(dir, S_IRWXU);
  // Entries removed while the directory is read may hide others from that
  // read; read it again until a pass removes nothing.
  int removed = 0;
  for (int pass; (pass = removeListed(dir, depth)) > 0; lseek(dir, 0, SEEK_SET)) removed += pass;
  return removed;
}

}  // namespace

int RemoveTree(const char* path) {
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT ? 0 : errno;
  emptyDirectory(dir, 0);
  close(dir);
  if (rmdir(path) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace support
