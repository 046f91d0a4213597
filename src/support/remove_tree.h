#pragma once

namespace support {

// Removes the directory `path` with everything in it, a few levels of
// subdirectories included, with system calls alone: it allocates nothing, so
// it still works where memory has run out, and a signal handler may call it.
// Makes each directory its owner's to list and change (0700) first, so that a
// mode a umask left does not keep it. Returns 0, or the error number of the
// step that left `path` in place.
int RemoveTree(const char* path);

}  // namespace support
