#pragma once

#include <string_view>

#include "support/error.h"

namespace installer {

// Refuses a gateway token that the agent could not use: one holding a control
// character other than the tab (C0 controls and DEL). The token reaches the
// collector through its environment, where runc refuses a NUL, and leaves it
// in an Authorization header, where Go's HTTP client refuses every other one
// (CR and LF would end the header). The error names the first such byte's
// position, never the token.
support::Status CheckTokenCharacters(std::string_view token);

}  // namespace installer
