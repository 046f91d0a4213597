#include "testlib/fake_cluster.h"

#include <sstream>

namespace testlib {

const std::string FakeCluster::kDaemonSetListing =
    "NAME             DESIRED   CURRENT   READY   UP-TO-DATE   AVAILABLE   NODE SELECTOR   AGE\n"
    "vdr-node-agent   3         3         3       3            3           <none>          12s\n";
const std::string FakeCluster::kPodsListing =
    "NAME                   READY   STATUS    RESTARTS   AGE\n"
    "vdr-node-agent-4kx9q   3/3     Running   0          12s\n";
const std::string FakeCluster::kCollectorStartsQuery =
    "get pods -n veldra-collector-agent -l app=vdr-node-agent -o jsonpath="
    R"({range .items[*]}{.metadata.name}{"\t"}{.spec.nodeName}{"\t"}{.metadata.deletionTimestamp}{"\t"})"
    R"({range .status.containerStatuses[?(@.name=="vdr-node-agent")]}{.state.running.startedAt}{end}{"\n"}{end})";

std::string FakeCluster::BinDir() { return std::string(VELDRA_TEST_DATA) + "/fixtures/fake-cluster-kubectl"; }

std::string FakeCluster::SearchPath() { return BinDir() + ":/usr/bin:/bin"; }

std::vector<std::string> FakeCluster::Lines(const std::string& name) const {
  std::vector<std::string> lines;
  std::istringstream in(Read(name));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ExpectedStatusReport(const std::string& daemonset_listing, const std::string& pods_listing) {
  const std::string rule(50, '=');
  return "\n" + rule + "\nHost Monitoring Deployment Status\n" + rule + "\n\nDaemonSet status:\n" + daemonset_listing +
         "\nPods status:\n" + pods_listing +
         "\n"
         "Useful Commands:\n"
         "  View host monitoring pods:\n"
         "    kubectl get pods -n veldra-collector-agent -l app=vdr-node-agent\n"
         "\n"
         "  View logs:\n"
         "    kubectl logs -n veldra-collector-agent -l app=vdr-node-agent --tail=100 -f\n"
         "\n"
         "  Check pods on specific node:\n"
         "    kubectl get pods -n veldra-collector-agent -l app=vdr-node-agent -o wide\n"
         "\n";
}

}  // namespace testlib
