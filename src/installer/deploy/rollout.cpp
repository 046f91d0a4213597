#include "installer/deploy/rollout.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "installer/deploy/kubectl.h"
#include "installer/process/interrupt_guard.h"
#include "installer/process/stdout_health.h"
#include "support/rule.h"
#include "support/unicode_space.h"

namespace installer {
namespace {

constexpr std::chrono::seconds kTimeLimit{120};

// The text's fields, split at runs of white space.
std::vector<std::string_view> fieldsOf(std::string_view text) {
  std::vector<std::string_view> fields;
  text = support::TrimSpace(text);
  while (!text.empty()) {
    const size_t end = text.find_first_of(" \t\n\r\v\f");
    fields.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : support::TrimSpace(text.substr(end));
  }
  return fields;
}

bool parseCount(std::string_view text, uint64_t& count) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  return error == std::errc() && end == text.data() + text.size();
}

// Right after a re-apply the old pods are still ready, so equal counts alone
// say nothing: the controller must have seen the new spec and scheduled the
// new pods on every node, as "kubectl rollout status" judges a DaemonSet.
bool rolloutCaughtUp(std::string_view progress, std::string_view desired) {
  const std::vector<std::string_view> fields = fieldsOf(progress);
  uint64_t generation = 0;
  uint64_t observed = 0;
  return fields.size() == 3 && parseCount(fields[0], generation) && parseCount(fields[1], observed) &&
         observed >= generation && fields[2] == desired;
}

// One poll; true (after printing the ready line) when the new pods are ready.
bool pollOnce(Kubectl& kubectl) {
  const CommandResult ready = kubectl.ReadyCount();
  if (ready.error) return false;
  const CommandResult desired = kubectl.DesiredCount();
  if (desired.error) return false;
  const CommandResult progress = kubectl.RolloutProgress();
  if (progress.error) return false;

  const std::string_view ready_text = support::TrimSpace(ready.output);
  const std::string_view desired_text = support::TrimSpace(desired.output);
  if (ready_text.empty() || desired_text.empty() || ready_text != desired_text || ready_text == "0") return false;
  if (!rolloutCaughtUp(progress.output, desired_text)) return false;
  std::printf("\nHost monitoring DaemonSet ready: %.*s/%.*s pods\n", static_cast<int>(ready_text.size()),
              ready_text.data(), static_cast<int>(desired_text.size()), desired_text.data());
  return true;
}

}  // namespace

support::Status pollRollout(Kubectl& kubectl, const PollPause& pause) {
  std::printf("Waiting for host monitoring DaemonSet to be ready...\n");
  // The count of polls is fixed by the real pause, whatever `pause` does.
  for (std::chrono::seconds elapsed{0}; elapsed < kTimeLimit; elapsed += kRolloutPollPause) {
    if (pollOnce(kubectl)) return std::nullopt;
    if (kubectl.own_failure()) return support::Error::Wrap("could not run kubectl", *kubectl.own_failure());
    // A query cut short by a signal is no verdict on the rollout.
    if (PendingInterrupt() != 0) return InterruptedError();
    std::printf(".");
    FlushStandardOutput();
    if (!pause(kRolloutPollPause)) return InterruptedError();
  }
  std::printf("\n");
  return support::Error("host monitoring DaemonSet not fully ready after " + std::to_string(kTimeLimit.count()) + "s");
}

void printStatusReport(Kubectl& kubectl) {
  const int width = static_cast<int>(support::kRule.size());
  std::printf("\n%.*s\nHost Monitoring Deployment Status\n%.*s\n\n", width, support::kRule.data(), width,
              support::kRule.data());
  std::printf("DaemonSet status:\n");
  // A failed listing has already told the terminal why; the report goes on.
  (void)kubectl.ShowDaemonSet();
  if (PendingInterrupt() != 0) return;
  std::printf("\nPods status:\n");
  (void)kubectl.ShowPods();
  if (PendingInterrupt() != 0) return;
  std::printf(
      "\n"
      "Useful Commands:\n"
      "  View host monitoring pods:\n"
      "    kubectl get pods -n veldra-collector-agent -l app=vdr-node-agent\n"
      "\n"
      "  View logs:\n"
      "    kubectl logs -n veldra-collector-agent -l app=vdr-node-agent --tail=100 -f\n"
      "\n"
      "  Check pods on specific node:\n"
      "    kubectl get pods -n veldra-collector-agent -l app=vdr-node-agent -o wide\n"
      "\n");
}

}  // namespace installer
