#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag_set.h"

namespace app {

// Overwrites each secret value at `places` with "x" in the argument strings
// `args` themselves (the memory that /proc/PID/cmdline and ps read), keeping
// its length, the other arguments and their count as they are. `args` and
// `places` are those of one FlagSet::Parse.
void HideSecretArguments(std::span<char* const> args, std::span<const cli::SecretPlace> places);

// Where values of the options named `secret_names` stand among `args` from
// `first_unread` on, which the parser left unread: "-name=value" or
// "--name=value", and the argument after "-name" or "--name". Those are not
// used, but they must not stay in the process table either.
std::vector<cli::SecretPlace> UnreadSecretPlaces(std::span<const std::string> args, size_t first_unread,
                                                 std::span<const std::string_view> secret_names);

}  // namespace app
