// Deploy in-process on what the real kubectl and a real API server answered
// the installer's own queries (tests/fixtures/kubectl-answers, recorded by
// e2e/cluster/record-answers from the local cluster in each state): the
// time-out and its report, the stall reasons, the events cut, an oversize or
// malformed answer, a failed poll and the rollout's last swap, each in
// milliseconds, the two minutes of pauses passing at once. With
// VELDRA_KUBECTL_ANSWERS=DIR the same cases run on answers just recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "installer/config.h"
#include "installer/deploy/export_failures.h"
#include "installer/deploy/k8s_host_installer.h"
#include "installer/deploy/rollout.h"
#include "recorded_kubectl.h"
#include "support/unicode_space.h"
#include "testlib/fake_cluster.h"
#include "testlib/files.h"
#include "testlib/scoped_env.h"

namespace {

using deploytest::RecordedKubectl;
using namespace std::chrono_literals;

const std::string kWaiting = "Waiting for host monitoring DaemonSet to be ready...\n";
const std::string kGaveUp = kWaiting + std::string(24, '.') +
                            "\nWarning: Host monitoring DaemonSet not fully ready: host monitoring DaemonSet not "
                            "fully ready after 120s\n";
const std::string kWarningsHeading = "Recent DaemonSet warnings (newest last):";
const std::string kStallsHeading = "Why the pods are not ready (pods affected, one example each):";
const std::string kDeliveryHeading = "Delivery to the gateway: ";
const std::vector<std::string> kDaemonSetListing = {"get", "daemonset", "vdr-node-agent", "-n",
                                                    "veldra-collector-agent"};
const std::vector<std::string> kPodsListing = {
    "get", "pods", "-n", "veldra-collector-agent", "-l", "app=vdr-node-agent"};
// The two ways of asking the server's time: the identity review, and where it
// gives none, a dry run of a create.
const std::vector<std::string> kServerTimeQuery = {"auth", "whoami", "-o", "jsonpath={.metadata.creationTimestamp}"};
const std::vector<std::string> kServerTimeByDryRunQuery = {"create",
                                                           "configmap",
                                                           "vdr-node-agent-clock",
                                                           "-n",
                                                           "veldra-collector-agent",
                                                           "--dry-run=server",
                                                           "-o",
                                                           "jsonpath={.metadata.creationTimestamp}"};

// What a state recorded for these arguments: its first answer.
installer::CommandResult recorded(const std::string& state, const std::vector<std::string>& args) {
  for (deploytest::RecordedAnswer& answer : deploytest::LoadRecordedAnswers(state)) {
    if (answer.args == args) return std::move(answer.result);
  }
  ADD_FAILURE() << state << " holds no answer for " << args.front() << " " << args.back();
  return {};
}

// The arguments of a query of the installer's, picked out of a state's answers.
std::vector<std::string> argsOf(const std::string& state,
                                const std::function<bool(const std::vector<std::string>&)>& is) {
  for (const deploytest::RecordedAnswer& answer : deploytest::LoadRecordedAnswers(state)) {
    if (is(answer.args)) return answer.args;
  }
  ADD_FAILURE() << state << " holds no such query";
  return {};
}

bool isEventsQuery(const std::vector<std::string>& args) { return args.size() > 2 && args[1] == "events"; }
bool isPodStatesQuery(const std::vector<std::string>& args) {
  return args.size() > 7 && args[1] == "pods" && args[7].starts_with("jsonpath=");
}

// The lines under `heading`, up to the blank line that ends its part; empty
// when the output has no such part.
std::vector<std::string> section(const std::string& out, const std::string& heading) {
  std::vector<std::string> lines;
  size_t at = out.find("\n" + heading + "\n");
  if (at == std::string::npos) return lines;
  at += heading.size() + 2;
  while (at < out.size() && out[at] != '\n') {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

class DeployOnRecordedAnswers : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KUBECONFIG", home_.Write("kubeconfig", "apiVersion: v1\nkind: Config\n"));
    env_.Set("HOME", home_.path());
    env_.Set("TMPDIR", tmp_.path());
    env_.Unset("SUDO_USER");
    config_.GatewayIP = "10.0.0.1";
    config_.OU = "ou";
    config_.GatewayToken = "t";
  }

  // Runs Deploy, the pauses recorded and passing at once; `between_polls`
  // is called with the number of polls made so far.
  void deploy() {
    installer::K8sHostInstaller installer(config_, kubectl_.MakeKubectl(), [this](std::chrono::milliseconds asked) {
      pauses_.push_back(asked);
      if (between_polls_) between_polls_(pauses_.size());
      return true;
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result_ = installer.Deploy();
    err_ = testing::internal::GetCapturedStderr();
    out_ = testing::internal::GetCapturedStdout();
  }

  // What Deploy prints up to the wait, with the name detected from the
  // recorded context.
  static std::string upToTheWait() {
    return "Detected cluster name: veldra-local\n"
           "Deploying OTel Host Monitoring DaemonSet...\n  Gateway IP: 10.0.0.1\n  Organizational Unit: ou\n"
           "  Cluster Name: veldra-local\n\n"
           "Applying K8s host monitoring manifests...\ndaemonset.apps/vdr-node-agent configured\n"
           "Host monitoring manifests applied successfully\n";
  }

  // The status report with the listings `state` recorded.
  static std::string report(const std::string& state) {
    return testlib::ExpectedStatusReport(recorded(state, kDaemonSetListing).output,
                                         recorded(state, kPodsListing).output);
  }

  // The DESIRED, CURRENT and READY columns of the report's DaemonSet row.
  std::vector<std::string> daemonSetRow() const {
    const size_t at = out_.find("\nvdr-node-agent ");
    if (at == std::string::npos) return {};
    std::istringstream row(out_.substr(at + 1, out_.find('\n', at + 1) - at - 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(row), {}};
    return {fields.begin() + 1, fields.begin() + 4};
  }

  // The stall report: what follows the status report, up to the delivery check.
  std::string afterTheReport() const {
    const std::string last = "-l app=vdr-node-agent -o wide\n\n";
    const size_t at = out_.find(last);
    const std::string after = at == std::string::npos ? out_ : out_.substr(at + last.size());
    return after.substr(0, after.find(kDeliveryHeading));
  }

  // What Deploy printed before the delivery check's lines, which come last.
  std::string beforeTheDeliveryCheck() const { return out_.substr(0, out_.find(kDeliveryHeading)); }
  // The delivery check's lines.
  std::string deliveryCheck() const {
    const size_t at = out_.find(kDeliveryHeading);
    return at == std::string::npos ? "" : out_.substr(at);
  }

  testlib::TempDir home_;
  testlib::TempDir tmp_;
  testlib::ScopedEnv env_;
  installer::Config config_;
  RecordedKubectl kubectl_;
  std::function<void(size_t)> between_polls_;
  std::vector<std::chrono::milliseconds> pauses_;
  support::Status result_;
  std::string out_;
  std::string err_;
};

// No node may take the pods: 24 polls 5 s apart, the warning, the report with
// kubectl's own listings, and no stall report (no pod, no warning); a wait
// that gave up is no failed deployment. Every run after the first names the
// context that was current at the start.
TEST_F(DeployOnRecordedAnswers, NoNodeForThePodsGivesUpAfterTwoMinutesAndReports) {
  kubectl_.Use("no-node");
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  EXPECT_EQ(out_, upToTheWait() + kGaveUp + report("no-node"));
  EXPECT_EQ(err_, recorded("no-node", kPodsListing).standard_error);
  EXPECT_EQ(daemonSetRow(), (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(24, installer::kRolloutPollPause));
  ASSERT_GT(kubectl_.runs().size(), 24u + 3u);
  EXPECT_EQ(kubectl_.runs().front(), (std::vector<std::string>{"config", "current-context"}));
  for (size_t i = 1; i < kubectl_.runs().size(); ++i) EXPECT_EQ(kubectl_.runs()[i].front(), "--context=veldra-local");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// The API server goes during the wait and comes back: the polls it cannot
// answer are no verdict, and the run ends ready once it does.
TEST_F(DeployOnRecordedAnswers, PollsThatFailDuringAnOutageAreNoVerdict) {
  kubectl_.Use("no-room");
  between_polls_ = [this](size_t polls) {
    if (polls == 2) kubectl_.Use("no-api-server");
    if (polls == 4) kubectl_.Use("ready");
  };
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  EXPECT_EQ(beforeTheDeliveryCheck(),
            upToTheWait() + kWaiting + "....\nHost monitoring DaemonSet ready: 3/3 pods\n" + report("ready"));
  EXPECT_EQ(pauses_.size(), 4u);
}

// The polls of a wait while the API server starts again, as kubectl answered
// them 0.7 s apart (refused connections, then whatever a server that
// does not serve yet says, then the counts): each is no verdict until the
// first that shows the rollout done, and the run is ready there.
TEST_F(DeployOnRecordedAnswers, ReadyOnceTheRestartedApiServerAnswers) {
  std::vector<deploytest::RecordedAnswer> polls = deploytest::LoadRecordedAnswers("api-server-restart");
  ASSERT_FALSE(polls.empty());
  ASSERT_TRUE(polls.front().result.error) << "the recording began with the server up";
  size_t first_answer = 0;
  while (first_answer < polls.size() && polls[first_answer].result.error) ++first_answer;
  ASSERT_LT(first_answer, 24u) << "more failed polls than a wait makes";
  ASSERT_LT(first_answer, polls.size()) << "the server never answered";
  const std::optional<installer::RolloutStatus> status =
      installer::ParseRolloutStatus(polls[first_answer].result.output);
  ASSERT_TRUE(status && installer::RolloutDone(*status)) << polls[first_answer].result.output;

  kubectl_.Use("ready");
  kubectl_.Answer(deploytest::PollArgs(), polls.front().result);
  between_polls_ = [&](size_t made) { kubectl_.Answer(deploytest::PollArgs(), polls[made].result); };
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  EXPECT_EQ(beforeTheDeliveryCheck(), upToTheWait() + kWaiting + std::string(first_answer, '.') +
                                          "\nHost monitoring DaemonSet ready: " + std::to_string(status->ready) + "/" +
                                          std::to_string(status->desired) + " pods\n" + report("ready"));
}

// The API server goes after the apply and does not come back: the wait gives
// up, the report's listings print nothing but kubectl's own words on standard
// error, and the stall report says only that the warnings were left out, with
// what kubectl said to both ways of asking the server's time; the run still
// succeeds.
TEST_F(DeployOnRecordedAnswers, NoApiServerAfterTheApplyStillReports) {
  kubectl_.Use("no-api-server");
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  const std::string whoami = recorded("no-api-server", kServerTimeQuery).standard_error;
  const std::string dry_run = recorded("no-api-server", kServerTimeByDryRunQuery).standard_error;
  EXPECT_NE(dry_run.find("connection refused"), std::string::npos) << dry_run;
  const auto one_line = [](const std::string& text) { return text.substr(0, text.find_last_not_of('\n') + 1); };
  EXPECT_EQ(out_, upToTheWait() + kGaveUp + testlib::ExpectedStatusReport("", "") + kWarningsHeading + "\n" +
                      "  the warning events were left out: the API server's time, which tells this run's from "
                      "older ones, could not be had (kubectl auth whoami: " +
                      one_line(whoami) + "; a dry run of a ConfigMap's create: " + one_line(dry_run) +
                      "); kubectl 1.28 or later reads it on a cluster of 1.28 or later, and any kubectl for a user "
                      "who may create ConfigMaps in veldra-collector-agent\n\n");
  const std::string refused = recorded("no-api-server", kDaemonSetListing).standard_error;
  EXPECT_NE(refused.find("connection to the server"), std::string::npos) << refused;
  EXPECT_EQ(err_, refused + recorded("no-api-server", kPodsListing).standard_error);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// Pod Security refuses the pods: the DaemonSet wants a pod on every node and
// has none, and the admission's refusals of this run are its warnings.
TEST_F(DeployOnRecordedAnswers, PodSecurityRefusalsAreTheDaemonSetsWarnings) {
  kubectl_.Use("pod-security");
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  ASSERT_TRUE(out_.starts_with(upToTheWait() + kGaveUp + report("pod-security"))) << out_;
  const std::vector<std::string> row = daemonSetRow();
  ASSERT_EQ(row.size(), 3u);
  EXPECT_NE(row[0], "0");
  EXPECT_EQ((std::vector<std::string>{row[1], row[2]}), (std::vector<std::string>{"0", "0"}));
  const std::vector<std::string> lines = section(out_, kWarningsHeading);
  EXPECT_FALSE(lines.empty()) << out_;
  EXPECT_LE(lines.size(), 5u) << out_;
  const std::regex refusal(
      R"(  FailedCreate: (\(combined from similar events\): )?Error creating: pods "vdr-node-agent-[a-z0-9]+" is )"
      R"(forbidden: violates PodSecurity "baseline:latest": host namespaces \(hostPID=true\), hostPath volumes \(.+\))");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, refusal)) << line;
  EXPECT_EQ(
      afterTheReport(), kWarningsHeading + "\n" + [&] {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text + "\n";
      }());
  EXPECT_NE(err_.find("No resources found in veldra-collector-agent namespace."), std::string::npos) << err_;
}

// Nodes without room: one line for all the pods with the scheduler's own
// message, and not the warning of an earlier run, which the events listing
// holds but the cut by the server's clock leaves out.
TEST_F(DeployOnRecordedAnswers, NoRoomIsOneLineWithTheSchedulersMessage) {
  kubectl_.Use("no-room");
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  ASSERT_TRUE(out_.starts_with(upToTheWait() + kGaveUp + report("no-room"))) << out_;
  EXPECT_NE(recorded("no-room", argsOf("no-room", isEventsQuery)).output.find("an earlier run's refusal"),
            std::string::npos);
  EXPECT_EQ(section(out_, kWarningsHeading), std::vector<std::string>());
  const std::vector<std::string> lines = section(out_, kStallsHeading);
  ASSERT_EQ(lines.size(), 1u) << out_;
  // Each pod may go only to its own node, which has no room. (The scheduler
  // names the affinity in one of two ways, by release, and 1.35's adds what
  // its resource-claim plugin found before the preemption's part.)
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(  FailedScheduling \((\d+) pods\): 0/\1 nodes are available: 1 Insufficient memory, )"
                           R"(\d+ node\(s\) didn't (match Pod's node affinity/selector|satisfy plugin\(s\) )"
                           R"(\[NodeAffinity\])\. (no new claims to deallocate, )?preemption: .+)")))
      << lines[0];
  EXPECT_EQ(afterTheReport(), kStallsHeading + "\n" + lines[0] + "\n\n");
}

// A kubectl older than 1.28 cannot review its identity (1.26 knows no -o for
// it): the report takes the server's time from a dry run of a create instead,
// and says what it says with the review: Pod Security's refusals of this run,
// and of the no-room state neither the earlier run's warning nor anything in
// its place. The recorder asked the two a moment apart, right after the apply,
// and events of this run may fall in that moment; so the dry run's recorded
// answer is checked for what it is (the server's time, within seconds of the
// review's, in the same form), and the run without the review is given the
// review's instant in that form as the dry run's answer.
TEST_F(DeployOnRecordedAnswers, WithoutTheIdentityReviewTheDryRunGivesTheSameReport) {
  const std::string unknown_flag = "error: unknown shorthand flag: 'o' in -o\n";
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n?)");
  for (const char* state : {"pod-security", "no-room"}) {
    const installer::CommandResult reviewed = recorded(state, kServerTimeQuery);
    installer::CommandResult by_dry_run = recorded(state, kServerTimeByDryRunQuery);
    EXPECT_TRUE(std::regex_match(reviewed.output, stamp)) << reviewed.output;
    EXPECT_TRUE(std::regex_match(by_dry_run.output, stamp)) << by_dry_run.output;
    installer::SystemTime reviewed_at, dry_run_at;
    ASSERT_TRUE(installer::ParseRfc3339(support::TrimSpace(reviewed.output), reviewed_at)) << reviewed.output;
    ASSERT_TRUE(installer::ParseRfc3339(support::TrimSpace(by_dry_run.output), dry_run_at)) << by_dry_run.output;
    EXPECT_LE(std::chrono::abs(dry_run_at - reviewed_at), 30s) << state;
    kubectl_.Use(state);
    pauses_.clear();
    deploy();
    const std::string with_review = out_;
    EXPECT_NE(afterTheReport(), "") << state;
    kubectl_.Answer(kServerTimeQuery, {"", unknown_flag, support::Error("exit status 1: " + unknown_flag), false});
    by_dry_run.output = reviewed.output;
    kubectl_.Answer(kServerTimeByDryRunQuery, by_dry_run);
    pauses_.clear();
    deploy();
    EXPECT_EQ(out_, with_review) << state;
    EXPECT_TRUE(std::any_of(kubectl_.runs().begin(), kubectl_.runs().end(), [](const std::vector<std::string>& run) {
      return std::find(run.begin(), run.end(), "--dry-run=server") != run.end();
    })) << state;
  }
}

struct RealNodeStall {
  const char* state;
  const char* line;  // the one line of the pods' reasons, as a regular expression
};

void PrintTo(const RealNodeStall& c, std::ostream* os) { *os << c.state; }

class RealNodeStalls : public DeployOnRecordedAnswers, public testing::WithParamInterface<RealNodeStall> {};

// The reasons only a real kubelet gives name exactly the one pod of the real
// node (the simulated nodes' pods are ready whatever the image), the node and
// the kubelet's own message.
TEST_P(RealNodeStalls, NameTheOnePodTheNodeAndTheKubeletsMessage) {
  kubectl_.Use(GetParam().state);
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  ASSERT_TRUE(out_.starts_with(upToTheWait() + kGaveUp + report(GetParam().state))) << out_;
  const std::vector<std::string> row = daemonSetRow();
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(std::stoi(row[2]), std::stoi(row[0]) - 1) << out_;
  EXPECT_EQ(section(out_, kWarningsHeading), std::vector<std::string>());
  // The reason, and nothing of the simulated nodes' pods. (On a busy machine
  // the kubelet may also have warned of this pod's volumes, a line of its own.)
  const std::vector<std::string> lines = section(out_, kStallsHeading);
  ASSERT_FALSE(lines.empty()) << out_;
  const std::regex reason(GetParam().line);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::regex_match(line, reason);
  })) << out_;
  for (const std::string& line : lines) EXPECT_NE(line.find(" (1 pod), on real-node: "), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    States, RealNodeStalls,
    testing::Values(
        // containerd's message names the image and says it is not there; the
        // back-off's adds the pull's reason.
        RealNodeStall{"image-pull",
                      R"(  (ErrImagePull|ImagePullBackOff) \(1 pod\), on real-node: container vdr-node-agent: )"
                      R"((Back-off pulling image "otel/opentelemetry-collector-contrib:0\.113\.0": ErrImagePull: )?)"
                      R"(rpc error: code = NotFound desc = failed to pull and unpack image )"
                      R"("docker\.io/otel/opentelemetry-collector-contrib:0\.113\.0": .*not found)"},
        // Between restarts: waiting out a back-off, or ended and not yet
        // waiting; either way the line says how its last run ended.
        RealNodeStall{"crash-loop",
                      R"(  (CrashLoopBackOff|Error) \(1 pod\), on real-node: container vdr-node-agent exited with )"
                      R"(code 3 \(Error\): a test image that exits at start)"}),
    [](const testing::TestParamInfo<RealNodeStall>& info) {
      std::string name = info.param.state;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// Thousands of warning events come to more than an answer may hold: the
// report says that they were not listed, and the deployment, applied, still
// succeeds; so with the pods' states.
TEST_F(DeployOnRecordedAnswers, AnOversizeListingIsALineOfTheReport) {
  kubectl_.Use("no-room");
  kubectl_.Use("oversize-events");
  const installer::CommandResult refusal = recorded("oversize-events", argsOf("oversize-events", isEventsQuery));
  ASSERT_TRUE(refusal.refused);
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  EXPECT_EQ(
      section(out_, kWarningsHeading),
      std::vector<std::string>{"  the warning events were not listed: kubectl: refused an answer of more than 4 MiB"});
  // Without the events, the pods' own states still say why.
  ASSERT_EQ(section(out_, kStallsHeading).size(), 1u) << out_;

  kubectl_.Answer(argsOf("no-room", isPodStatesQuery), refusal);
  pauses_.clear();
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  EXPECT_EQ(
      section(out_, kStallsHeading),
      std::vector<std::string>{"  the pods' states were not listed: kubectl: refused an answer of more than 4 MiB"});
}

// An events listing that fails (its 30 s limit passed) leaves only its lines
// out: the pods' reasons still follow.
TEST_F(DeployOnRecordedAnswers, AFailedEventsListingLeavesOnlyItsLinesOut) {
  kubectl_.Use("pod-security");
  kubectl_.Answer(argsOf("pod-security", isEventsQuery), {"", "", support::Error("timed out after 30s"), false});
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  EXPECT_EQ(afterTheReport(), "");
  kubectl_.Use("no-room");
  kubectl_.Answer(argsOf("no-room", isEventsQuery), {"", "", support::Error("timed out after 30s"), false});
  pauses_.clear();
  deploy();
  EXPECT_EQ(section(out_, kStallsHeading).size(), 1u) << out_;
}

// What a proxy or a broken server might put in place of the counts, each on
// the recorded answer of a ready rollout: a failed poll every time, never
// shown, and the wait gives up as for a rollout that never got ready.
TEST_F(DeployOnRecordedAnswers, AnswersThatAreNotCountsAreFailedPolls) {
  const std::string ready = recorded("ready", deploytest::PollArgs()).output;
  ASSERT_TRUE(installer::ParseRolloutStatus(ready));
  for (const std::string& answer : std::vector<std::string>{
           "\x1b]52;c;aGk=\a" + ready, "\x1b[2J" + ready, ready + ",1", ready + "x", "<html>502 Bad Gateway</html>",
           ready.substr(0, ready.size() - 2), std::string("3,3,1,1,3\n") + std::string(10, ' ') + "3"}) {
    kubectl_.Use("ready");
    kubectl_.Answer(deploytest::PollArgs(), {answer, "", std::nullopt, false});
    pauses_.clear();
    deploy();
    EXPECT_FALSE(result_) << result_->message();
    EXPECT_TRUE(out_.starts_with(upToTheWait() + kGaveUp + report("ready"))) << answer << "\n" << out_;
    EXPECT_EQ(out_.find('\x1b'), std::string::npos) << answer;
  }
}

// A rollout polled ten times a second through a restart: the answers of the
// old generation come first (done, but for a spec that is no longer the
// newest), then the new pods replace the old ones. Replayed from the restart
// on, the run is ready at the first answer that has every new pod scheduled
// and ready, and prints that answer's counts: no earlier one, in which old
// pods still counted ready, passes for done.
TEST_F(DeployOnRecordedAnswers, ReadyOnlyAtTheRolloutsLastSwap) {
  std::vector<deploytest::RecordedAnswer> answers = deploytest::LoadRecordedAnswers("rolling-update");
  ASSERT_FALSE(answers.empty());
  const auto status = [](const deploytest::RecordedAnswer& answer) {
    const std::optional<installer::RolloutStatus> parsed = installer::ParseRolloutStatus(answer.result.output);
    EXPECT_TRUE(parsed) << answer.result.output;
    return parsed.value_or(installer::RolloutStatus{});
  };
  const uint64_t old_generation = status(answers.front()).generation;
  std::erase_if(answers, [&](const auto& answer) { return status(answer).generation == old_generation; });
  ASSERT_FALSE(answers.empty()) << "the recording ends before the restart";
  // The answer a poll that judged by the counts alone would have stopped at.
  const auto done = [](const installer::RolloutStatus& s) {
    return s.desired > 0 && s.ready == s.desired && s.updated == s.desired && s.observed_generation >= s.generation;
  };
  size_t verdict = 0;
  while (verdict < answers.size() && !done(status(answers[verdict]))) ++verdict;
  ASSERT_LT(verdict, answers.size()) << "the recording ends before the rollout is done";
  ASSERT_LT(verdict, 24u);

  kubectl_.Use("ready");
  std::vector<deploytest::RecordedAnswer> polls(answers.begin(),
                                                answers.begin() + static_cast<std::ptrdiff_t>(verdict) + 1);
  kubectl_.Answer(deploytest::PollArgs(), polls.front().result);
  between_polls_ = [&](size_t made) { kubectl_.Answer(deploytest::PollArgs(), polls[made].result); };
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  const installer::RolloutStatus last = status(answers[verdict]);
  EXPECT_EQ(beforeTheDeliveryCheck(), upToTheWait() + kWaiting + std::string(verdict, '.') +
                                          "\nHost monitoring DaemonSet ready: " + std::to_string(last.ready) + "/" +
                                          std::to_string(last.desired) + " pods\n" + report("ready"));
  EXPECT_EQ(pauses_.size(), verdict);
}

// A run that ends ready asks for no warnings: after the report's listings
// come only the delivery check's runs. On the simulated nodes no kubelet runs
// the pods, so the check can ask none of their collectors.
TEST_F(DeployOnRecordedAnswers, AReadyRunAsksForNoWarnings) {
  kubectl_.Use("ready");
  deploy();
  EXPECT_FALSE(result_) << result_->message();
  EXPECT_EQ(beforeTheDeliveryCheck(),
            upToTheWait() + kWaiting + "\nHost monitoring DaemonSet ready: 3/3 pods\n" + report("ready"));
  EXPECT_TRUE(std::regex_match(deliveryCheck(), std::regex("Delivery to the gateway: no pod could be checked:\n  not "
                                                           "checked: the API server could not reach the pod's node "
                                                           "\\(3 pods\\), on kwok-[a-z-]+: .+\n\n")))
      << deliveryCheck();
  std::vector<std::vector<std::string>> after;
  bool listed = false;
  for (const std::vector<std::string>& run : kubectl_.runs()) {
    if (listed) after.emplace_back(run.begin() + 1, run.end());
    listed = listed || std::vector<std::string>(run.begin() + 1, run.end()) == kPodsListing;
  }
  ASSERT_FALSE(after.empty());
  for (const std::vector<std::string>& run : after) {
    const bool checks_delivery = (run[0] == "get" && (run[1] == "pods" || run[1] == "nodes" || run[1] == "--raw")) ||
                                 run[0] == "logs" || run[0] == "auth";
    EXPECT_TRUE(checks_delivery) << run[0] << " " << run[1];
  }
}

}  // namespace
