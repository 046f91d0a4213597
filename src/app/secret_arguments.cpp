#include "app/secret_arguments.h"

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

}  // namespace app
