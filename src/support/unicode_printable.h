#pragma once

#include <span>
#include <string_view>

namespace support {

// An inclusive range of Unicode code points.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The printable code points, in ascending disjoint ranges: letters, marks,
// numbers, punctuation, symbols and U+0020, as the build read them from the
// Unicode Character Database (generated source).
std::span<const CodePointRange> PrintableRanges();

// The version of the Unicode Character Database the build read, "15.0.0".
std::string_view UnicodeVersion();

// True when `code` is printable in the sense of Go's strconv.IsPrint.
bool IsPrint(char32_t code);

}  // namespace support
