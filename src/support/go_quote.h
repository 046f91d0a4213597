#pragma once

#include <string>

namespace support {

// Quotes `text` in double quotes the way Go's strconv.Quote (and so %q)
// does: quote and backslash escaped; \a \b \f \n \r \t \v; other ASCII
// controls and bytes that are not valid UTF-8 as \xNN; characters that are
// not printable (see IsPrint) as \uNNNN or \UNNNNNNNN; the rest as they are.
std::string GoQuote(const std::string& text);

}  // namespace support
