#pragma once

#include <string_view>

namespace support {

// The line of 50 "=" under the start banner and around the status report's title.
inline constexpr std::string_view kRule = "==================================================";

}  // namespace support
