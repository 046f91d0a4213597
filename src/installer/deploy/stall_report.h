#pragma once

#include <chrono>

#include "installer/deploy/kubectl.h"

namespace installer {

// After a wait that gave up, asking through `kubectl`: prints the DaemonSet's most recent warnings since
// the apply that began at `apply_started`, newest last, then why the agent's
// pods are not ready, by reason, each part under its heading. A part with
// nothing to say, or whose listing fails or is interrupted, prints nothing; a
// listing whose answer was refused (over kMaxCaptured) is a line of its part.
void printStallReasons(Kubectl& kubectl, std::chrono::steady_clock::time_point apply_started);

}  // namespace installer
