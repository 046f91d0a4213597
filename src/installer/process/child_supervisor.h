#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "installer/process/child_process.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace installer {

// The most a capture keeps: far above any answer a query gives, far below
// what would hurt the machine.
inline constexpr size_t kMaxCaptured = size_t{4} << 20;

// One stream of a child's that we read: our non-blocking end of its pipe and
// the text that collects what arrives.
struct Capture {
  support::UniqueFd from;
  std::string* into = nullptr;
};

// Waits for `child` to end, collecting each capture, and returns its outcome.
// Past `limit` (time spent stopped, as by Ctrl-Z, not counted), once an
// interrupt has been recorded, or once a capture has passed kMaxCaptured, the
// child and everything it started get SIGTERM, then SIGKILL five seconds
// later, and the error says why it was stopped; a child that still has not
// ended three seconds after SIGKILL (one stuck in the kernel), or at a further
// signal, is given up on. What a child that ended by itself left running is
// left alone, and delays nothing: the captures take what the pipes hold when
// it ends. `now` is the clock; only tests replace it.
support::Status SuperviseChild(ChildProcess child, std::vector<Capture> captures, std::chrono::milliseconds limit,
                               std::chrono::steady_clock::time_point (*now)() = std::chrono::steady_clock::now);

}  // namespace installer
