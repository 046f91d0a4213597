#pragma once

#include <span>

#include "cli/flag_set.h"

namespace app {

// Overwrites each secret value at `places` with "x" in the argument strings
// `args` themselves (the memory that /proc/PID/cmdline and ps read), keeping
// its length, the other arguments and their count as they are. `args` and
// `places` are those of one FlagSet::Parse.
void HideSecretArguments(std::span<char* const> args, std::span<const cli::SecretPlace> places);

}  // namespace app
