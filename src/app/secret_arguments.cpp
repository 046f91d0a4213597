#include "app/secret_arguments.h"

#include <algorithm>
#include <cstring>

namespace app {

void HideSecretArguments(std::span<char* const> args, std::span<const cli::SecretPlace> places) {
  for (const cli::SecretPlace& place : places) {
    if (place.arg >= args.size() || args[place.arg] == nullptr) continue;
    char* const arg = args[place.arg];
    const size_t length = std::strlen(arg);
    // The parser found the value in a copy of this very string, so the offset
    // lies within it; checked all the same, since this writes to memory.
    if (place.offset > length) continue;
    // As database clients hide a password: the same number of bytes, so the
    // memory's layout, the terminating NULs and what follows stay as they are.
    std::memset(arg + place.offset, 'x', length - place.offset);
  }
}

std::vector<cli::SecretPlace> UnreadSecretPlaces(std::span<const std::string> args, size_t first_unread,
                                                 std::span<const std::string_view> secret_names) {
  std::vector<cli::SecretPlace> places;
  for (size_t at = first_unread; at < args.size(); ++at) {
    std::string_view arg = args[at];
    if (arg.size() < 2 || arg[0] != '-') continue;
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    const std::string_view rest = arg.substr(dashes);
    const size_t eq = rest.find('=');
    const std::string_view name = rest.substr(0, eq);
    if (std::find(secret_names.begin(), secret_names.end(), name) == secret_names.end()) continue;
    if (eq != std::string_view::npos) {
      places.push_back({at, dashes + eq + 1});
    } else if (at + 1 < args.size()) {
      places.push_back({++at, 0});
    }
  }
  return places;
}

}  // namespace app
