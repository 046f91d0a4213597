#pragma once

#include <yaml-cpp/yaml.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testlib {

// The node at `path`: map keys and sequence indexes separated by single
// spaces ("spec template spec containers 0 name"); the empty path is `root`.
// A missing step records a test failure naming the path and yields a null node.
YAML::Node At(const YAML::Node& root, std::string_view path);

// One line that shows a node's shape: a scalar's text ("" when empty),
// "[a, b]" for a sequence, "{k1, k2}" for a map's keys in document order,
// "~" for null.
std::string Describe(const YAML::Node& node);

// A node whole on one line: a scalar's text ("" when empty), "[a, b]" for a
// sequence, "{k1: v1, k2: v2}" for a map in document order, "~" for null.
std::string Flow(const YAML::Node& node);

// The paths (as At takes them) of every collection written in flow style.
std::set<std::string> FlowPaths(const YAML::Node& root);

// Every scalar under `root` (map values and sequence items, not keys) with its path.
std::vector<std::pair<std::string, YAML::Node>> ScalarLeaves(const YAML::Node& root);

}  // namespace testlib
