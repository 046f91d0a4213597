#include "support/go_quote.h"

#include <cstdio>

#include "support/unicode_printable.h"
#include "support/utf8.h"

namespace support {
namespace {

// The code point of the valid UTF-8 sequence of `length` bytes at `text[i]`.
char32_t decode(const std::string& text, size_t i, size_t length) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = static_cast<unsigned char>(text[i]) & kLeadBits[length];
  for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return code;
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char hex[11];
  std::snprintf(hex, sizeof hex, format, value);
  out += hex;
}

// The escape for an ASCII byte, or nullptr when it stands for itself.
const char* asciiEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace

std::string GoQuote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      appendHex(out, "\\x%02x", c);
      ++i;
      continue;
    }
    if (length == 1) {
      if (const char* escape = asciiEscape(c)) {
        out += escape;
      } else if (c < 0x20 || c == 0x7F) {
        appendHex(out, "\\x%02x", c);
      } else {
        out += static_cast<char>(c);
      }
    } else if (const char32_t code = decode(text, i, length); IsPrint(code)) {
      out.append(text, i, length);
    } else {
      appendHex(out, code < 0x10000 ? "\\u%04x" : "\\U%08x", code);
    }
    i += length;
  }
  return out + "\"";
}

}  // namespace support
