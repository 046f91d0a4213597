#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "installer/deploy/collector_telemetry.h"
#include "installer/deploy/export_failures.h"

namespace installer {

// The exporter's time limit for one request (its `timeout` in the manifest's
// collector configuration): a failure it logs says nothing of the next try
// until that long after the try began.
inline constexpr std::chrono::seconds kExportAttemptTimeout{30};
// The longest time between two exports of one pipeline while data flows: a
// batch is sent 30 s after it began at the latest (the batch processor's
// `timeout`), and the process records that fill one come every 30 s.
inline constexpr std::chrono::seconds kExportPeriod{60};
// What the clocks of the nodes and of the API server may differ by, and the
// time a log line takes to reach the kubelet's file.
inline constexpr std::chrono::seconds kClockSlack{15};

// What one look at a pod's collector found: its counts, absent when its
// metrics could not be read, and its failed exports, absent when its log
// could not be read.
struct CollectorAnswer {
  std::optional<ExportCounts> counts;
  std::optional<std::vector<ExportFailure>> failures;
};

enum class Delivery {
  kDelivering,  // the gateway took its data, and no failure since says otherwise
  kFailing,     // `cause` says why
  kPending,     // no export has ended yet
  kUnknown,     // what could be read does not tell
};

// One reason for failing: the cause in the operator's words, and the
// collector's own words for it, when it logged them.
struct FailureCause {
  std::string cause;
  std::string message;
};

struct DeliveryVerdict {
  Delivery state = Delivery::kUnknown;
  std::vector<FailureCause> causes;  // for kFailing: one a cause, newest first
};

// Judges one collector at `now` (the API server's clock). Each pipeline
// exports on its own, so every cause that still counts is given; the newest
// failure of a pipeline is its state. A failure still
// counts when the collector has not had the time to try again since (a
// refused export is followed by the next one within kExportPeriod, a retry
// after its interval and kExportAttemptTimeout): data sent before it does not
// make the pod deliver now. An older failure no longer counts once the
// gateway has taken data; it is the cause while the gateway has taken none.
DeliveryVerdict JudgeDelivery(const CollectorAnswer& answer, SystemTime now);

}  // namespace installer
