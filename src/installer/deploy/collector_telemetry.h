#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"

namespace installer {

// What the collector's exporters have done since it started, as its own
// metrics count it: points, records and spans the gateway took, and those it
// gave up on (refused, or retried until the retries ran out).
struct ExportCounts {
  uint64_t sent = 0;
  uint64_t failed = 0;
};

// The counts in the collector's own metrics (port 8888, the Prometheus text
// format), summed over its exporters and signals; all 0 before its first
// export ends, as the counters appear only then. An error when the text is
// not the collector's metrics (an error page of a proxy in between).
support::Result<ExportCounts> ParseExportCounts(std::string_view metrics);

}  // namespace installer
