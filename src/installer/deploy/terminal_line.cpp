#include "installer/deploy/terminal_line.h"

#include <algorithm>

#include "support/go_quote.h"
#include "support/unicode_space.h"
#include "support/utf8.h"

namespace installer {

std::string TerminalLine(std::string_view text, size_t limit) {
  text = support::TrimSpace(text);
  std::string out;
  size_t characters = 0;
  bool blank = false;
  for (size_t i = 0; i < text.size();) {
    const size_t length = std::max<size_t>(support::Utf8SequenceLength(text, i), 1);
    const std::string character(text.substr(i, length));
    i += length;
    if (support::TrimSpace(character).empty()) {
      blank = true;
      continue;
    }
    if (characters + (blank ? 2 : 1) > limit) {
      out += "...";
      break;
    }
    if (blank) out += ' ', ++characters;
    blank = false;
    ++characters;
    // Quote and backslash are printable: only the quoting's own escapes go.
    if (character == "\"" || character == "\\") {
      out += character;
    } else {
      const std::string quoted = support::GoQuote(character);
      out.append(quoted, 1, quoted.size() - 2);
    }
  }
  return out;
}

}  // namespace installer
