#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace installer {

// At most this many events follow a wait that gave up: the newest say why.
inline constexpr size_t kMaxWarningEvents = 5;
// A message is cut after this many characters as shown (an escape counts its
// length); Kubernetes' own admission messages stay whole, a policy engine's
// dump of every rule does not.
inline constexpr size_t kMaxEventMessageLength = 1000;

// One warning event, as the report shows it.
struct WarningEvent {
  // The object it is about: "DaemonSet" or "Pod", and its name.
  std::string object_kind;
  std::string object_name;
  std::string reason;
  std::string message;
  // When it was last seen, as "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn" in UTC, which
  // sorts as the times do; empty when the event carries no time.
  std::string last_seen;
};

// The events of a "kubectl get events -o json" answer, in the order given, or
// why the text is no such answer.
support::Result<std::vector<WarningEvent>> ParseEventList(std::string_view json);

// The `events` last seen at or after `since`, a sortable time; an event that
// carries no time is left out, as nothing tells that it is recent.
std::vector<WarningEvent> EventsSince(std::vector<WarningEvent> events, std::string_view since);

// The report's lines for the kMaxWarningEvents most recent `events`, newest
// last: "<reason>: <message>", each on one line and of printable characters.
std::vector<std::string> RecentEventLines(std::vector<WarningEvent> events);

}  // namespace installer
