#include "support/fault_cleanup.h"

#include <limits.h>
#include <signal.h>

#include <cstring>

#include "support/remove_tree.h"

namespace support {
namespace {

// Static storage rather than a std::string: a fault may come from a broken heap.
char g_directory[PATH_MAX];
volatile sig_atomic_t g_named = 0;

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
  if (g_named != 0) RemoveTree(g_directory);
}

}  // namespace support
