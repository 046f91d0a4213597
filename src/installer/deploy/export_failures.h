#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One failed export that the collector logged: when (the node's clock, as
// "kubectl logs --timestamps" prefixes each line), the exporter's error, and
// whether the collector will try the same data again and after how long.
struct ExportFailure {
  SystemTime time;
  std::string error;
  bool will_retry = false;
  std::chrono::milliseconds retry_after{0};
  std::string data_type;  // the pipeline's signal: "metrics", "logs", "traces"
};

// The exporters' failed exports in the collector's log as
// "kubectl logs --timestamps" prints it, oldest first; other lines (the
// scrapers' errors, the stack traces under error lines, lines cut by a byte
// limit) are left out.
std::vector<ExportFailure> ParseExportFailures(std::string_view log);

// Why a failed export failed, in the words an operator acts on.
struct ExportCause {
  std::string text;  // "the gateway refuses the token (HTTP 401)"
};

// The cause of an exporter's error, from the status code the gateway answered
// or the error of the connection that never got one.
ExportCause CauseOf(std::string_view error);

// An RFC 3339 time with any offset and up to nine digits of fraction, as
// kubelets and the API server write them; false for anything else.
bool ParseRfc3339(std::string_view text, SystemTime& time);

}  // namespace installer
