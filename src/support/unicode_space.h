#pragma once

#include <string_view>

namespace support {

// `text` without the Unicode white space (ASCII blanks and controls such as
// tab and line feed, and U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 in UTF-8) at either end. Bytes that are not
// valid UTF-8 are kept.
std::string_view TrimSpace(std::string_view text);

}  // namespace support
