#include "installer/deploy/rollout.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "installer/deploy/kubectl.h"
#include "installer/process/interrupt_guard.h"
#include "installer/process/stdout_health.h"
#include "support/rule.h"
#include "support/unicode_space.h"

namespace installer {
namespace {

constexpr std::chrono::seconds kTimeLimit{120};

// A count as the server writes one: decimal digits, no sign, no leading
// zero, within the API's 32 bits. Anything else is some other program's text
// (a proxy's page, a control sequence), never shown and never judged.
std::optional<uint64_t> parseCount(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count > INT32_MAX) return std::nullopt;
  return count;
}

// One poll; true (after printing the ready line) when the new pods are ready.
bool pollOnce(Kubectl& kubectl) {
  const CommandResult answer = kubectl.RolloutStatus();
  if (answer.error) return false;
  const std::optional<RolloutStatus> status = ParseRolloutStatus(answer.output);
  if (!status || !RolloutDone(*status)) return false;
  std::printf("\nHost monitoring DaemonSet ready: %llu/%llu pods\n", static_cast<unsigned long long>(status->ready),
              static_cast<unsigned long long>(status->desired));
  return true;
}

}  // namespace

std::optional<RolloutStatus> ParseRolloutStatus(std::string_view answer) {
  answer = support::TrimSpace(answer);
  std::optional<uint64_t> fields[5];
  for (size_t i = 0; i < 5; ++i) {
    const size_t comma = answer.find(',');
    if ((comma == std::string_view::npos) != (i == 4)) return std::nullopt;
    const std::string_view field = answer.substr(0, comma);
    // observedGeneration and updatedNumberScheduled are left out while zero.
    fields[i] = field.empty() && (i == 3 || i == 4) ? 0 : parseCount(field);
    if (!fields[i]) return std::nullopt;
    answer = comma == std::string_view::npos ? std::string_view() : answer.substr(comma + 1);
  }
  return RolloutStatus{*fields[0], *fields[1], *fields[2], *fields[3], *fields[4]};
}

// Right after a re-apply the old pods are still ready, so equal counts alone
// say nothing: the controller must have seen the new spec and scheduled the
// new pods on every node, as "kubectl rollout status" judges a DaemonSet.
bool RolloutDone(const RolloutStatus& status) {
  return status.desired > 0 && status.ready == status.desired && status.observed_generation >= status.generation &&
         status.updated == status.desired;
}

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
