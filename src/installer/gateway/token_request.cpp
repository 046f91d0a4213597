#include "installer/gateway/token_request.h"

#include <cstdio>

#include "support/utf8.h"

namespace installer {
namespace {

void appendUnicodeEscape(std::string& out, unsigned code) {
  char escape[7];
  std::snprintf(escape, sizeof escape, "\\u%04x", code);
  out += escape;
}

// The escape for an ASCII byte, or nullptr when it stands for itself.
const char* shortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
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
    default:
      return nullptr;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (const char* escape = shortEscape(c)) {
        out += escape;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        appendUnicodeEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t length = support::Utf8SequenceLength(text, i);
    const std::string_view sequence = text.substr(i, length);
    if (length == 0) {
      appendUnicodeEscape(out, 0xfffd);
      ++i;
      continue;
    }
    if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
      appendUnicodeEscape(out, sequence.back() == '\xA8' ? 0x2028 : 0x2029);
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
}

std::string EncodeTokenRequest(std::string_view client_id, std::string_view client_secret) {
  std::string body = "{\"client_id\":";
  AppendJsonString(body, client_id);
  body += ",\"client_secret\":";
  AppendJsonString(body, client_secret);
  body += '}';
  return body;
}

}  // namespace installer
