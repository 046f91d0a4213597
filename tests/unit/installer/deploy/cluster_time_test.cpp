// Times as the cluster writes them, and the cut a wait that gave up makes
// between this run's events and older ones.
#include "installer/deploy/cluster_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct BeforeCase {
  const char* name;
  const char* server_time;
  nanoseconds elapsed;
  const char* cut;
};

void PrintTo(const BeforeCase& c, std::ostream* os) { *os << c.name; }

class ServerTimeBefore : public testing::TestWithParam<BeforeCase> {};

TEST_P(ServerTimeBefore, TakesTheElapsedTimeOffTheServersStamp) {
  const support::Result<std::string> cut = installer::ServerTimeBefore(GetParam().server_time, GetParam().elapsed);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut.value(), GetParam().cut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerTimeBefore,
    testing::Values(
        BeforeCase{"nothing_elapsed", "2026-12-16T12:00:00Z", nanoseconds(0), "2026-12-16T12:00:00.000000000"},
        BeforeCase{"a_wait_and_a_report", "2026-12-16T12:00:00Z", milliseconds(125'500),
                   "2026-12-16T11:57:54.500000000"},
        BeforeCase{"nanoseconds", "2026-12-16T12:00:00.000000250Z", nanoseconds(500), "2026-12-16T11:59:59.999999750"},
        BeforeCase{"into_a_leap_day", "2028-03-01T00:00:10Z", seconds(20), "2028-02-29T23:59:50.000000000"},
        BeforeCase{"into_the_old_year", "2027-01-01T00:01:00Z", seconds(3600), "2026-12-31T23:01:00.000000000"}),
    [](const testing::TestParamInfo<BeforeCase>& info) { return std::string(info.param.name); });

// Only what the API server writes is a stamp: a time in UTC with a "Z".
TEST(ServerTimeBeforeRefuses, WhatIsNoStamp) {
  for (const char* text : {"", "now", "2026-12-16T12:00:00", "2026-12-16T12:00:00+01:00", "2026-12-16 12:00:00Z",
                           "2026-02-30T12:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T12:60:00Z",
                           "Error from server (NotFound): the server could not find the requested resource"}) {
    EXPECT_FALSE(installer::ServerTimeBefore(text, seconds(1))) << text;
  }
}

}  // namespace
