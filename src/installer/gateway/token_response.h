#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace installer {

// The token that a token response body carries: the string of the last
// top-level member named "token" in any letter case (U+212A KELVIN SIGN
// standing for k). Empty when no such member is there, when its value is
// null, or when the body is the value null. The body must be exactly one
// JSON value, an object or null, with only white space around it, and a
// matching member must hold a string or null; other members may hold
// anything.
support::Result<std::string> DecodeTokenResponse(std::string_view body);

// True when `name` equals "token" under Unicode simple case folding.
bool IsTokenMemberName(std::string_view name);

}  // namespace installer
