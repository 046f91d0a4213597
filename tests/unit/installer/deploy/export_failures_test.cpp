// The collector's failed exports, read from its log as "kubectl logs
// --timestamps" gave it on the local cluster's real node (collector 0.113.0,
// the gateway answering 503, then 401 to metrics and 413 to process records),
// and their causes in the operator's words, from the errors real collectors
// logged.
#include "installer/deploy/export_failures.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testlib/files.h"

namespace {

using namespace std::chrono_literals;
using installer::ExportFailure;
using installer::SystemTime;

// Loads one recorded log by its file name, below the test data directory that the build passes in
// as VELDRA_TEST_DATA.
std::string answer(const std::string& name) {
  return testlib::ReadFileOrEmpty(std::string(VELDRA_TEST_DATA) + "/unit/installer/deploy/collector-answers/" + name);
}

// Turns a literal into a time that can be compared. The check is EXPECT_TRUE because ASSERT_TRUE
// returns without a value and so does not compile in a function that returns one; a literal that
// does not parse still fails the test, with its text shown.
SystemTime at(const char* text) {
  SystemTime time;
  EXPECT_TRUE(installer::ParseRfc3339(text, time)) << text;
  return time;
}

// The total, the split by cause and the two ends of the list are checked together, so a line
// wrongly taken in cannot make up for one that was missed.
TEST(ExportFailures, ReadsEveryFailedExportOfARealLogAndNothingElse) {
  const std::string log = answer("log-503-then-401-413.txt");
  const std::vector<ExportFailure> failures = installer::ParseExportFailures(log);
  // 30 retried 503s, then 7 refused metric exports (401) and 13 refused
  // record exports (413); the scrapers' errors and the stack traces are not
  // exports.
  ASSERT_EQ(failures.size(), 50u);
  // Counting by the operator's words runs ParseExportFailures and CauseOf together on the same
  // real text.
  std::map<std::string, int> by_cause;
  int retried = 0;
  for (const ExportFailure& failure : failures) {
    ++by_cause[installer::CauseOf(failure.error).text];
    retried += failure.will_retry ? 1 : 0;
  }
  EXPECT_EQ(retried, 30);
  // Comparing the whole map also fails on a cause that is not listed here, such as a message that
  // fell through to the general wording. The counts add up to the 50 above.
  EXPECT_EQ(by_cause, (std::map<std::string, int>{{"the gateway is failing (HTTP 503)", 30},
                                                  {"the gateway refuses the token (HTTP 401)", 7},
                                                  {"the gateway refuses the data as too large (HTTP 413)", 13}}));
  // The kubelet's time, to the nanosecond, and the retry's interval.
  EXPECT_EQ(failures.front().time, at("2027-01-03T06:49:06.766644655Z"));
  EXPECT_TRUE(failures.front().will_retry);
  // Just a lower bound; the exact reading of an interval is held by the next test.
  EXPECT_GT(failures.front().retry_after, 1s);
  // The last entry is about two minutes after the first, which shows that the list keeps the order
  // of the log.
  EXPECT_EQ(failures.back().time, at("2027-01-03T06:51:07.363501782Z"));
  EXPECT_FALSE(failures.back().will_retry);
  // The error is the text of the line's JSON field alone, without the log message or the other
  // fields around it.
  EXPECT_EQ(failures.back().error,
            "not retryable error: Permanent error: rpc error: code = Unknown desc = error exporting items, request to "
            "https://192.0.2.2:35435/v1/logs responded with HTTP Status Code 413");
}

TEST(ExportFailures, LeavesOutLinesThatAreNotAnExportersFailure) {
  // A complete line that most of the cases below damage in one place. It carries two times: the
  // kubelet's, ended by a blank, then the collector's own, ended by a tab.
  const std::string retry =
      "2027-01-03T06:49:45.577901013Z 2027-01-03T06:49:45.577Z\tinfo\tinternal/retry_sender.go:126\tExporting failed. "
      "Will retry the request after interval.\t{\"kind\": \"exporter\", \"data_type\": \"metrics\", \"name\": "
      "\"otlphttp\", \"error\": \"e\", \"interval\": \"1m4.5s\"}";
  // The undamaged line has to be accepted first, or the rejections below would prove nothing.
  const std::vector<ExportFailure> one = installer::ParseExportFailures(retry + "\n");
  ASSERT_EQ(one.size(), 1u);
  // 1m4.5s is 60000 ms plus 4500 ms.
  EXPECT_EQ(one[0].retry_after, 64500ms);
  // The cut line loses its last three characters, so its JSON never closes. The receiver's line
  // shares the words "Exporting failed." and differs by its kind. Without the kubelet's stamp the
  // line still begins with a time, the collector's, but a tab follows it. The line without an
  // interval gets its brace back, so its JSON is whole and the missing field is what rules it out.
  const struct {
    const char* what;
    std::string line;
  } cases[] = {
      {"cut by the byte limit", retry.substr(0, retry.size() - 3)},
      {"a receiver's error",
       "2027-01-03T06:49:07.259513934Z 2027-01-03T06:49:07.259Z\terror\tx.go:1\tExporting failed. "
       "Rejecting data.\t{\"kind\": \"receiver\", \"error\": \"e\"}"},
      {"no time stamp", retry.substr(retry.find(' ') + 1)},
      {"a time that is none", "2027-02-30T06:49:45Z" + retry.substr(retry.find(' '))},
      {"a retry without its interval", retry.substr(0, retry.find(", \"interval\"")) + "}"},
      {"a stack trace line",
       "2027-01-03T06:51:07.363505998Z \tgo.opentelemetry.io/collector/exporter@v0.113.0/x.go:92"},
  };
  for (const auto& c : cases) EXPECT_TRUE(installer::ParseExportFailures(c.line).empty()) << c.what;
}

// CauseOf gets the bare error text here, so a wording can be checked without a log line around it.
TEST(ExportFailures, NamesTheCauseOfWhatRealCollectorsLogged) {
  const struct {
    const char* error;
    // A status without its own wording, such as 418, still shows its number; a text with neither a
    // status nor a known network error gets the general sentence.
    const char* cause;
  } cases[] = {
      {"not retryable error: Permanent error: rpc error: code = Unauthenticated desc = error exporting items, request "
       "to https://192.0.2.2:45505/v1/metrics responded with HTTP Status Code 401",
       "the gateway refuses the token (HTTP 401)"},
      {"not retryable error: Permanent error: rpc error: code = PermissionDenied desc = error exporting items, request "
       "to https://gw:443/v1/logs responded with HTTP Status Code 403, Message=denied, Details=[]",
       "the gateway refuses the token (HTTP 403)"},
      {"Throttle (0s), error: rpc error: code = Unavailable desc = error exporting items, request to "
       "https://192.0.2.2:35435/v1/metrics responded with HTTP Status Code 503",
       "the gateway is failing (HTTP 503)"},
      {"not retryable error: Permanent error: rpc error: code = InvalidArgument desc = error exporting items, request "
       "to https://gw/v1/metrics responded with HTTP Status Code 400",
       "the gateway refuses the data as malformed (HTTP 400)"},
      {"... responded with HTTP Status Code 404", "the gateway has no OTLP receiver at this address (HTTP 404)"},
      {"... responded with HTTP Status Code 418", "the gateway answers HTTP 418"},
      {"failed to make an HTTP request: Post \"https://192.0.2.2:40000/v1/metrics\": dial tcp 192.0.2.2:40000: "
       "connect: connection refused",
       "the pods cannot reach the gateway (connection refused)"},
      {"failed to make an HTTP request: Post \"https://192.0.2.2:41000/v1/metrics\": tls: failed to verify "
       "certificate: x509: certificate signed by unknown authority",
       "the pods do not trust the gateway's certificate"},
      {"failed to make an HTTP request: Post \"https://10.0.0.1/v1/logs\": tls: failed to verify certificate: x509: "
       "certificate is valid for 192.0.2.2, not 10.0.0.1",
       "the gateway's certificate is not valid for its address"},
      {"failed to make an HTTP request: Post \"https://192.0.2.2:35435/v1/metrics\": context deadline exceeded "
       "(Client.Timeout exceeded while awaiting headers)",
       "the pods cannot reach the gateway (timed out)"},
      {"failed to make an HTTP request: Post \"https://gw.invalid:443/v1/metrics\": dial tcp: lookup gw.invalid on "
       "10.96.0.10:53: read udp 10.211.45.3:41000->10.96.0.10:53: i/o timeout",
       "the pods cannot reach the gateway (its name does not resolve)"},
      {"failed to make an HTTP request: Post \"https://gw.example:443/v1/metrics\": dial tcp: lookup gw.example: no "
       "such host",
       "the pods cannot reach the gateway (its name does not resolve)"},
      {"failed to make an HTTP request: Post \"https://10.9.9.9/v1/metrics\": dial tcp 10.9.9.9:443: connect: no route "
       "to host",
       "the pods cannot reach the gateway (no route)"},
      {"something else entirely", "the export fails"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::CauseOf(c.error).text, c.cause) << c.error;
}

// Times with different offsets must compare equal when they name the same instant.
TEST(ExportFailures, ReadsRfc3339TimesWithTheirOffset) {
  const SystemTime utc = at("2027-01-03T06:49:06.5Z");
  SystemTime other;
  // 08:19:06.5 less the offset of 1:30 is 06:49:06.5 in UTC. The fraction has nine digits here and
  // one above, so its digits must be scaled by their place: .5 is 500 ms.
  ASSERT_TRUE(installer::ParseRfc3339("2027-01-03T08:19:06.500000000+01:30", other));
  EXPECT_EQ(other, utc);
  // The fraction may be left out, which makes this time half a second earlier than the first.
  ASSERT_TRUE(installer::ParseRfc3339("2027-01-03T06:49:06Z", other));
  EXPECT_EQ(utc - other, 500ms);
  // In turn: a blank for the T, no offset, month 13, a point without digits, an offset without its
  // colon, and hour 24.
  for (const char* bad : {"2027-01-03 06:49:06Z", "2027-01-03T06:49:06", "2027-13-03T06:49:06Z",
                          "2027-01-03T06:49:06.Z", "2027-01-03T06:49:06+0100", "2027-01-03T24:00:00Z"}) {
    EXPECT_FALSE(installer::ParseRfc3339(bad, other)) << bad;
  }
}

}  // namespace
