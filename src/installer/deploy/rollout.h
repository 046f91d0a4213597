#pragma once

#include <chrono>
#include <functional>

#include "installer/deploy/kubectl.h"
#include "support/error.h"

namespace installer {

// The pause between two polls of the rollout wait.
inline constexpr std::chrono::seconds kRolloutPollPause{5};

// Sleeps between two polls for the duration given (always kRolloutPollPause);
// false when an interrupt cut it short. PauseUnlessInterrupted, or a test's.
using PollPause = std::function<bool(std::chrono::milliseconds)>;

// Polls until the DaemonSet's new pods are all ready, calling `pause` between
// polls, for as many polls as fit in two minutes of pauses; a failed poll is
// no verdict. The errors are the time-out, an interrupt, and a query that
// this process could not make, after which it asks no more.
support::Status pollRollout(Kubectl& kubectl, const PollPause& pause);

// Prints the status report: the two listings and the useful commands.
void printStatusReport(Kubectl& kubectl);

}  // namespace installer
