#pragma once

#include <chrono>

#include "support/error.h"

namespace installer {

// The pause between two polls of the rollout wait.
inline constexpr std::chrono::seconds kRolloutPollPause{5};

// Polls until the DaemonSet's new pods are all ready, pausing `pause` between
// polls, for as many polls as fit in two minutes of real pauses; a failed poll
// is no verdict. The only error is the time-out (or an interrupt).
support::Status pollRollout(std::chrono::milliseconds pause);

// Prints the status report: the two listings and the useful commands.
void printStatusReport();

}  // namespace installer
