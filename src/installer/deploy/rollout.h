#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "installer/deploy/kubectl.h"
#include "support/error.h"

namespace installer {

// The pause between two polls of the rollout wait.
inline constexpr std::chrono::seconds kRolloutPollPause{5};

// Sleeps between two polls for the duration given (always kRolloutPollPause);
// false when an interrupt cut it short. PauseUnlessInterrupted, or a test's.
using PollPause = std::function<bool(std::chrono::milliseconds)>;

// The DaemonSet's rollout as one poll reads it.
struct RolloutStatus {
  uint64_t ready = 0;
  uint64_t desired = 0;
  uint64_t generation = 0;
  uint64_t observed_generation = 0;
  uint64_t updated = 0;
};

// The status in Kubectl::RolloutStatus's answer; nullopt for anything but
// five decimal counts (the two the server leaves out at zero may be empty).
std::optional<RolloutStatus> ParseRolloutStatus(std::string_view answer);

// Whether the new pods are all ready: the controller has seen the newest
// spec, scheduled the new pods on every node, and counts as many ready.
bool RolloutDone(const RolloutStatus& status);

// Polls until the DaemonSet's new pods are all ready, calling `pause` between
// polls, for as many polls as fit in two minutes of pauses; a failed poll is
// no verdict. The errors are the time-out, an interrupt, and a query that
// this process could not make, after which it asks no more.
support::Status pollRollout(Kubectl& kubectl, const PollPause& pause);

// Prints the status report: the two listings and the useful commands.
void printStatusReport(Kubectl& kubectl);

}  // namespace installer
