#pragma once

#include <string>

#include "support/error.h"

namespace installer {

// True when a status query on `path` succeeds (links followed; any kind of file).
bool FileExists(const std::string& path);

// Writes `content` to the new file `path` with permission bits 0600, whatever
// the umask; fails when `path` exists already.
support::Status WriteFile(const std::string& path, const std::string& content);

}  // namespace installer
