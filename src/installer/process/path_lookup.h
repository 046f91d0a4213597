#pragma once

#include <string>

#include "support/error.h"

namespace installer {

// The file that running `name` starts: a name holding "/" as given, otherwise
// the first regular file with an execute bit in the ":"-separated directory
// list `search_path` (an empty entry is the current directory). A first match
// in a relative directory is refused, so that a kubectl planted in the working
// directory never runs by accident.
support::Result<std::string> LookPath(const std::string& name, const std::string& search_path);

}  // namespace installer
