#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "installer/deploy/warning_events.h"
#include "support/error.h"

namespace installer {

// What kubectl prints of each of the agent's pods: one line a pod, its fields
// split by tabs: the name, the node, the PodScheduled condition when the
// scheduler found no node for it (as JSON), then for each container its name,
// its state when waiting or ended (a container is in one state at a time, so
// at most one of the two is printed), and its last termination (each as JSON,
// or empty). kubectl prints maps as compact JSON, which holds no tab or line
// break.
inline constexpr std::string_view kPodStatesJsonPath =
    R"({range .items[*]}{.metadata.name}{"\t"}{.spec.nodeName}{"\t"})"
    R"({.status.conditions[?(@.reason=="Unschedulable")]})"
    R"({range .status.containerStatuses[*]}{"\t"}{.name}{"\t"}{.state.waiting}{.state.terminated})"
    R"({"\t"}{.lastState.terminated}{end})"
    R"({"\n"}{end})";

// At most this many reasons follow a wait that gave up, most pods first.
inline constexpr size_t kMaxStallReasons = 8;
// A reason's example message is cut after this many characters.
inline constexpr size_t kMaxStallMessageLength = 400;

// One thing that holds a pod back, as its state tells it.
struct PodStall {
  std::string reason;
  std::string message;
};

// One of the agent's pods and what holds it back.
struct PodState {
  std::string name;
  std::string node;  // empty while no node has taken it
  std::vector<PodStall> stalls;
};

// The pods of kubectl's answer to kPodStatesJsonPath, in the order given, or
// why the text is no such answer.
support::Result<std::vector<PodState>> ParsePodStates(std::string_view text);

// The report's lines for why `pods` are not ready, from their states and from
// the `events` about them (events about other pods are left out): one line a
// reason, "<reason> (<n> pods), on <node>: <message>", with the number of pods
// it holds back and one of them as the example, most pods first.
std::vector<std::string> StallReasonLines(const std::vector<PodState>& pods, const std::vector<WarningEvent>& events);

}  // namespace installer
