// Reads kubectl's lines of pod states with the JSON library's parser; its
// exceptions stop here.
#include "installer/deploy/pod_stalls.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "support/split_fields.h"
#include "support/terminal_text.h"

namespace installer {
namespace {

using Json = nlohmann::json;

// Waiting reasons that every starting container passes through.
constexpr std::string_view kOnTheWay[] = {"ContainerCreating", "PodInitializing"};

// The kubelet's warnings that a pod runs with other DNS settings than it asks
// for (no cluster DNS address configured, more name servers or search domains
// than a resolver takes): they come with every pod of such a node, ready or
// not, and would outnumber the reason that holds the pods back.
constexpr std::string_view kNotAStall[] = {"MissingClusterDNS", "DNSConfigForming"};

// A state field: empty, or one JSON object; nullopt for anything else.
std::optional<Json> stateObject(std::string_view field) {
  if (field.empty()) return Json::object();
  Json object = Json::parse(field);
  if (!object.is_object()) return std::nullopt;
  return object;
}

std::string text(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// How a container's run ended, as the line for it says it.
std::string endedWith(std::string_view name, const Json& terminated, long long exit_code) {
  std::string message = "container " + std::string(name) + " exited with code " + std::to_string(exit_code);
  if (const std::string why = text(terminated, "reason"); !why.empty()) message += " (" + why + ")";
  if (const std::string said = text(terminated, "message"); !said.empty()) message += ": " + said;
  return message;
}

// What holds the container back, if anything: its waiting reason, and for a
// crash loop what its last run ended with, which says more than the back-off.
// A container that has ended and not been started again yet is held back by
// that end: between the restarts of a crash loop the kubelet writes it for a
// while before the back-off, and a report taken then would miss the loop.
void addContainerStall(std::string_view name, const Json& current, const Json& terminated,
                       std::vector<PodStall>& stalls) {
  const std::string reason = text(current, "reason");
  const auto ended = current.find("exitCode");
  if (ended != current.end() && ended->is_number_integer()) {
    stalls.push_back({reason.empty() ? "Terminated" : reason, endedWith(name, current, ended->get<long long>())});
    return;
  }
  if (reason.empty() || std::find(std::begin(kOnTheWay), std::end(kOnTheWay), reason) != std::end(kOnTheWay)) return;
  const auto exit_code = terminated.find("exitCode");
  if (reason == "CrashLoopBackOff" && exit_code != terminated.end() && exit_code->is_number_integer()) {
    stalls.push_back({reason, endedWith(name, terminated, exit_code->get<long long>())});
    return;
  }
  std::string message = "container " + std::string(name);
  if (const std::string said = text(current, "message"); !said.empty()) message += ": " + said;
  stalls.push_back({reason, std::move(message)});
}

support::Result<PodState> parsePod(std::string_view line) {
  const std::vector<std::string_view> fields = support::SplitFields(line, '\t');
  if (fields.size() < 3 || (fields.size() - 3) % 3 != 0 || fields[0].empty()) {
    return support::Error("not a pod's line: " + std::string(line));
  }
  PodState pod{std::string(fields[0]), std::string(fields[1]), {}};
  const std::optional<Json> unschedulable = stateObject(fields[2]);
  if (!unschedulable) return support::Error("not a pod condition: " + std::string(fields[2]));
  // The scheduler's event for this condition is FailedScheduling, the name
  // operators know it by.
  if (!unschedulable->empty()) pod.stalls.push_back({"FailedScheduling", text(*unschedulable, "message")});
  for (size_t i = 3; i < fields.size(); i += 3) {
    const std::optional<Json> current = stateObject(fields[i + 1]);
    const std::optional<Json> terminated = stateObject(fields[i + 2]);
    if (!current || !terminated) return support::Error("not a container's state: " + std::string(line));
    addContainerStall(fields[i], *current, *terminated, pod.stalls);
  }
  return pod;
}

// One reason: the pods it holds back and its example.
struct Group {
  std::set<size_t> pods;
  std::string node;
  std::string message;
  bool has_example = false;
};

void add(std::map<std::string, Group>& groups, const std::string& reason, size_t pod, const PodState& state,
         const std::string& message) {
  Group& group = groups[reason];
  group.pods.insert(pod);
  if (group.has_example) return;
  group.has_example = true;
  group.node = state.node;
  group.message = message;
}

std::string line(const std::string& reason, const Group& group) {
  const size_t count = group.pods.size();
  std::string out = support::OneTerminalLine(reason, kMaxStallMessageLength).text + " (" + std::to_string(count) +
                    (count == 1 ? " pod)" : " pods)");
  if (!group.node.empty()) out += ", on " + support::OneTerminalLine(group.node, kMaxStallMessageLength).text;
  const std::string message = support::OneTerminalLine(group.message, kMaxStallMessageLength).text;
  if (!message.empty()) out += ": " + message;
  return out;
}

}  // namespace

support::Result<std::vector<PodState>> ParsePodStates(std::string_view text) {
  std::vector<PodState> pods;
  try {
    for (std::string_view pod_line : support::SplitFields(text, '\n')) {
      if (pod_line.empty()) continue;
      support::Result<PodState> pod = parsePod(pod_line);
      if (!pod) return pod.error();
      pods.push_back(std::move(pod).value());
    }
  } catch (const Json::exception& error) {
    return support::Error(error.what());
  }
  return pods;
}

std::vector<std::string> StallReasonLines(const std::vector<PodState>& pods, const std::vector<WarningEvent>& events) {
  std::map<std::string, Group> groups;
  std::unordered_map<std::string_view, size_t> by_name;
  for (size_t i = 0; i < pods.size(); ++i) {
    by_name.emplace(pods[i].name, i);
    for (const PodStall& stall : pods[i].stalls) add(groups, stall.reason, i, pods[i], stall.message);
  }
  // The newest event of a reason is its example; events about pods that are
  // gone tell nothing about those that stall now.
  std::vector<const WarningEvent*> newest_first;
  for (const WarningEvent& event : events) {
    if (event.object_kind == "Pod" && by_name.contains(event.object_name)) newest_first.push_back(&event);
  }
  std::stable_sort(newest_first.begin(), newest_first.end(),
                   [](const WarningEvent* a, const WarningEvent* b) { return a->last_seen > b->last_seen; });
  for (const WarningEvent* event : newest_first) {
    if (event->reason.empty() ||
        std::find(std::begin(kNotAStall), std::end(kNotAStall), event->reason) != std::end(kNotAStall)) {
      continue;
    }
    const size_t pod = by_name.at(event->object_name);
    add(groups, event->reason, pod, pods[pod], event->message);
  }

  std::vector<std::pair<std::string, Group>> ordered(std::make_move_iterator(groups.begin()),
                                                     std::make_move_iterator(groups.end()));
  // Stable over the map's order: reasons that hold back as many pods stay in
  // the order of their names.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second.pods.size() > b.second.pods.size(); });
  std::vector<std::string> lines;
  for (size_t i = 0; i < ordered.size() && i < kMaxStallReasons; ++i) {
    lines.push_back(line(ordered[i].first, ordered[i].second));
  }
  if (ordered.size() > kMaxStallReasons) {
    lines.push_back("(" + std::to_string(ordered.size() - kMaxStallReasons) + " more reasons)");
  }
  return lines;
}

}  // namespace installer
