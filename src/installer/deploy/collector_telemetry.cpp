/*
 * Reduces a Prometheus text scrape to two totals, what was sent and what failed. ParseExportCounts
 * walks the text line by line, oneOf picks out the counters that matter, and sampleValue reads the
 * number behind the labels. Values add up across lines, so several exporters or signals end in the
 * same total. One unreadable sample of a wanted counter fails the whole parse.
 */
#include "installer/deploy/collector_telemetry.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace installer {
namespace {

// The counters as the collector names them; a Prometheus exporter that adds
// the counter suffix makes them "..._total".
constexpr std::array<std::string_view, 3> kSent = {"otelcol_exporter_sent_metric_points",
                                                   "otelcol_exporter_sent_log_records", "otelcol_exporter_sent_spans"};
constexpr std::array<std::string_view, 3> kFailed = {"otelcol_exporter_send_failed_metric_points",
                                                     "otelcol_exporter_send_failed_log_records",
                                                     "otelcol_exporter_send_failed_spans"};

bool oneOf(std::string_view name, const std::array<std::string_view, 3>& names) {
  // Both spellings match: "otelcol_exporter_sent_spans_total" loses its last six characters and is
  // then compared like the bare name.
  if (name.ends_with("_total")) name.remove_suffix(6);
  for (std::string_view known : names) {
    if (name == known) return true;
  }
  return false;
}

// The sample's value, after its labels (whose values may hold blanks and
// braces inside quotes) and before an optional time stamp.
bool sampleValue(std::string_view line, size_t name_end, double& value) {
  size_t at = name_end;
  if (at < line.size() && line[at] == '{') {
    bool quoted = false;
    for (++at; at < line.size(); ++at) {
      // An escaped quote must not end the label value. A backslash at the very end moves the index
      // past the size, which the >= test after the loop catches.
      if (quoted && line[at] == '\\') {
        ++at;
      } else if (line[at] == '"') {
        quoted = !quoted;
      } else if (!quoted && line[at] == '}') {
        break;
      }
    }
    if (at >= line.size()) return false;
    ++at;
  }
  while (at < line.size() && line[at] == ' ') ++at;
  const size_t end = line.find(' ', at);
  const std::string_view number = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The number must fill its whole field, so "12x" fails; from_chars accepts "inf" and "nan",
  // hence the finite test.
  return error == std::errc() && stop == number.data() + number.size() && std::isfinite(value) && value >= 0;
}

}  // namespace

support::Result<ExportCounts> ParseExportCounts(std::string_view metrics) {
  ExportCounts counts;
  bool collector = false;
  while (!metrics.empty()) {
    const size_t end = metrics.find('\n');
    const std::string_view line = metrics.substr(0, end);
    metrics = end == std::string_view::npos ? std::string_view() : metrics.substr(end + 1);
    if (!line.starts_with("otelcol_")) continue;
    // Set before the name is matched, so other collector metrics alone give zero counts, not an
    // error.
    collector = true;
    const size_t name_end = line.find_first_of("{ ");
    if (name_end == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, name_end);
    const bool sent = oneOf(name, kSent);
    if (!sent && !oneOf(name, kFailed)) continue;
    double value = 0;
    if (!sampleValue(line, name_end, value)) return support::Error("not a sample: " + std::string(line));
    (sent ? counts.sent : counts.failed) += static_cast<uint64_t>(value);
  }
  if (!collector) return support::Error("no collector metrics in the answer");
  return counts;
}

}  // namespace installer
