#pragma once

#include <string>

#include "support/error.h"

namespace installer {

// True when a status query on `path` succeeds (links followed; any kind of file).
bool FileExists(const std::string& path);

// Writes `content` to `path` (created or truncated) with permission bits 0644.
support::Status WriteFile(const std::string& path, const std::string& content);

}  // namespace installer
