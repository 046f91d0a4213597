#pragma once

#include <string>
#include <string_view>

namespace installer {

// The text that the collector's config loader reads as `marker`: it expands
// to nothing, and the loader removes every occurrence of it in one pass.
inline constexpr std::string_view kCollectorEmptyMarker = "${yaml:}";

// The form of `value` for an env variable that the collector's config reads
// whole as ${env:NAME}, so that the config receives `value` as a string, byte
// for byte: every $ doubled, and unless the value plainly reads as text, the
// empty marker in front and after every ':'. Empty stays empty.
std::string CollectorEnvValue(std::string_view value);

// The same for `value` standing after fixed text that starts with a letter
// (the endpoint's "https://"), which already makes the whole read as text:
// the marker form only where a ':' could still make it a YAML mapping.
std::string CollectorEnvTail(std::string_view value);

}  // namespace installer
