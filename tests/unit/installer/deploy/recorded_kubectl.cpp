/*
 * Replays kubectl answers kept as one JSON object a line, so that code built on a Kubectl can be
 * tested without a cluster. Use loads a state's file into queues keyed by arguments, and the
 * runners from MakeKubectl log each run and answer it from the queue of its arguments. The runners
 * hold the same State as the object through a shared_ptr, so a later Use or Answer also changes
 * what a Kubectl made earlier gets.
 */
#include "recorded_kubectl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

namespace deploytest {
namespace {

using Json = nlohmann::json;

// The answers just recorded where there are any (a machine without the real
// node records only the simulated nodes' states), else the committed ones.
std::string answersPath(const std::string& state) {
  const char* fresh = std::getenv("VELDRA_KUBECTL_ANSWERS");
  if (fresh != nullptr && *fresh != '\0') {
    std::string path = std::string(fresh) + "/" + state + ".jsonl";
    // Opening the file is the test for its presence: a state not recorded afresh falls through to
    // the committed file.
    if (std::ifstream(path)) return path;
  }
  return std::string(VELDRA_TEST_DATA) + "/fixtures/kubectl-answers/" + state + ".jsonl";
}

// What RunCommandWithOutput gives for a run whose output went to ours: the
// exit status alone, kubectl's words having gone to the terminal.
support::Status passedThroughError(const support::Status& captured) {
  if (!captured) return std::nullopt;
  const std::string& text = captured->message();
  if (!text.starts_with("exit status ")) return captured;
  // "exit status 1: Error from server" becomes "exit status 1"; without a ": " find gives npos and
  // the whole text stays.
  return support::Error(text.substr(0, text.find(": ")));
}

}  // namespace

std::vector<RecordedAnswer> LoadRecordedAnswers(const std::string& state) {
  const std::string path = answersPath(state);
  std::ifstream file(path);
  std::vector<RecordedAnswer> answers;
  // The failure is noted without ending the test, so callers go on with an empty list.
  if (!file) {
    ADD_FAILURE() << "no recorded answers at " << path << " (e2e/cluster/record-answers records them)";
    return answers;
  }
  for (std::string line; std::getline(file, line);) {
    // A line that is not JSON, a blank one included, throws here, as does a missing key below;
    // only "refused" may be absent.
    const Json answer = Json::parse(line);
    RecordedAnswer recorded{answer.at("args").get<std::vector<std::string>>(), {}};
    recorded.result.output = answer.at("stdout").get<std::string>();
    recorded.result.standard_error = answer.at("stderr").get<std::string>();
    if (!answer.at("error").is_null()) recorded.result.error = support::Error(answer.at("error").get<std::string>());
    recorded.result.refused = answer.value("refused", false);
    answers.push_back(std::move(recorded));
  }
  return answers;
}

RecordedKubectl::RecordedKubectl() : state_(std::make_shared<State>()) {}

void RecordedKubectl::Use(const std::string& state) {
  // Gathered apart first: repeats within this state queue up in order, while a queue left from an
  // earlier state is replaced, not extended.
  std::map<std::vector<std::string>, std::deque<installer::CommandResult>> fresh;
  for (RecordedAnswer& answer : LoadRecordedAnswers(state)) fresh[answer.args].push_back(std::move(answer.result));
  for (auto& [args, results] : fresh) state_->answers[args] = std::move(results);
}

void RecordedKubectl::Answer(const std::vector<std::string>& args, installer::CommandResult result) {
  state_->answers[args] = {std::move(result)};
}

installer::Kubectl RecordedKubectl::MakeKubectl() const {
  const auto answer = [state = state_](const installer::Command& command,
                                       bool passed_through) -> support::Result<installer::CommandResult> {
    // Logged before the pin is removed, so runs() still shows it.
    state->runs.push_back(command.args);
    std::vector<std::string> args = command.args;
    if (!args.empty() && args.front().starts_with("--context=")) args.erase(args.begin());
    // The manifest's path is the run's own; the apply's answer is no subject here.
    if (args.size() == 3 && args[0] == "apply" && args[1] == "-f") {
      std::printf("daemonset.apps/vdr-node-agent configured\n");
      return installer::CommandResult();
    }
    const auto found = state->answers.find(args);
    if (found == state->answers.end() || found->second.empty()) {
      std::string shown;
      for (const std::string& arg : args) shown += " " + arg;
      ADD_FAILURE() << "no recorded answer for kubectl" << shown;
      return installer::CommandResult{"", "", support::Error("no recorded answer"), false};
    }
    // Copied, not moved: the last answer stays queued for later runs.
    installer::CommandResult result = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    if (!passed_through) return result;
    std::fflush(stdout);
    std::fwrite(result.output.data(), 1, result.output.size(), stdout);
    // Flushed before stderr is written, so that the output comes ahead of the errors where both
    // reach one terminal.
    std::fflush(stdout);
    std::fwrite(result.standard_error.data(), 1, result.standard_error.size(), stderr);
    return installer::CommandResult{"", "", passedThroughError(result.error), false};
  };
  return installer::Kubectl([answer](const installer::Command& c) { return answer(c, false); },
                            [answer](const installer::Command& c) { return answer(c, true); });
}

// Takes the arguments from a real RolloutStatus call, so they follow the installer's query when it
// changes. The second runner is null, so this relies on RolloutStatus using the first; its result
// on the empty answer does not matter.
std::vector<std::string> PollArgs() {
  std::vector<std::string> args;
  installer::Kubectl kubectl(
      [&args](const installer::Command& command) -> support::Result<installer::CommandResult> {
        args = command.args;
        return installer::CommandResult();
      },
      nullptr);
  (void)kubectl.RolloutStatus();
  return args;
}

}  // namespace deploytest
