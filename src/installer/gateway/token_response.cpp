// Uses the JSON library's parser, as warning_events does; its exceptions stop here.
#include "installer/gateway/token_response.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "support/utf8.h"

namespace installer {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
// Arrays and objects nest at most this deep, as in Go's encoding/json: it
// bounds what a hostile gateway can make the decoder do.
constexpr size_t kMaxDepth = 10000;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code unit of the "\uXXXX" escape at `text[i]`, or -1.
long escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return -1;
  }
  return std::stol(std::string(text.substr(i + 2, 4)), nullptr, 16);
}

// The length of the JSON number that starts at `text[i]`, or 0 when none
// does (a lone "-", "1.", "1e" ...).
size_t numberLength(std::string_view text, size_t i) {
  size_t k = i;
  const auto digits = [&] {
    const size_t start = k;
    while (k < text.size() && isDigit(text[k])) ++k;
    return k - start;
  };
  if (k < text.size() && text[k] == '-') ++k;
  if (k == text.size() || !isDigit(text[k])) return 0;
  if (text[k] == '0') {
    ++k;
  } else {
    digits();
  }
  if (k < text.size() && text[k] == '.') {
    ++k;
    if (digits() == 0) return 0;
  }
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (digits() == 0) return 0;
  }
  return k - i;
}

// "parse error at line L, column C" for the byte at `body[offset]`, both
// counted from 1 as the parser counts them.
std::string location(std::string_view body, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') ++line, line_start = i + 1;
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// The body as the parser is given it, and what the walk over it found.
struct Prepared {
  std::string text;
  std::optional<size_t> first_nul;  // offset in the body of the first NUL byte outside strings
  std::optional<size_t> too_deep;   // offset of the first "[" or "{" nested deeper than kMaxDepth
};

// The body as a lenient decoder reads it: each byte that is not part of valid
// UTF-8, and each escaped UTF-16 surrogate without its partner, stands for
// U+FFFD. A gateway's stray bytes in a member we skip must not fail the
// exchange. Syntax errors stay syntax errors: outside strings neither a
// replacement character nor a backslash is valid. Every number becomes 0
// padded with blanks: only its kind counts, and the parser would refuse one
// beyond a double's range that a skipped member may hold.
Prepared prepare(std::string_view body) {
  Prepared prepared;
  std::string& out = prepared.text;
  out.reserve(body.size());
  bool in_string = false;
  size_t depth = 0;
  for (size_t i = 0; i < body.size();) {
    const size_t length = support::Utf8SequenceLength(body, i);
    if (length == 0) {
      out += kReplacementCharacter;
      ++i;
      continue;
    }
    const char c = body[i];
    if (in_string && c == '\\') {
      const long unit = escapedUnit(body, i);
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      const long next = high ? escapedUnit(body, i + 6) : -1;
      if (high && next >= 0xDC00 && next <= 0xDFFF) {
        out += body.substr(i, 12);
        i += 12;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        out += body.substr(i, 2);  // keeps an escaped quote from ending the string
        i += 2;
      }
      continue;
    }
    if (!in_string) {
      if (c == '-' || isDigit(c)) {
        if (const size_t number = numberLength(body, i); number > 0) {
          out += '0';
          out.append(number - 1, ' ');
          i += number;
        } else {
          // Kept whole, so that no part of it ("1" in "--1") becomes a number.
          const size_t end = body.find_first_not_of("0123456789+-.eE", i);
          out += body.substr(i, end - i);
          i = end == std::string_view::npos ? body.size() : end;
        }
        continue;
      }
      if (c == '\0' && !prepared.first_nul) prepared.first_nul = i;
      if ((c == '[' || c == '{') && ++depth > kMaxDepth && !prepared.too_deep) prepared.too_deep = i;
      if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    if (c == '"') in_string = !in_string;
    out += body.substr(i, length);
    i += length;
  }
  return prepared;
}

// The parser's words without its exception tag and without the text it last
// read, which may be part of a token.
std::string parserWords(std::string text, const std::string& last_token) {
  if (text.starts_with("[json.exception.")) {
    const size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  const std::string echo = "; last read: '" + last_token + "'";
  if (const size_t at = text.find(echo); at != std::string::npos) text.erase(at, echo.size());
  return text;
}

// Collects the token while the parser walks the body. A value of the wrong
// type is recorded, not fatal, so that a syntax error anywhere in the body is
// the one reported, as a whole-body check would find it first.
class TokenHandler : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return check("null"); }
  bool boolean(bool) override { return check("a boolean"); }
  bool number_integer(number_integer_t) override { return check("a number"); }
  bool number_unsigned(number_unsigned_t) override { return check("a number"); }
  bool number_float(number_float_t, const string_t&) override { return check("a number"); }
  bool string(string_t& value) override {
    if (token_value_expected_) token_ = value;
    return check("a string");
  }
  bool binary(binary_t&) override { return check("binary data"); }
  bool start_object(std::size_t) override { return open("an object"); }
  bool start_array(std::size_t) override { return open("an array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    token_value_expected_ = depth_ == 1 && IsTokenMemberName(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& error) override {
    syntax_error_ = parserWords(error.what(), last_token);
    return false;
  }

  const std::optional<std::string>& syntax_error() const { return syntax_error_; }
  const std::optional<std::string>& type_error() const { return type_error_; }
  bool too_deep() const { return too_deep_; }
  const std::string& token() const { return token_; }

 private:
  // Checks a value against what its place allows: the body an object or
  // null, a token member a string or null.
  bool check(std::string_view kind) {
    if (depth_ == 0 && kind != "null" && kind != "an object") {
      noteTypeError("the body is " + std::string(kind) + ", not an object or null");
    }
    if (token_value_expected_ && kind != "null" && kind != "a string") {
      noteTypeError("the token member holds " + std::string(kind) + ", not a string or null");
    }
    token_value_expected_ = false;
    return true;
  }
  // Stops the parser at the first array or object nested too deep.
  bool open(std::string_view kind) {
    check(kind);
    too_deep_ = ++depth_ > kMaxDepth;
    return !too_deep_;
  }
  bool close() {
    --depth_;
    return true;
  }
  void noteTypeError(std::string text) {
    if (!type_error_) type_error_ = std::move(text);
  }

  std::string token_;
  size_t depth_ = 0;
  bool token_value_expected_ = false;
  bool too_deep_ = false;
  std::optional<std::string> syntax_error_;
  std::optional<std::string> type_error_;
};

}  // namespace

bool IsTokenMemberName(std::string_view name) {
  constexpr std::string_view kToken = "token";
  size_t at = 0;
  for (char letter : kToken) {
    if (at < name.size() && (name[at] | 0x20) == letter) {
      ++at;
    } else if (letter == 'k' && name.substr(at).starts_with(kKelvinSign)) {
      at += kKelvinSign.size();
    } else {
      return false;
    }
  }
  return at == name.size();
}

support::Result<std::string> DecodeTokenResponse(std::string_view body) {
  // The parser would skip a byte order mark; a JSON text has none.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return support::Error("parse error at line 1, column 1: a byte order mark precedes the value");
  }
  const Prepared prepared = prepare(body);
  TokenHandler handler;
  try {
    Json::sax_parse(prepared.text, &handler, Json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const Json::exception& error) {
    return support::Error(parserWords(error.what(), ""));
  }
  if (handler.too_deep()) {
    return support::Error(location(body, prepared.too_deep.value_or(body.size())) + ": exceeded max depth");
  }
  if (handler.syntax_error()) return support::Error(*handler.syntax_error());
  // The parser takes a NUL byte for the end of its input. With the value
  // complete, one can only follow it: what follows the value must be white
  // space alone.
  if (prepared.first_nul) {
    return support::Error(location(body, *prepared.first_nul) + ": invalid character '\\x00' after top-level value");
  }
  if (handler.type_error()) return support::Error(*handler.type_error());
  return handler.token();
}

}  // namespace installer
