// Reads kubectl's JSON listing of events with the JSON library's parser; its
// exceptions stop here.
#include "installer/deploy/warning_events.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "installer/deploy/cluster_time.h"
#include "support/terminal_text.h"
#include "support/unicode_space.h"

namespace installer {
namespace {

using Json = nlohmann::json;

// The string at `path` below `object`, or nullptr when any step is missing or
// of another type.
const std::string* stringAt(const Json& object, std::initializer_list<const char*> path) {
  const Json* node = &object;
  for (const char* name : path) {
    if (!node->is_object()) return nullptr;
    const auto found = node->find(name);
    if (found == node->end()) return nullptr;
    node = &*found;
  }
  return node->is_string() ? node->get_ptr<const std::string*>() : nullptr;
}

// When the event was last seen: the latest of its times. The core API's
// recorders keep lastTimestamp, the events API's keep eventTime and the
// series; both have a creation time.
std::string lastSeen(const Json& event) {
  std::string latest;
  for (const auto& path : {std::initializer_list<const char*>{"series", "lastObservedTime"},
                           {"lastTimestamp"},
                           {"eventTime"},
                           {"firstTimestamp"},
                           {"metadata", "creationTimestamp"}}) {
    if (const std::string* text = stringAt(event, path)) latest = std::max(latest, SortableTime(*text));
  }
  return latest;
}

// Only the members an event's line needs are kept as the text is read: a
// thousand events would otherwise each leave their every member in memory.
bool keep(int /*depth*/, Json::parse_event_t event, Json& parsed) {
  if (event != Json::parse_event_t::key) return true;
  static constexpr std::string_view kKept[] = {
      "items",          "reason",   "message",          "involvedObject", "kind",
      "name",           "series",   "lastObservedTime", "lastTimestamp",  "eventTime",
      "firstTimestamp", "metadata", "creationTimestamp"};
  const std::string* key = parsed.get_ptr<const std::string*>();
  return key != nullptr && std::find(std::begin(kKept), std::end(kKept), *key) != std::end(kKept);
}

}  // namespace

support::Result<std::vector<WarningEvent>> ParseEventList(std::string_view json) {
  try {
    const Json list = Json::parse(json, keep);
    const auto items = list.is_object() ? list.find("items") : list.end();
    if (items == list.end() || !items->is_array()) return support::Error("not a list of events");
    std::vector<WarningEvent> events;
    for (const Json& item : *items) {
      const std::string* reason = stringAt(item, {"reason"});
      const std::string* message = stringAt(item, {"message"});
      const std::string* kind = stringAt(item, {"involvedObject", "kind"});
      const std::string* name = stringAt(item, {"involvedObject", "name"});
      events.push_back(
          {kind ? *kind : "", name ? *name : "", reason ? *reason : "", message ? *message : "", lastSeen(item)});
    }
    return events;
  } catch (const Json::exception& error) {
    return support::Error(error.what());
  }
}

std::vector<WarningEvent> EventsSince(std::vector<WarningEvent> events, std::string_view since) {
  std::erase_if(events,
                [since](const WarningEvent& event) { return event.last_seen.empty() || event.last_seen < since; });
  return events;
}

std::vector<std::string> RecentEventLines(std::vector<WarningEvent> events) {
  // An event that says nothing would only push one that does out of the lines.
  std::erase_if(events, [](const WarningEvent& event) {
    return support::TrimSpace(event.reason).empty() && support::TrimSpace(event.message).empty();
  });
  // Stable, so that events seen in the same instant keep the server's order.
  std::stable_sort(events.begin(), events.end(),
                   [](const WarningEvent& a, const WarningEvent& b) { return a.last_seen < b.last_seen; });
  const size_t first = events.size() > kMaxWarningEvents ? events.size() - kMaxWarningEvents : 0;
  std::vector<std::string> lines;
  for (size_t i = first; i < events.size(); ++i) {
    // No control sequence of a webhook's message reaches the terminal.
    std::string line = support::OneTerminalLine(events[i].reason, kMaxEventMessageLength).text;
    const std::string message = support::OneTerminalLine(events[i].message, kMaxEventMessageLength).text;
    if (!line.empty() && !message.empty()) line += ": ";
    line += message;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace installer
