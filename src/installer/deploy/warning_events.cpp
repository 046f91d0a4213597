// Reads kubectl's JSON listing of events with the JSON library's parser; its
// exceptions stop here.
#include "installer/deploy/warning_events.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "support/terminal_text.h"
#include "support/unicode_space.h"

namespace installer {
namespace {

using Json = nlohmann::json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The sortable form of an RFC 3339 time in UTC as the API server writes it,
// "2026-12-16T11:54:22Z" or with up to nine digits of fraction; "" for
// anything else. Seconds and microseconds fields mix in one event (lastTimestamp,
// eventTime), so the texts compare only once the fraction has a fixed width.
std::string sortableTime(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size() + 1 || text.back() != 'Z') return "";
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(text[i]) : text[i] != kShape[i]) return "";
  }
  std::string_view fraction = text.substr(kShape.size(), text.size() - kShape.size() - 1);
  if (!fraction.empty()) {
    if (fraction.front() != '.' || fraction.size() < 2 || fraction.size() > 10) return "";
    fraction.remove_prefix(1);
    if (!std::all_of(fraction.begin(), fraction.end(), isDigit)) return "";
  }
  std::string sortable(text.substr(0, kShape.size()));
  sortable += '.';
  sortable += fraction;
  sortable.append(9 - fraction.size(), '0');
  return sortable;
}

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
    if (const std::string* text = stringAt(event, path)) latest = std::max(latest, sortableTime(*text));
  }
  return latest;
}

}  // namespace

support::Result<std::vector<WarningEvent>> ParseEventList(std::string_view json) {
  try {
    const Json list = Json::parse(json);
    const auto items = list.is_object() ? list.find("items") : list.end();
    if (items == list.end() || !items->is_array()) return support::Error("not a list of events");
    std::vector<WarningEvent> events;
    for (const Json& item : *items) {
      const std::string* reason = stringAt(item, {"reason"});
      const std::string* message = stringAt(item, {"message"});
      events.push_back({reason ? *reason : "", message ? *message : "", lastSeen(item)});
    }
    return events;
  } catch (const Json::exception& error) {
    return support::Error(error.what());
  }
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
