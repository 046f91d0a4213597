#include "support/unicode_printable.h"

#include <algorithm>

namespace support {

bool IsPrint(char32_t code) {
  const std::span<const CodePointRange> ranges = PrintableRanges();
  // The first range that ends at or after `code` is the only one that can hold it.
  const auto it = std::lower_bound(ranges.begin(), ranges.end(), code,
                                   [](const CodePointRange& range, char32_t c) { return range.last < c; });
  return it != ranges.end() && it->first <= code;
}

}  // namespace support
