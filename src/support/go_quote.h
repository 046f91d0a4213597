#pragma once

#include <string>

namespace support {

// Quotes `text` in double quotes the way Go's %q does: quote, backslash and
// control characters escaped, bytes that are not valid UTF-8 as \xNN.
std::string GoQuote(const std::string& text);

}  // namespace support
