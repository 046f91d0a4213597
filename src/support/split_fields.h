#pragma once

#include <string_view>
#include <vector>

namespace support {

// The parts of `text` between the separators, empty ones included: n
// separators give n + 1 parts, so a field left empty keeps its place (kubectl's
// templates print an absent value as nothing).
std::vector<std::string_view> SplitFields(std::string_view text, char separator);

}  // namespace support
