#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace installer {

// At most this many causes follow the delivery line, most pods first.
inline constexpr size_t kMaxDeliveryCauses = 8;
// A cause's example message is cut after this many characters.
inline constexpr size_t kMaxDeliveryMessageLength = 400;

// A cause, and an example of it in the words of whoever said it.
struct DeliveryCause {
  std::string cause;
  std::string message;
};

// How one pod's collector was found: delivering, failing for `causes`, or not
// checked for the one of `causes` (its collector could not be asked, or did
// not tell).
struct PodDelivery {
  enum class State { kDelivering, kFailing, kNotChecked };
  State state = State::kNotChecked;
  std::string node;
  std::vector<DeliveryCause> causes;
};

// The report's lines for the pods checked (`checked`, a sample of `pods` pods
// on `kinds` kinds of node when fewer): first the line that sums them up,
// then one line a cause (a pod may have several: each pipeline exports on its own), "<cause> (<n> pods), on <node>:
// <message>", with the number of pods and one of them as the example, most pods first; the reasons that pods were not
// checked come after, each "not checked: ...". Just the first line when every pod checked delivers. Each line is
// escaped for the terminal.
std::vector<std::string> DeliveryLines(const std::vector<PodDelivery>& checked, size_t pods, size_t kinds);

}  // namespace installer
