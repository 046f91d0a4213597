#include "installer/manifest/collector_env_value.h"

#include <algorithm>
#include <array>

namespace installer {
namespace {

// How the collector's config loader (confmap) treats the env value E of a
// ${env:NAME} reference, and why these forms come through exactly:
// - it parses E as YAML: a string (or invalid YAML) keeps E's bytes, but a
//   value that YAML types otherwise (123, true, ~, a: b, - x, [a]) arrives as
//   a number, a boolean, nothing, a map or a list where the target takes any
//   type (the resource processor's attribute values);
// - it expands ${...} found inside E again, unless an odd run of $ stands
//   before it, so x${env:GATEWAY_TOKEN} would pull in the token and ${a b}
//   would stop the collector;
// - last, it turns every $$ into $.
// With every $ doubled, each ${ has an odd run before it and nothing expands.
// A value that is not plain text gets the empty marker in front, so that YAML
// can only read a string starting with $ (or fail and keep the text), and
// after every ':', so that no ':' is followed by a blank and makes a mapping.
// The leading marker holds the first '}' of E (no fixed text before it holds
// one), so the first expansion is that marker's, and the loader then removes
// every occurrence of its text at once.
// No other occurrence exists: each ':' of the value is followed by a marker's
// '$', and each marker's ':' by its '}'.

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that YAML never reads as anything but part of a plain scalar once the
// scalar has begun outside brackets; ':' is among them as long as a non-blank
// follows it.
bool isPlainByte(char c) {
  static constexpr std::string_view kPunctuation = "-_./@+$=:[]";
  return isAsciiLetter(c) || isAsciiDigit(c) || kPunctuation.find(c) != std::string_view::npos;
}

bool holdsOnlyPlainBytes(std::string_view value) {
  return std::all_of(value.begin(), value.end(), isPlainByte) && !value.ends_with(':');
}

// The words that some YAML reader takes for a boolean or null, in any case.
bool isYamlWord(std::string_view value) {
  static constexpr std::array<std::string_view, 9> kWords = {"y",   "n",    "yes",   "no",  "on",
                                                             "off", "true", "false", "null"};
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return std::find(kWords.begin(), kWords.end(), lower) != kWords.end();
}

// 8-4-4-4-12 hex digits, the usual form of an organizational unit, which YAML
// reads as text although it may start with a digit.
bool isUuid(std::string_view value) {
  if (value.size() != 36) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? value[i] != '-' : !isHexDigit(value[i])) return false;
  }
  return true;
}

std::string dollarsDoubled(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (const char c : value) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::string markedForm(std::string_view value) {
  std::string out(kCollectorEmptyMarker);
  out.reserve(value.size() * 2 + kCollectorEmptyMarker.size());
  for (const char c : dollarsDoubled(value)) {
    out += c;
    if (c == ':') out += kCollectorEmptyMarker;
  }
  return out;
}

}  // namespace

std::string CollectorEnvValue(std::string_view value) {
  if (value.empty()) return {};
  const bool plain =
      (isAsciiLetter(value.front()) && holdsOnlyPlainBytes(value) && !isYamlWord(value)) || isUuid(value);
  return plain ? dollarsDoubled(value) : markedForm(value);
}

std::string CollectorEnvTail(std::string_view value) {
  return holdsOnlyPlainBytes(value) ? dollarsDoubled(value) : markedForm(value);
}

}  // namespace installer
