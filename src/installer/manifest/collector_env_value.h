#pragma once

#include <string>
#include <string_view>

namespace installer {

// A reference that the collector's config loader expands to the empty string
// (its yaml provider given nothing), removing every occurrence of its text at once.
inline constexpr std::string_view kCollectorEmptyMarker = "${yaml:}";

// The form of `value` for an env variable that the collector's config reads
// whole as ${env:NAME}, so that the config receives `value` as a string, byte
// for byte: every $ doubled, and unless the value plainly reads as text, the
// empty marker in front and after every ':'. Empty stays empty.
std::string CollectorEnvValue(std::string_view value);

// The same for `value` standing after fixed text that starts with a letter
// and holds no '}' (the endpoint's "https://"), which already makes the whole
// read as text: the marked form only for a value with a byte outside plain
// text, or a ':' at its end, which could still make a YAML mapping.
std::string CollectorEnvTail(std::string_view value);

}  // namespace installer
