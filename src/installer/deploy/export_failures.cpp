// Reads the collector's log lines with the JSON library's parser; its
// exceptions stop here.
#include "installer/deploy/export_failures.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace installer {
namespace {

using Json = nlohmann::json;

// The exporter helper's messages for an export that failed: the first is
// followed by a retry, the others drop the data.
constexpr std::string_view kFailedPrefix = "Exporting failed.";
// Compared with the whole message, while kFailedPrefix matches only its start: any other ending
// counts as a failure without a retry.
constexpr std::string_view kWillRetry = "Exporting failed. Will retry the request after interval.";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `at`. On false `value` may hold a partial number, so callers use
// it only after true; the counts passed here are at most 4, which an int holds easily.
bool digitsAt(std::string_view text, size_t at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!isDigit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// A Go duration as the collector prints one ("28.261763482s", "1m4.5s",
// "500ms"); nullopt for anything else.
std::optional<std::chrono::milliseconds> goDuration(std::string_view text) {
  using Units = std::pair<std::string_view, double>;
  // Longer units first, so that "ms" is not read as "m".
  constexpr std::array<Units, 7> kUnits{
      {{"ns", 1e-6}, {"us", 1e-3}, {"\u00b5s", 1e-3}, {"ms", 1.0}, {"h", 3600e3}, {"m", 60e3}, {"s", 1e3}}};
  if (text.empty()) return std::nullopt;
  double total = 0;
  // Each turn takes one number and its unit off the front and adds them in milliseconds: "1m4.5s"
  // gives 60000, then 4500, in total 64500.
  while (!text.empty()) {
    size_t end = 0;
    while (end < text.size() && (isDigit(text[end]) || text[end] == '.')) ++end;
    if (end == 0) return std::nullopt;
    double number = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + end, number);
    // The scan above accepts several dots, but from_chars stops at the second one, so "1.2.3s" is
    // refused here.
    if (error != std::errc() || stop != text.data() + end) return std::nullopt;
    text.remove_prefix(end);
    const auto unit =
        std::find_if(kUnits.begin(), kUnits.end(), [&](const Units& u) { return text.starts_with(u.first); });
    if (unit == kUnits.end()) return std::nullopt;
    total += number * unit->second;
    text.remove_prefix(unit->first.size());
  }
  // The cast drops the part below a millisecond: "28.261763482s" becomes 28261 ms.
  return std::chrono::milliseconds(static_cast<long long>(total));
}

// Takes one log line apart from the left: the kubelet's timestamp up to the first blank, four
// fields that each end in a tab, and the rest as JSON. A line that departs from this shape at any
// step yields nullopt and is skipped by ParseExportFailures.
std::optional<ExportFailure> failureOf(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  ExportFailure failure;
  if (!ParseRfc3339(line.substr(0, blank), failure.time)) return std::nullopt;
  // The collector's own line: time, level, caller, message, fields (JSON).
  std::string_view rest = line.substr(blank + 1);
  std::array<std::string_view, 4> fields;
  for (std::string_view& field : fields) {
    const size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    field = rest.substr(0, tab);
    rest.remove_prefix(tab + 1);
  }
  // Tested before the JSON is parsed, so that the lines of other messages cost no parse.
  if (!fields[3].starts_with(kFailedPrefix)) return std::nullopt;
  // With exceptions off, text that is not JSON comes back as a discarded value, which is no object
  // and is refused on the next line.
  const Json context = Json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (!context.is_object()) return std::nullopt;
  const auto kind = context.find("kind");
  const auto error = context.find("error");
  if (kind == context.end() || *kind != "exporter" || error == context.end() || !error->is_string()) {
    return std::nullopt;
  }
  failure.error = error->get<std::string>();
  // Optional, unlike the error: failures without it share the empty data_type, and JudgeDelivery
  // then treats them as one pipeline.
  if (const auto data_type = context.find("data_type"); data_type != context.end() && data_type->is_string()) {
    failure.data_type = data_type->get<std::string>();
  }
  failure.will_retry = fields[3] == kWillRetry;
  if (failure.will_retry) {
    const auto interval = context.find("interval");
    // A retry whose interval cannot be read is dropped whole: left at 0, retry_after would make
    // JudgeDelivery stop counting the failure too early.
    if (interval == context.end() || !interval->is_string()) return std::nullopt;
    const std::optional<std::chrono::milliseconds> after = goDuration(interval->get_ref<const std::string&>());
    if (!after) return std::nullopt;
    failure.retry_after = *after;
  }
  return failure;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Single codes are named first, then the 5xx range: 503 gives "the gateway is failing (HTTP 503)".
ExportCause statusCause(int code) {
  const std::string http = "(HTTP " + std::to_string(code) + ")";
  if (code == 401 || code == 403) return {"the gateway refuses the token " + http};
  if (code == 400) return {"the gateway refuses the data as malformed " + http};
  if (code == 413) return {"the gateway refuses the data as too large " + http};
  if (code == 429) return {"the gateway asks the pods to send less " + http};
  if (code == 404) return {"the gateway has no OTLP receiver at this address " + http};
  if (code >= 500 && code <= 599) return {"the gateway is failing " + http};
  // The substr takes off the parentheses, so 302 reads "the gateway answers HTTP 302".
  return {"the gateway answers " + http.substr(1, http.size() - 2)};
}

}  // namespace

// Reads the fixed part by position, then an optional fraction, then the zone. `time` is written
// only at the end, so a refused text leaves it as it was.
bool ParseRfc3339(std::string_view text, SystemTime& time) {
  using namespace std::chrono;
  int y = 0;
  int mo = 0;
  int d = 0;
  int h = 0;
  int mi = 0;
  int s = 0;
  // The length is tested before any character is indexed: 20 is the shortest full form, 19
  // characters of date and time plus "Z", so text[19] below exists too.
  if (!digitsAt(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !digitsAt(text, 5, 2, mo) || text[7] != '-' ||
      !digitsAt(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digitsAt(text, 11, 2, h) ||
      text[13] != ':' || !digitsAt(text, 14, 2, mi) || text[16] != ':' || !digitsAt(text, 17, 2, s)) {
    return false;
  }
  size_t at = 19;
  long long fraction = 0;
  if (text[at] == '.') {
    size_t digits = 0;
    for (++at; at < text.size() && isDigit(text[at]); ++at, ++digits) {
      // Digits past the ninth are read but dropped. Shorter fractions are filled up below: ".5"
      // becomes 500000000 ns.
      if (digits < 9) fraction = fraction * 10 + (text[at] - '0');
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) fraction *= 10;
  }
  minutes offset{0};
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = 0;
    int om = 0;
    if (!digitsAt(zone, 1, 2, oh) || !digitsAt(zone, 4, 2, om) || oh > 23 || om > 59) return false;
    offset = hours(oh) + minutes(om);
    if (zone[0] == '-') offset = -offset;
  } else {
    return false;
  }
  // date.ok() refuses days such as February 30. A second of 60 is let through as a leap second and
  // lands on the start of the next minute.
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return false;
  // The offset is subtracted to get UTC: 12:00 at +02:00 is 10:00.
  time = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(fraction) - offset;
  return true;
}

std::vector<ExportFailure> ParseExportFailures(std::string_view log) {
  std::vector<ExportFailure> failures;
  while (!log.empty()) {
    const size_t end = log.find('\n');
    // Without a line break `end` is npos and substr takes all that is left, so an unended last
    // line is still tried.
    const std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    // A line cut short by the byte limit has no end; its JSON does not parse.
    if (std::optional<ExportFailure> failure = failureOf(line)) failures.push_back(std::move(*failure));
  }
  return failures;
}

// The first match wins, so the order of the tests matters: an answer from the gateway outranks
// connection errors, and narrow texts come before the broad ones they contain. Matching is
// case-sensitive. JudgeDelivery merges failures whose cause texts are equal, so the texts carry no
// address or other detail that varies.
ExportCause CauseOf(std::string_view error) {
  // The exporter's text for an answer that was not a success.
  constexpr std::string_view kStatus = "responded with HTTP Status Code ";
  if (const size_t at = error.find(kStatus); at != std::string_view::npos) {
    int code = 0;
    // When no three digits follow the phrase, the error falls through to the texts below.
    if (digitsAt(error, at + kStatus.size(), 3, code)) return statusCause(code);
  }
  // Go's TLS and certificate errors.
  if (has(error, "x509: certificate signed by unknown authority") || has(error, "certificate is not trusted")) {
    return {"the pods do not trust the gateway's certificate"};
  }
  if (has(error, "x509: certificate is valid for") || has(error, "doesn't contain any IP SANs")) {
    return {"the gateway's certificate is not valid for its address"};
  }
  if (has(error, "x509: certificate has expired or is not yet valid")) {
    return {"the gateway's certificate has expired or is not yet valid"};
  }
  // Catches the other certificate and TLS errors; placed earlier it would swallow the x509 cases
  // above, whose texts also contain "x509: ".
  if (has(error, "x509: ") || has(error, "tls: ")) return {"the TLS handshake with the gateway fails"};
  // A name lookup that failed, whatever the resolver said, before any timeout
  // in its text.
  if (has(error, "lookup ") && (has(error, "no such host") || has(error, " on ") || has(error, "server misbehaving"))) {
    return {"the pods cannot reach the gateway (its name does not resolve)"};
  }
  // Ahead of the refusal and timeout tests, since a proxy that refuses the connection also says
  // "connection refused" and would be taken for the gateway.
  if (has(error, "proxyconnect ")) return {"the pods cannot reach the gateway through their proxy"};
  if (has(error, "connection refused")) return {"the pods cannot reach the gateway (connection refused)"};
  if (has(error, "Client.Timeout exceeded") || has(error, "i/o timeout") || has(error, "deadline exceeded") ||
      has(error, "TLS handshake timeout")) {
    return {"the pods cannot reach the gateway (timed out)"};
  }
  if (has(error, "no route to host") || has(error, "network is unreachable")) {
    return {"the pods cannot reach the gateway (no route)"};
  }
  if (has(error, "connection reset by peer") || has(error, "EOF") || has(error, "broken pipe")) {
    return {"the connection to the gateway breaks off"};
  }
  // Nothing known matched; causesOf still passes on the collector's own error text as the message.
  return {"the export fails"};
}

}  // namespace installer
