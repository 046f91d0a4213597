#pragma once

#include <cstddef>
#include <string_view>

namespace support {

// The length of the valid UTF-8 sequence that starts at `text[i]` (1 for an
// ASCII byte), or 0 when none does: a stray continuation byte, a truncated
// or overlong sequence, a surrogate or a code point past U+10FFFF.
size_t Utf8SequenceLength(std::string_view text, size_t i);

}  // namespace support
