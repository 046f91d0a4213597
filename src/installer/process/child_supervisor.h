#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "installer/process/child_process.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace installer {

// One stream of a child's that we read: our non-blocking end of its pipe and
// the text that collects what arrives.
struct Capture {
  support::UniqueFd from;
  std::string* into = nullptr;
};

// Waits for `child` to end, collecting each capture, and returns its outcome.
// Past `limit`, or once an interrupt has been recorded, the child gets
// SIGTERM, then SIGKILL five seconds later, and the error says why it was
// stopped. Once the child has ended, what it wrote is read to the end and
// whatever it left running is ended too, so a leftover that holds a pipe open
// delays nothing. `now` is the clock; only tests replace it.
support::Status SuperviseChild(ChildProcess child, std::vector<Capture> captures, std::chrono::milliseconds limit,
                               std::chrono::steady_clock::time_point (*now)() = std::chrono::steady_clock::now);

}  // namespace installer
