/*
 * Turns the per-pod findings of the delivery check into the lines the operator reads.
 * DeliveryLines makes one pass over the pods: it tallies those that delivered or failed and folds
 * the causes of the others into groups keyed by text. The tallies feed the opening line; the
 * groups are then sorted and printed, one line each, up to kMaxDeliveryCauses. Cause, node and
 * message keep their raw text while grouping and are escaped and shortened only when a line is
 * built.
 */
#include "installer/deploy/delivery_report.h"

#include <algorithm>
#include <map>
#include <utility>

#include "support/terminal_text.h"

namespace installer {
namespace {

std::string pods(size_t count) { return std::to_string(count) + (count == 1 ? " pod" : " pods"); }

std::string cut(const std::string& text) { return support::OneTerminalLine(text, kMaxDeliveryMessageLength).text; }

// One cause: how many pods it holds back and its first pod as the example.
struct Group {
  // Counts mentions of the cause, so a pod with two different causes adds one to each of two
  // groups and the groups can sum to more than the pods.
  size_t count = 0;
  std::string node;
  std::string message;
};

std::string summary(size_t checked, size_t delivering, size_t sampled, size_t all_pods, size_t kinds) {
  std::string line = "Delivery to the gateway: ";
  // Zero comes first, since 0 delivering of 0 checked would otherwise match the next branch and
  // read as a success.
  if (checked == 0) {
    line += "no pod could be checked";
  } else if (delivering == checked) {
    line += checked == 1 ? "the 1 pod checked delivers" : "all " + std::to_string(checked) + " pods checked deliver";
  } else {
    line += std::to_string(delivering) + " of " + pods(checked) + " checked " + (checked == 1 ? "delivers" : "deliver");
  }
  if (sampled < all_pods) {
    line += " (a sample of " + std::to_string(sampled) + " of " + std::to_string(all_pods) + " pods, across " +
            std::to_string(kinds) + (kinds == 1 ? " kind of node)" : " kinds of node)");
  }
  return line;
}

}  // namespace

std::vector<std::string> DeliveryLines(const std::vector<PodDelivery>& checked, size_t all_pods, size_t kinds) {
  // Failing causes first, then the reasons for pods not checked; each keyed by
  // its text, in the order of first sight.
  std::map<std::pair<int, std::string>, Group> groups;
  size_t delivering = 0;
  // Pods that gave an answer, delivering or failing; a pod not checked stays out of the "of N" but
  // still counts in the sample's size.
  size_t asked = 0;
  for (const PodDelivery& pod : checked) {
    if (pod.state == PodDelivery::State::kDelivering) {
      ++delivering;
      ++asked;
      continue;
    }
    const bool failing = pod.state == PodDelivery::State::kFailing;
    if (failing) ++asked;
    for (const DeliveryCause& cause : pod.causes) {
      // The 0 or 1 in the key keeps a failing cause and a reason for not checking apart even when
      // their texts are equal.
      Group& group = groups[{failing ? 0 : 1, cause.cause}];
      if (group.count++ == 0) {
        group.node = pod.node;
        group.message = cause.message;
      }
    }
  }
  std::vector<std::string> lines{summary(asked, delivering, checked.size(), all_pods, kinds)};
  if (groups.empty()) return lines;
  // With 3 asked and 2 delivering the line announces failures; with all asked pods delivering,
  // only "not checked" reasons follow and a colon is enough.
  lines.front() += asked > delivering ? "; why not (pods affected, one example each):" : ":";

  std::vector<std::pair<std::pair<int, std::string>, Group>> ordered(groups.begin(), groups.end());
  // Failing before not checked, then most pods first; ties by the cause's text.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.first.first != b.first.first) return a.first.first < b.first.first;
    return a.second.count > b.second.count;
  });
  for (size_t i = 0; i < ordered.size() && i < kMaxDeliveryCauses; ++i) {
    const auto& [key, group] = ordered[i];
    std::string line = (key.first == 1 ? "not checked: " : "") + cut(key.second) + " (" + pods(group.count) + ")";
    if (!group.node.empty()) line += ", on " + cut(group.node);
    if (const std::string message = cut(group.message); !message.empty()) line += ": " + message;
    lines.push_back(std::move(line));
  }
  if (ordered.size() > kMaxDeliveryCauses) {
    lines.push_back("(" + std::to_string(ordered.size() - kMaxDeliveryCauses) + " more causes)");
  }
  return lines;
}

}  // namespace installer
