#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// `text` as a terminal shows it without acting on it: each character that is
// not printable (controls, DEL, format characters such as U+202E) and each
// byte that is not UTF-8 as Go's %q escapes it ("\n", "\x1b", "\u202e");
// everything else, quote and backslash included, as it is.
std::string EscapeForTerminal(std::string_view text);

// Some text brought to one line of a terminal.
struct TerminalLine {
  std::string text;
  size_t bytes_left_out = 0;  // of the trimmed input, past the cut; 0 when none
};

// `text` on one line: trimmed, each run of white space (line breaks included)
// one blank, everything else as EscapeForTerminal writes it. Cut, and marked
// "...", before the first character whose escape would take the line past
// `limit` characters; a character or escape is never cut in two.
TerminalLine OneTerminalLine(std::string_view text, size_t limit);

}  // namespace support
