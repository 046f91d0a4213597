// The report after a wait that gave up: how it gets the API server's time, and
// what it says when no way gives one, on answers a scripted runner gives as
// kubectls of different versions and users of different rights do.
#include "installer/deploy/stall_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "installer/deploy/kubectl.h"
#include "testlib/recording_kubectl.h"

namespace {

// What the scripted kubectl answers, by its first two arguments; a query that
// has no answer here fails as one the server refused.
struct Answer {
  bool ok = true;
  std::string output;
  std::string standard_error;
};
std::map<std::string, Answer> g_answers;
std::vector<std::string> g_calls;

support::Result<installer::CommandResult> scripted(const installer::Command& command) {
  std::string call;
  for (const std::string& arg : command.args) call += (call.empty() ? "" : " ") + arg;
  g_calls.push_back(call);
  const auto found = g_answers.find(command.args.at(0) + " " + command.args.at(1));
  const Answer answer = found != g_answers.end() ? found->second : Answer{false, "", "error: no answer scripted"};
  installer::CommandResult result{answer.output, answer.standard_error, {}};
  if (!answer.ok) result.error = support::Error("exit status 1: " + answer.standard_error);
  return result;
}

const std::string kWhoami = "auth whoami -o jsonpath={.metadata.creationTimestamp}";
const std::string kDryRun =
    "create configmap vdr-node-agent-clock -n veldra-collector-agent --dry-run=server -o "
    "jsonpath={.metadata.creationTimestamp}";
const std::string kEvents =
    "get events -n veldra-collector-agent --field-selector "
    "type=Warning,reason!=Failed,reason!=BackOff,reason!=FailedScheduling -o json";
const std::string kPodStates = "get pods";  // its template is pod_stalls' concern

// A refusal of this run (at the server's noon) and one of an hour before it.
const char* const kRefusals = R"js({"kind":"List","items":[
{"reason":"FailedCreate","type":"Warning","involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},
 "message":"Error creating: pods \"vdr-node-agent-7x2lq\" is forbidden: violates PodSecurity",
 "lastTimestamp":"2026-12-16T12:00:00Z"},
{"reason":"FailedCreate","type":"Warning","involvedObject":{"kind":"DaemonSet","name":"vdr-node-agent"},
 "message":"Error creating: an hour old","lastTimestamp":"2026-12-16T11:00:00Z"}]})js";

const std::string kThisRunsRefusal =
    "Recent DaemonSet warnings (newest last):\n"
    "  FailedCreate: Error creating: pods \"vdr-node-agent-7x2lq\" is forbidden: violates PodSecurity\n"
    "\n";

const char* const kPending =
    "vdr-node-agent-8bq2z\treal-node\t\totel-collector\t{\"message\":\"Back-off pulling image\","
    "\"reason\":\"ImagePullBackOff\"}\t\n";
const std::string kPendingLines =
    "Why the pods are not ready (pods affected, one example each):\n"
    "  ImagePullBackOff (1 pod), on real-node: container otel-collector: Back-off pulling image\n"
    "\n";

// What kubectls answer that cannot review their identity, and what a user
// without the right to create ConfigMaps is told.
const Answer kOldKubectl{false, "", "error: unknown command \"whoami\" for \"kubectl auth\""};
const Answer kBetaOnlyKubectl{false, "", "error: the server doesn't have a resource type \"selfsubjectreviews\""};
const Answer kForbidden{false, "",
                        "Error from server (Forbidden): configmaps is forbidden: User \"dev\" cannot create resource "
                        "\"configmaps\" in API group \"\" in the namespace \"veldra-collector-agent\""};
const Answer kNoon{true, "2026-12-16T12:00:00Z", ""};

struct ClockCase {
  const char* name;
  Answer whoami;
  Answer dry_run;
  std::string printed;
  std::vector<std::string> calls;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class StallReportClock : public testing::TestWithParam<ClockCase> {
 protected:
  void SetUp() override {
    if (testlib::SystemKubeconfigPresent()) GTEST_SKIP() << "a system-wide kubeconfig exists here";
  }
};

// The server's time comes from the first way that gives one, and cuts the
// events to this run's; where none does, one line says that the warnings were
// left out and why, and the pods' own states still say why they wait.
TEST_P(StallReportClock, CutsTheEventsByTheFirstTimeTheServerGives) {
  const ClockCase& c = GetParam();
  g_calls.clear();
  g_answers = {{"auth whoami", c.whoami},
               {"create configmap", c.dry_run},
               {"get events", {true, kRefusals, ""}},
               {"get pods", {true, kPending, ""}}};
  installer::Kubectl kubectl(scripted, scripted);

  testing::internal::CaptureStdout();
  installer::printStallReasons(kubectl, std::chrono::steady_clock::now());
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, c.printed);
  for (std::string& call : g_calls) {
    if (call.starts_with(kPodStates)) call = kPodStates;
  }
  EXPECT_EQ(g_calls, c.calls);
}

const std::string kLeftOut =
    "Recent DaemonSet warnings (newest last):\n"
    "  the warning events were left out: the API server's time, which tells this run's from older ones, could not "
    "be had (kubectl auth whoami: error: unknown command \"whoami\" for \"kubectl auth\"; a dry run of a "
    "ConfigMap's create: Error from server (Forbidden): configmaps is forbidden: User \"dev\" cannot create "
    "resource \"configmaps\" in API group \"\" in the namespace \"veldra-collector-agent\"); kubectl 1.28 or later "
    "reads it on a cluster of 1.28 or later, and any kubectl for a user who may create ConfigMaps in "
    "veldra-collector-agent\n"
    "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StallReportClock,
    testing::Values(
        ClockCase{
            "identity_review", kNoon, kForbidden, kThisRunsRefusal + kPendingLines, {kWhoami, kEvents, kPodStates}},
        ClockCase{"kubectl_without_whoami",
                  kOldKubectl,
                  kNoon,
                  kThisRunsRefusal + kPendingLines,
                  {kWhoami, kDryRun, kEvents, kPodStates}},
        ClockCase{"kubectl_asking_the_beta_api",
                  kBetaOnlyKubectl,
                  kNoon,
                  kThisRunsRefusal + kPendingLines,
                  {kWhoami, kDryRun, kEvents, kPodStates}},
        // A review answered without a stamp is no time either.
        ClockCase{"review_without_a_stamp",
                  {true, "\n", ""},
                  kNoon,
                  kThisRunsRefusal + kPendingLines,
                  {kWhoami, kDryRun, kEvents, kPodStates}},
        ClockCase{
            "no_way_gives_a_time", kOldKubectl, kForbidden, kLeftOut + kPendingLines, {kWhoami, kDryRun, kPodStates}}),
    [](const testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

}  // namespace
