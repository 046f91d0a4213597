#pragma once

#include <string>
#include <string_view>

namespace installer {

// The token request body, {"client_id":"<id>","client_secret":"<secret>"},
// with no white space. Never fails: bytes that are not valid UTF-8 become
// U+FFFD.
std::string EncodeTokenRequest(std::string_view client_id, std::string_view client_secret);

// Appends `text` to `out` as a JSON string: quote and backslash escaped, the
// short escapes for \b \f \n \r \t, \u00XX for other controls, \u003c \u003e
// \u0026 for < > &, \u2028 \u2029 for the line and paragraph separators (so
// the text is safe inside HTML and JavaScript), and \ufffd for each byte that
// is not part of valid UTF-8.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace installer
