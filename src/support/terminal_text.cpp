#include "support/terminal_text.h"

#include <algorithm>

#include "support/go_quote.h"
#include "support/unicode_space.h"
#include "support/utf8.h"

namespace support {
namespace {

// The character (or stray byte) at `text[i]`.
std::string_view characterAt(std::string_view text, size_t i) {
  return text.substr(i, std::max<size_t>(Utf8SequenceLength(text, i), 1));
}

// `character` as EscapeForTerminal writes it. Quote and backslash are
// printable: of Go's quoting only the escapes of what is not are kept.
std::string escaped(std::string_view character) {
  if (character == "\"" || character == "\\") return std::string(character);
  const std::string quoted = GoQuote(std::string(character));
  return quoted.substr(1, quoted.size() - 2);
}

// The number of characters `shown` takes on the terminal: an escape is all
// ASCII, anything else one printable character.
size_t shownLength(std::string_view character, const std::string& shown) {
  return shown == character ? 1 : shown.size();
}

}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const std::string_view character = characterAt(text, i);
    out += escaped(character);
    i += character.size();
  }
  return out;
}

TerminalLine OneTerminalLine(std::string_view text, size_t limit) {
  text = TrimSpace(text);
  TerminalLine line;
  size_t shown = 0;
  size_t blank_start = std::string_view::npos;  // where the pending run of white space began
  for (size_t i = 0; i < text.size();) {
    const std::string_view character = characterAt(text, i);
    if (TrimSpace(character).empty()) {
      if (blank_start == std::string_view::npos) blank_start = i;
      i += character.size();
      continue;
    }
    const std::string written = escaped(character);
    const bool blank = blank_start != std::string_view::npos;
    const size_t length = shownLength(character, written) + (blank ? 1 : 0);
    if (shown + length > limit) {
      line.text += "...";
      line.bytes_left_out = text.size() - (blank ? blank_start : i);
      break;
    }
    if (blank) line.text += ' ';
    line.text += written;
    shown += length;
    blank_start = std::string_view::npos;
    i += character.size();
  }
  return line;
}

}  // namespace support
