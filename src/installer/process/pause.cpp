#include "installer/process/pause.h"

#include <poll.h>

#include "installer/process/interrupt_guard.h"
#include "installer/process/signal_wakeup.h"

namespace installer {

bool PauseUnlessInterrupted(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (PendingInterrupt() == 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    struct pollfd watch = {SignalWakeupFd(), POLLIN, 0};
    poll(&watch, SignalWakeupFd() >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
  return false;
}

}  // namespace installer
