#pragma once

#include <chrono>
#include <string>

#include "installer/process/child_process.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace installer {

// Waits for `child` to end, appending what arrives on `output` (when valid,
// non-blocking) to `*captured`, and returns its outcome. Past `limit`, or once
// an interrupt has been recorded, the child gets SIGTERM, then SIGKILL five
// seconds later, and the error says why it was stopped.
support::Status SuperviseChild(ChildProcess child, support::UniqueFd output, std::string* captured,
                               std::chrono::milliseconds limit);

}  // namespace installer
