#include "installer/deploy/stall_report.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "installer/deploy/cluster_time.h"
#include "installer/deploy/kubectl.h"
#include "installer/deploy/pod_stalls.h"
#include "installer/deploy/warning_events.h"
#include "installer/process/interrupt_guard.h"
#include "support/unicode_space.h"

namespace installer {
namespace {

void printSection(const char* heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::printf("%s\n", heading);
  for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
  std::printf("\n");
}

// When the apply began, on the API server's clock, as a sortable time; nullopt
// when the server cannot tell. Events live an hour, so those of an earlier run
// would pass for this one's without this cut. The workstation's clock may be
// off by any amount, so it has no say: the server stamps the time of a review
// it is asked for now, and the time that has passed here since the apply began
// is taken off, measured by the monotonic clock, which an offset does not
// touch. The stamp, in whole seconds, is never later than the server's time at
// the answer, so the cut is never later than the apply: no event of this run
// is left out, and one from before it gets in only from the few seconds the
// review itself took. The events' own times come from the cluster's
// components (controller manager, scheduler, kubelets), kept in step with the
// API server as a cluster's clocks are.
std::optional<std::string> applyStartOnServer(Kubectl& kubectl, std::chrono::steady_clock::time_point apply_started) {
  const CommandResult now = kubectl.ServerTime();
  const auto answered = std::chrono::steady_clock::now();
  if (now.error) return std::nullopt;
  support::Result<std::string> cut = ServerTimeBefore(support::TrimSpace(now.output), answered - apply_started);
  if (!cut) return std::nullopt;
  return std::move(cut).value();
}

}  // namespace

void printStallReasons(Kubectl& kubectl, std::chrono::steady_clock::time_point apply_started) {
  constexpr const char* kWarningsHeading = "Recent DaemonSet warnings (newest last):";
  constexpr const char* kStallsHeading = "Why the pods are not ready (pods affected, one example each):";
  // Without the server's time no event can be told to be this run's: none is
  // shown, rather than an old one passing for a new one.
  const std::optional<std::string> since = applyStartOnServer(kubectl, apply_started);
  if (PendingInterrupt() != 0) return;
  std::vector<WarningEvent> events;
  std::optional<std::string> events_refused;
  if (since) {
    const CommandResult listing = kubectl.WarningEvents();
    if (PendingInterrupt() != 0) return;
    // Like the report's listings, a failed one only leaves its lines out; one
    // this process refused (a cluster of thousands of failing nodes) says so,
    // since only the operator's own kubectl can list it now.
    if (listing.refused) events_refused = "the warning events were not listed: " + listing.error->message();
    support::Result<std::vector<WarningEvent>> parsed =
        listing.error ? support::Result<std::vector<WarningEvent>>(*listing.error) : ParseEventList(listing.output);
    if (parsed) events = EventsSince(std::move(parsed).value(), *since);
  }
  std::vector<WarningEvent> daemonset;
  std::copy_if(events.begin(), events.end(), std::back_inserter(daemonset), [](const WarningEvent& event) {
    return event.object_kind == "DaemonSet" && event.object_name == "vdr-node-agent";
  });
  std::vector<std::string> warning_lines = RecentEventLines(std::move(daemonset));
  if (events_refused) warning_lines.push_back(*events_refused);
  printSection(kWarningsHeading, warning_lines);

  // The pods' states are what they are now: they need no cut.
  const CommandResult states = kubectl.PodStates();
  if (PendingInterrupt() != 0) return;
  if (states.refused) {
    printSection(kStallsHeading, {"the pods' states were not listed: " + states.error->message()});
    return;
  }
  if (states.error) return;
  const support::Result<std::vector<PodState>> pods = ParsePodStates(states.output);
  if (!pods) return;
  printSection(kStallsHeading, StallReasonLines(pods.value(), events));
}

}  // namespace installer
