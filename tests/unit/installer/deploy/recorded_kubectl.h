#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer/deploy/kubectl.h"
#include "installer/process/command_runner.h"

namespace deploytest {

// One answer of the real kubectl, as e2e/cluster/record-answers kept it.
struct RecordedAnswer {
  std::vector<std::string> args;
  installer::CommandResult result;  // as RunCommand gave it
};

// The answers recorded in one state of the local cluster, in the order they
// were given: $VELDRA_KUBECTL_ANSWERS/STATE.jsonl for answers just recorded,
// where it is, else tests/fixtures/kubectl-answers/STATE.jsonl.
std::vector<RecordedAnswer> LoadRecordedAnswers(const std::string& state);

// Runners that answer the installer's kubectl runs from recorded states, as
// the real kubectl did, without a process: a run is matched on its arguments
// (after the --context pin, which is kept apart), each state answering the
// same arguments in the order recorded, its last answer repeating. A run with
// arguments no state recorded fails the test: the installer asks something
// the fixtures do not hold, and they must be recorded again.
class RecordedKubectl {
 public:
  RecordedKubectl();

  // From now on, runs whose arguments `state` recorded are answered from it;
  // others from the states used before.
  void Use(const std::string& state);
  // From now on, runs with these arguments get `result`.
  void Answer(const std::vector<std::string>& args, installer::CommandResult result);

  // A Kubectl that runs through these runners.
  installer::Kubectl MakeKubectl() const;

  // Every run's arguments as the installer gave them, pin and all.
  const std::vector<std::vector<std::string>>& runs() const { return state_->runs; }

 private:
  struct State {
    std::map<std::vector<std::string>, std::deque<installer::CommandResult>> answers;
    std::vector<std::vector<std::string>> runs;
  };
  std::shared_ptr<State> state_;
};

// The arguments of the rollout's poll, as the installer gives them.
std::vector<std::string> PollArgs();

}  // namespace deploytest
