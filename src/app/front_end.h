#pragma once

#include <span>

namespace app {

// The version the build stamps in; "0.0.0-dev" when it does not.
extern const char* const Version;

// The whole program: parses `argv` (argument zero included), answers a
// version or usage request, or deploys once. Returns the exit status.
int Run(std::span<char* const> argv);

}  // namespace app
