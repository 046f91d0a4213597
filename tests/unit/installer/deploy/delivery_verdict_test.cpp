// One collector judged from its counts and its failed exports at a moment.
#include "installer/deploy/delivery_verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using installer::CollectorAnswer;
using installer::Delivery;
using installer::ExportCounts;
using installer::ExportFailure;
using installer::SystemTime;

// A fixed moment passed in as the present, so that each failure's age is exact and the cases at a
// window's edge do not depend on the clock.
const SystemTime kNow = SystemTime(std::chrono::sys_days(std::chrono::year(2027) / 1 / 3).time_since_epoch());

const char* const kRefused =
    "failed to make an HTTP request: Post \"https://192.0.2.2:1/v1/metrics\": dial tcp 192.0.2.2:1: connect: "
    "connection refused";
const char* const kToken = "... responded with HTTP Status Code 401";
const char* const kTooLarge = "... responded with HTTP Status Code 413";

// An export the gateway answered with 401 and that is not retried, hence `false` and an empty
// interval. It carries kToken, not kRefused, which is the text of a connection that was never
// made.
ExportFailure refusedAgo(std::chrono::seconds ago, const char* pipeline = "metrics") {
  return {kNow - ago, kToken, false, {}, pipeline};
}
// An export to be tried again after `interval`; the pipeline decides which earlier failures a
// newer one replaces.
ExportFailure retryAgo(std::chrono::seconds ago, std::chrono::seconds interval, const char* pipeline = "metrics") {
  return {kNow - ago, kRefused, true, interval, pipeline};
}

struct VerdictCase {
  const char* what;
  // Empty when the metrics were not read, which differs from counts of zero.
  std::optional<ExportCounts> counts;
  // Empty when the log was not read; an empty list means it was read and held no failure.
  std::optional<std::vector<ExportFailure>> failures;
  Delivery state;
  std::vector<std::string> causes;
};

TEST(DeliveryVerdict, JudgesByWhatWasSentAndWhatFailedSince) {
  const std::string token = "the gateway refuses the token (HTTP 401)";
  const std::string refused = "the pods cannot reach the gateway (connection refused)";
  // The ages sit on both sides of each window. A refusal counts for 60 s and a slack of about 15
  // s, so 74 s is current and 76 s is past. A retry with a 20 s interval counts for 20 + 30 + 15 =
  // 65 s, so 64 s still fails and 66 s delivers. Once the window has passed, the counts decide:
  // something sent means delivering, nothing sent keeps the old failure, and unread counts leave
  // the state unknown.
  const VerdictCase cases[] = {
      {"sent, nothing failed", ExportCounts{100, 0}, std::vector<ExportFailure>{}, Delivery::kDelivering, {}},
      {"sent, log not read", ExportCounts{100, 0}, std::nullopt, Delivery::kDelivering, {}},
      {"sent before, refused now", ExportCounts{100, 40}, std::vector{refusedAgo(10s)}, Delivery::kFailing, {token}},
      // A refused export is followed by the next within a minute and a slack.
      {"refused 74 s ago, sent", ExportCounts{100, 40}, std::vector{refusedAgo(74s)}, Delivery::kFailing, {token}},
      {"refused 76 s ago, sent since", ExportCounts{100, 40}, std::vector{refusedAgo(76s)}, Delivery::kDelivering, {}},
      // A retry stands for its interval, the try's 30 s and the slack.
      {"retry due in 5 s", ExportCounts{100, 0}, std::vector{retryAgo(10s, 15s)}, Delivery::kFailing, {refused}},
      {"retry tried 40 s ago", ExportCounts{100, 0}, std::vector{retryAgo(64s, 20s)}, Delivery::kFailing, {refused}},
      {"retry went through", ExportCounts{100, 0}, std::vector{retryAgo(66s, 20s)}, Delivery::kDelivering, {}},
      {"old failure, nothing ever sent",
       ExportCounts{0, 0},
       std::vector{retryAgo(600s, 5s)},
       Delivery::kFailing,
       {refused}},
      {"refused, metrics not read", std::nullopt, std::vector{refusedAgo(5s)}, Delivery::kFailing, {token}},
      {"old failure, metrics not read", std::nullopt, std::vector{refusedAgo(600s)}, Delivery::kUnknown, {}},
      {"nothing read", std::nullopt, std::nullopt, Delivery::kUnknown, {}},
      {"nothing yet", ExportCounts{0, 0}, std::vector<ExportFailure>{}, Delivery::kPending, {}},
      {"nothing yet, log not read", ExportCounts{0, 0}, std::nullopt, Delivery::kPending, {}},
      {"dropped, log not read",
       ExportCounts{0, 12},
       std::nullopt,
       Delivery::kFailing,
       {"the gateway took none of the data (the collector's log, which says why, was not read)"}},
      // Each pipeline fails on its own: both causes, newest first, each once.
      {"two pipelines, two causes",
       ExportCounts{100, 40},
       std::vector<ExportFailure>{refusedAgo(20s), {kNow - 5s, kTooLarge, false, {}, "logs"}, refusedAgo(3s)},
       Delivery::kFailing,
       {token, "the gateway refuses the data as too large (HTTP 413)"}},
      {"an old cause beside a current one",
       ExportCounts{100, 40},
       std::vector{retryAgo(300s, 5s, "logs"), refusedAgo(3s)},
       Delivery::kFailing,
       {token}},
      // A pipeline's newer failure tells what came of its retry.
      {"a retry that was refused since",
       ExportCounts{100, 40},
       std::vector{retryAgo(10s, 30s), refusedAgo(3s)},
       Delivery::kFailing,
       {token}},
      {"one pipeline retrying, the other refused",
       ExportCounts{100, 40},
       std::vector{retryAgo(10s, 30s, "logs"), refusedAgo(3s)},
       Delivery::kFailing,
       {token, refused}},
  };
  for (const VerdictCase& c : cases) {
    const installer::DeliveryVerdict verdict = installer::JudgeDelivery(CollectorAnswer{c.counts, c.failures}, kNow);
    EXPECT_EQ(verdict.state, c.state) << c.what;
    std::vector<std::string> causes;
    // Only the cause texts are compared here, with their order and number; the collector's own
    // message is left to the next test.
    for (const installer::FailureCause& cause : verdict.causes) causes.push_back(cause.cause);
    EXPECT_EQ(causes, c.causes) << c.what;
  }
}

TEST(DeliveryVerdict, GivesTheCollectorsOwnWordsForACause) {
  const installer::DeliveryVerdict verdict =
      installer::JudgeDelivery({ExportCounts{0, 0}, std::vector{retryAgo(1s, 5s)}}, kNow);
  // Stops the test on a wrong count, as the next line indexes the first cause.
  ASSERT_EQ(verdict.causes.size(), 1u);
  // The cause is a short reading of the failure, but its full original text must come through
  // unchanged beside it.
  EXPECT_EQ(verdict.causes[0].message, kRefused);
}

}  // namespace
