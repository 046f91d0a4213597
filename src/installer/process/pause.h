#pragma once

#include <chrono>

namespace installer {

// Sleeps for `duration`; returns false early when an interrupt is recorded.
bool PauseUnlessInterrupted(std::chrono::milliseconds duration);

}  // namespace installer
