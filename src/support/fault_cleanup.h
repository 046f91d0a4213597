#pragma once

#include <string>

namespace support {

// Names the one directory that a fatal fault must still remove: the handler of
// SIGSEGV, SIGABRT and the like cannot run destructors. A path too long to keep
// names none. Replaces the directory named before.
void SetFaultCleanupDirectory(const std::string& path);

// Names none, if `path` is the one named.
void ClearFaultCleanupDirectory(const std::string& path);

// Removes the named directory and what it holds (RemoveTree), so that a
// signal handler may call it; failures are ignored.
void RemoveFaultCleanupDirectory();

}  // namespace support
