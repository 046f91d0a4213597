#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace installer {

// `text` on one line for a terminal: each run of white space (line breaks
// included) becomes one space, other characters that are not printable and
// bytes that are not UTF-8 appear as Go's %q escapes them, so that no control
// sequence reaches the terminal. Cut after `limit` characters, marked "...".
std::string TerminalLine(std::string_view text, size_t limit);

}  // namespace installer
