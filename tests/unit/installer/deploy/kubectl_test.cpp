// Each kubectl invocation's fixed arguments, as kubectl receives them.
#include "installer/deploy/kubectl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "testlib/recording_kubectl.h"

namespace {

namespace kubectl = installer::kubectl;

TEST(Kubectl, EachInvocationSendsItsFixedArguments) {
  testlib::RecordingKubectl fake;
  const std::vector<std::string> daemonset = {"get", "daemonset", "vdr-node-agent", "-n", "veldra-collector-agent"};
  const auto with = [&](const std::string& last) {
    std::vector<std::string> args = daemonset;
    args.insert(args.end(), {"-o", last});
    return args;
  };
  const struct {
    const char* name;
    std::function<bool()> run;  // true on success
    std::vector<std::string> args;
  } cases[] = {
      {"CurrentContext", [] { return !kubectl::CurrentContext().error; }, {"config", "current-context"}},
      {"Apply",
       [] { return !kubectl::Apply("/tmp/k8s-host-deploy-1/k8s-host-agent.yaml"); },
       {"apply", "-f", "/tmp/k8s-host-deploy-1/k8s-host-agent.yaml"}},
      {"ReadyCount", [] { return !kubectl::ReadyCount().error; }, with("jsonpath={.status.numberReady}")},
      {"DesiredCount", [] { return !kubectl::DesiredCount().error; },
       with("jsonpath={.status.desiredNumberScheduled}")},
      {"RolloutProgress", [] { return !kubectl::RolloutProgress().error; },
       with("jsonpath={.metadata.generation} {.status.observedGeneration} {.status.updatedNumberScheduled}")},
      {"ShowDaemonSet", [] { return !kubectl::ShowDaemonSet(); }, daemonset},
      {"ShowPods",
       [] { return !kubectl::ShowPods(); },
       {"get", "pods", "-n", "veldra-collector-agent", "-l", "app=vdr-node-agent"}},
  };
  for (const auto& c : cases) {
    std::remove(fake.record_path().c_str());
    EXPECT_TRUE(c.run()) << c.name;
    const auto run = fake.LastRun();
    ASSERT_TRUE(run) << c.name;
    EXPECT_EQ(run->args, c.args) << c.name;
  }
}

}  // namespace
