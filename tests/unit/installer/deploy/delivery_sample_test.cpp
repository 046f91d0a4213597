// The sample of nodes whose collectors the delivery check asks.
#include "installer/deploy/delivery_sample.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> names(const char* prefix, size_t count) {
  std::vector<std::string> all;
  for (size_t i = 0; i < count; ++i) all.push_back(prefix + std::to_string(i));
  return all;
}

TEST(DeliverySample, TakesEveryNodeWhenThereAreFew) {
  const std::vector<std::string> nodes = names("n", 5);
  EXPECT_EQ(installer::SampleAcrossKinds(nodes, {}, 5), (std::vector<size_t>{0, 1, 2, 3, 4}));
}

// One real node among a thousand simulated ones, and a zone of three nodes
// among the rest: each kind is in the sample, which has no node twice.
TEST(DeliverySample, HasEveryKindOfNodeBeforeAnyKindTwice) {
  std::vector<std::string> nodes = names("kwok-node-", 1000);
  std::map<std::string, std::string> kinds;
  for (const std::string& node : nodes) kinds[node] = "kwok\tkwok\t\t\tamd64\tzone-a";
  for (size_t i : {17u, 512u, 999u}) kinds[nodes[i]] = "kwok\tkwok\t\t\tamd64\tzone-b";
  nodes.insert(nodes.begin() + 400, "real-node");
  kinds["real-node"] = "v1.32.13\tcontainerd://1.6.20\tDebian GNU/Linux 12\t6.1\tamd64\t";
  const std::vector<size_t> sample = installer::SampleAcrossKinds(nodes, kinds, 20);
  ASSERT_EQ(sample.size(), 20u);
  std::set<std::string> chosen;
  std::map<std::string, int> per_kind;
  for (size_t i : sample) {
    chosen.insert(nodes.at(i));
    ++per_kind[kinds[nodes[i]]];
  }
  EXPECT_EQ(chosen.size(), 20u);
  EXPECT_TRUE(chosen.contains("real-node"));
  // All three of the small zone (kinds take turns), the rest from the big one.
  EXPECT_EQ(per_kind[kinds["kwok-node-17"]], 3);
  EXPECT_EQ(per_kind[kinds["kwok-node-0"]], 16);
  // The same nodes in every run, and not merely the first by name.
  EXPECT_EQ(installer::SampleAcrossKinds(nodes, kinds, 20), sample);
  EXPECT_NE(sample, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

// Without the nodes' kinds (no right to list nodes) the sample is spread over
// the names rather than their first ones.
TEST(DeliverySample, SpreadsOverTheNamesWithoutKinds) {
  const std::vector<std::string> nodes = names("node-", 1000);
  const std::vector<size_t> sample = installer::SampleAcrossKinds(nodes, {}, 20);
  ASSERT_EQ(sample.size(), 20u);
  EXPECT_GT(sample.back() - sample.front(), 500u);
}

}  // namespace
