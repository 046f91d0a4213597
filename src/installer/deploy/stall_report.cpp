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
#include "support/terminal_text.h"
#include "support/unicode_space.h"

namespace installer {
namespace {

void printSection(const char* heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::printf("%s\n", heading);
  for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
  std::printf("\n");
}

// When the apply began, on the API server's clock, as a sortable time, or why
// the server could not tell. Events live an hour, so those of an earlier run
// would pass for this one's without this cut. The workstation's clock may be
// off by any amount, so it has no say: the server stamps an object it is asked
// for now, and the time that has passed here since the apply began is taken
// off, measured by the monotonic clock, which an offset does not touch. The
// stamp, in whole seconds, is never later than the server's time at the
// answer, so the cut is never later than the apply: no event of this run is
// left out, and one from before it gets in only from the few seconds the
// question itself took. The events' own times come from the cluster's
// components (controller manager, scheduler, kubelets), kept in step with the
// API server as a cluster's clocks are.
struct ApplyStart {
  std::optional<std::string> since;
  std::vector<std::string> why_not;  // for each way asked, why it gave no time
};

ApplyStart applyStartOnServer(Kubectl& kubectl, std::chrono::steady_clock::time_point apply_started) {
  // A review of one's identity first, as every signed-in user may ask for
  // one; a kubectl or a cluster older than 1.28 knows none, and the dry run
  // of a create, which every version answers, stands in.
  const struct {
    const char* asked;
    CommandResult (Kubectl::*query)();
  } ways[] = {{"kubectl auth whoami", &Kubectl::ServerTime},
              {"a dry run of a ConfigMap's create", &Kubectl::ServerTimeByDryRun}};
  ApplyStart start;
  for (const auto& way : ways) {
    const CommandResult now = (kubectl.*way.query)();
    const auto answered = std::chrono::steady_clock::now();
    if (PendingInterrupt() != 0) return start;
    support::Result<std::string> cut = now.error
                                           ? support::Result<std::string>(*now.error)
                                           : ServerTimeBefore(support::TrimSpace(now.output), answered - apply_started);
    if (cut) {
      start.since = std::move(cut).value();
      return start;
    }
    // kubectl's own words say why; the exit status adds nothing to them.
    const std::string& why = now.standard_error.empty() ? cut.error().message() : now.standard_error;
    start.why_not.push_back(std::string(way.asked) + ": " + support::OneTerminalLine(why, 300).text);
  }
  return start;
}

// The line that stands for the warnings when no time could be had.
std::string eventsLeftOutLine(const std::vector<std::string>& why_not) {
  std::string line =
      "the warning events were left out: the API server's time, which tells this run's from older "
      "ones, could not be had (";
  for (size_t i = 0; i < why_not.size(); ++i) line += (i == 0 ? "" : "; ") + why_not[i];
  return line +
         "); kubectl 1.28 or later reads it on a cluster of 1.28 or later, and any kubectl for a user who may "
         "create ConfigMaps in veldra-collector-agent";
}

}  // namespace

void printStallReasons(Kubectl& kubectl, std::chrono::steady_clock::time_point apply_started) {
  constexpr const char* kWarningsHeading = "Recent DaemonSet warnings (newest last):";
  constexpr const char* kStallsHeading = "Why the pods are not ready (pods affected, one example each):";
  // Without the server's time no event can be told to be this run's: none is
  // shown, rather than an old one passing for a new one.
  const ApplyStart start = applyStartOnServer(kubectl, apply_started);
  if (PendingInterrupt() != 0) return;
  std::vector<WarningEvent> events;
  // Why the warnings are not shown, where they are not: the line stands in
  // their place, so that an empty section is never read as a cluster with
  // nothing to warn of.
  std::optional<std::string> events_missing;
  if (start.since) {
    const CommandResult listing = kubectl.WarningEvents();
    if (PendingInterrupt() != 0) return;
    // Like the report's listings, a failed one only leaves its lines out; one
    // this process refused (a cluster of thousands of failing nodes) says so,
    // since only the operator's own kubectl can list it now.
    if (listing.refused) events_missing = "the warning events were not listed: " + listing.error->message();
    support::Result<std::vector<WarningEvent>> parsed =
        listing.error ? support::Result<std::vector<WarningEvent>>(*listing.error) : ParseEventList(listing.output);
    if (parsed) events = EventsSince(std::move(parsed).value(), *start.since);
  } else {
    events_missing = eventsLeftOutLine(start.why_not);
  }
  std::vector<WarningEvent> daemonset;
  std::copy_if(events.begin(), events.end(), std::back_inserter(daemonset), [](const WarningEvent& event) {
    return event.object_kind == "DaemonSet" && event.object_name == "vdr-node-agent";
  });
  std::vector<std::string> warning_lines = RecentEventLines(std::move(daemonset));
  if (events_missing) warning_lines.push_back(*events_missing);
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
