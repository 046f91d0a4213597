#include "installer/deploy/delivery_verdict.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace installer {
namespace {

// Until when a failure logged at `failure.time` is the last word on the
// collector's exports.
SystemTime standsUntil(const ExportFailure& failure) {
  if (failure.will_retry) return failure.time + failure.retry_after + kExportAttemptTimeout + kClockSlack;
  return failure.time + kExportPeriod + kClockSlack;
}

// The causes of `failures` that still count at `now`, and with
// `newest_anyway` that of the newest one in any case; newest first, each once.
std::vector<FailureCause> causesOf(const std::vector<ExportFailure>& failures, SystemTime now, bool newest_anyway) {
  std::vector<const ExportFailure*> newest_first;
  newest_first.reserve(failures.size());
  for (const ExportFailure& failure : failures) newest_first.push_back(&failure);
  std::stable_sort(newest_first.begin(), newest_first.end(),
                   [](const ExportFailure* a, const ExportFailure* b) { return a->time > b->time; });
  std::vector<FailureCause> causes;
  // A pipeline's newest failure is its state: an older one has been tried
  // again since, or followed by newer data that failed too.
  std::set<std::string_view> pipelines;
  for (const ExportFailure* failure : newest_first) {
    if (!pipelines.insert(failure->data_type).second) continue;
    if (now > standsUntil(*failure) && !(newest_anyway && causes.empty())) continue;
    std::string cause = CauseOf(failure->error).text;
    if (std::none_of(causes.begin(), causes.end(), [&](const FailureCause& c) { return c.cause == cause; })) {
      causes.push_back({std::move(cause), failure->error});
    }
  }
  return causes;
}

}  // namespace

DeliveryVerdict JudgeDelivery(const CollectorAnswer& answer, SystemTime now) {
  const std::vector<ExportFailure> none;
  const std::vector<ExportFailure>& failures = answer.failures ? *answer.failures : none;
  // Each pipeline exports on its own: one that still fails is a cause even
  // while another delivers.
  if (std::vector<FailureCause> current = causesOf(failures, now, false); !current.empty()) {
    return {Delivery::kFailing, std::move(current)};
  }
  if (!answer.counts) return {};
  if (answer.counts->sent > 0) return {Delivery::kDelivering, {}};
  if (!failures.empty()) return {Delivery::kFailing, causesOf(failures, now, true)};
  if (answer.counts->failed > 0) {
    return {Delivery::kFailing,
            {{answer.failures ? "the gateway took none of the data (the collector's log no longer says why)"
                              : "the gateway took none of the data (the collector's log, which says why, was not read)",
              {}}}};
  }
  return {Delivery::kPending, {}};
}

}  // namespace installer
