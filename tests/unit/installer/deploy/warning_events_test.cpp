// From kubectl's JSON listing of events to the report's lines: which events,
// in which order, and each message on one printable line.
#include "installer/deploy/warning_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One event as the API server lists it; `times` are the members that carry a
// time, written into the object as they stand.
std::string event(const std::string& reason, const std::string& message, const std::string& times) {
  return R"({"kind":"Event","involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},"type":"Warning",)"
         R"("reason":")" +
         reason + R"(","message":")" + message + R"(")" + (times.empty() ? "" : "," + times) + "}";
}

std::string list(const std::vector<std::string>& items) {
  std::string json = R"({"apiVersion":"v1","kind":"List","metadata":{"resourceVersion":""},"items":[)";
  for (size_t i = 0; i < items.size(); ++i) json += (i ? ",\n" : "\n") + items[i];
  return json + "]}\n";
}

std::string lastTimestamp(const std::string& time) { return R"("lastTimestamp":")" + time + R"(")"; }

const std::string kRefused =
    R"(Error creating: pods \"vdr-node-agent-7x2lq\" is forbidden: violates PodSecurity \"baseline:latest\": )"
    R"(host namespaces (hostPID=true), hostPath volumes (volume \"hostfs\"))";

struct LinesCase {
  const char* name;
  std::string json;
  std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class EventLines : public testing::TestWithParam<LinesCase> {};

TEST_P(EventLines, ShowTheNewestFiveOnALineEach) {
  const support::Result<std::vector<installer::WarningEvent>> events = installer::ParseEventList(GetParam().json);
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(installer::RecentEventLines(events.value()), GetParam().lines);
}

const std::string kLong(1000, 'x');
const std::string kLongUnicode = [] {
  std::string text;
  for (int i = 0; i < 1001; ++i) text += "\xC3\xA9";  // é
  return text;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, EventLines,
    testing::Values(
        LinesCase{"none", list({}), {}},
        LinesCase{"admission_refusal",
                  list({event("FailedCreate", kRefused, lastTimestamp("2026-12-16T11:54:22Z"))}),
                  {"FailedCreate: Error creating: pods \"vdr-node-agent-7x2lq\" is forbidden: violates PodSecurity "
                   "\"baseline:latest\": host namespaces (hostPID=true), hostPath volumes (volume \"hostfs\")"}},
        // The server lists by name, not by time. The core API's events count
        // by lastTimestamp (whole seconds), the events API's by eventTime
        // (microseconds) and their series; a fraction of the same second is
        // later than the whole second. An event without any time is the oldest.
        LinesCase{"newest_five_of_seven_newest_last",
                  list({
                      event("E", "seen at :09", lastTimestamp("2026-12-16T11:50:09Z")),
                      event("A", "no time at all", ""),
                      event("C", "seen at :05.5", R"("eventTime":"2026-12-16T11:50:05.500000Z","lastTimestamp":null)"),
                      event("G", "series seen last at :30",
                            R"("eventTime":"2026-12-16T11:49:00.000000Z",)"
                            R"("series":{"count":4,"lastObservedTime":"2026-12-16T11:50:30.000001Z"})"),
                      event("B", "seen at :05", lastTimestamp("2026-12-16T11:50:05Z")),
                      event("F", "first at :01, last at :10",
                            R"("firstTimestamp":"2026-12-16T11:50:01Z","lastTimestamp":"2026-12-16T11:50:10Z")"),
                      event("D", "created at :06",
                            R"("metadata":{"creationTimestamp":"2026-12-16T11:50:06Z"},"eventTime":null)"),
                  }),
                  {"C: seen at :05.5", "D: created at :06", "E: seen at :09", "F: first at :01, last at :10",
                   "G: series seen last at :30"}},
        // Times in another form than the server's own sort as none.
        LinesCase{"odd_times_sort_first",
                  list({event("Z", "whole", lastTimestamp("2026-12-16T11:50:00Z")),
                        event("Y", "offset", lastTimestamp("2026-12-16T12:50:00+01:00")),
                        event("X", "ten digits", R"("eventTime":"2026-12-16T11:51:00.0000000001Z")"),
                        event("W", "a number", R"("lastTimestamp":1766000000)")}),
                  {"Y: offset", "X: ten digits", "W: a number", "Z: whole"}},
        // Breaks and runs of white space become one space; other controls and
        // what the terminal would not print are escaped as Go's %q does;
        // quotes and backslashes stay as they are.
        LinesCase{"message_on_one_line",
                  list({event("Failed\\nCreate",
                              R"(\n  admission webhook \"policy.example\" denied the request:\r\n\trule 1\u2028rule 2 )"
                              R"(\u001b[31mred\u001b[0m \u202eevil\u0000 C:\\path \u00e9 \n)",
                              lastTimestamp("2026-12-16T11:54:22Z"))}),
                  {R"(Failed Create: admission webhook "policy.example" denied the request: rule 1 rule 2 )"
                   R"(\x1b[31mred\x1b[0m \u202eevil\x00 C:\path )"
                   "\xC3\xA9"}},
        LinesCase{"reason_or_message_missing",
                  list({R"({"reason":"OnlyReason","lastTimestamp":"2026-12-16T11:50:01Z"})",
                        R"({"message":"only a message","lastTimestamp":"2026-12-16T11:50:02Z"})",
                        R"({"reason":" \n","message":"","lastTimestamp":"2026-12-16T11:50:03Z"})",
                        R"({"reason":7,"message":["x"],"lastTimestamp":"2026-12-16T11:50:04Z"})"}),
                  {"OnlyReason", "only a message"}},
        // A thousand characters stay whole; beyond, the first thousand and
        // "...", never cutting a character in two.
        LinesCase{"long_messages",
                  list({event("Whole", kLong, lastTimestamp("2026-12-16T11:50:01Z")),
                        event("Cut", kLong + "y", lastTimestamp("2026-12-16T11:50:02Z")),
                        event("CutUnicode", kLongUnicode, lastTimestamp("2026-12-16T11:50:03Z")),
                        event("CutAtBlank", std::string(999, 'x') + "  y", lastTimestamp("2026-12-16T11:50:04Z"))}),
                  {"Whole: " + kLong, "Cut: " + kLong + "...", "CutUnicode: " + kLongUnicode.substr(0, 2000) + "...",
                   "CutAtBlank: " + std::string(999, 'x') + "..."}}),
    [](const testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

// A whole event as kubectl lists it, of the core API, with every member the
// server writes: what the lines need is read, the rest passed over.
TEST(EventList, ReadsTheObjectItIsAbout) {
  const std::string json = R"js({"apiVersion":"v1","kind":"List","metadata":{"resourceVersion":""},"items":[
{"apiVersion":"v1","count":4,"eventTime":null,"firstTimestamp":"2026-12-16T11:58:03Z",
 "involvedObject":{"apiVersion":"v1","kind":"Pod","name":"vdr-node-agent-4kx9q","namespace":"veldra-collector-agent",
   "resourceVersion":"1234","uid":"0d5a1c1e-6f0c-4a43-9e36-0f1b2a3c4d5e","fieldPath":"spec.containers{otel-collector}"},
 "kind":"Event","lastTimestamp":"2026-12-16T11:59:41Z",
 "message":"Readiness probe failed: HTTP probe failed with statuscode: 503",
 "metadata":{"creationTimestamp":"2026-12-16T11:58:03Z","name":"vdr-node-agent-4kx9q.18a1b2c3d4e5f607",
   "namespace":"veldra-collector-agent","resourceVersion":"1300","uid":"5e0c2d1a-0000-4000-8000-000000000001"},
 "reason":"Unhealthy","reportingComponent":"kubelet","reportingInstance":"kwok-worker",
 "source":{"component":"kubelet","host":"kwok-worker"},"type":"Warning"}]})js";
  const support::Result<std::vector<installer::WarningEvent>> events = installer::ParseEventList(json);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events.value().size(), 1u);
  const installer::WarningEvent& event = events.value()[0];
  EXPECT_EQ(event.object_kind, "Pod");
  EXPECT_EQ(event.object_name, "vdr-node-agent-4kx9q");
  EXPECT_EQ(event.reason, "Unhealthy");
  EXPECT_EQ(event.message, "Readiness probe failed: HTTP probe failed with statuscode: 503");
  EXPECT_EQ(event.last_seen, "2026-12-16T11:59:41.000000000");
}

// Since a cut: an event last seen at the cut or after it stays, whenever it
// was first seen; one without a time cannot be told to be recent.
TEST(EventsSince, KeepsWhatWasLastSeenAtTheCutOrAfter) {
  const std::vector<installer::WarningEvent> events = {
      {"DaemonSet", "vdr-node-agent", "Old", "before", "2026-12-16T11:57:54.499999999"},
      {"DaemonSet", "vdr-node-agent", "AtTheCut", "at", "2026-12-16T11:57:54.500000000"},
      {"DaemonSet", "vdr-node-agent", "Repeated", "first seen an hour ago", "2026-12-16T11:59:00.000000000"},
      {"DaemonSet", "vdr-node-agent", "NoTime", "when?", ""},
  };
  std::vector<std::string> kept;
  for (const installer::WarningEvent& event : installer::EventsSince(events, "2026-12-16T11:57:54.500000000")) {
    kept.push_back(event.reason);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"AtTheCut", "Repeated"}));
}

// What is not kubectl's JSON list of events is no list, whatever part of it
// would parse: the report then leaves the lines out.
TEST(EventList, RefusesWhatIsNoList) {
  const std::string not_utf8 = std::string(R"({"items":[{"reason":"A","message":")") + "\xFF" + R"("}]})";
  for (const std::string& json :
       std::vector<std::string>{"", "{", "not json", "[]", "null", R"({"items":{}})", R"({"kind":"List"})",
                                "Warning: the client is old\n" + list({}), list({}) + "{}", not_utf8}) {
    EXPECT_FALSE(installer::ParseEventList(json)) << json;
  }
}

}  // namespace
