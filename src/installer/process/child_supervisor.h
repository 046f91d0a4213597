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
// seconds later, and the error says why it was stopped. `now` is the clock;
// only tests replace it.
support::Status SuperviseChild(ChildProcess child, support::UniqueFd output, std::string* captured,
                               std::chrono::milliseconds limit,
                               std::chrono::steady_clock::time_point (*now)() = std::chrono::steady_clock::now);

}  // namespace installer
