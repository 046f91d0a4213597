/*
 * Reads parsed YAML for test assertions: one node by its path, a node as text, or the paths of a
 * whole tree. The listing functions share one recursive walk, which joins steps with the space
 * that At splits on. A listed path therefore leads At back to its node, provided its map keys are
 * non-empty and hold no space.
 */
#include "testlib/yaml_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>

namespace testlib {
namespace {

// Calls `visit` with every node under `node` and its path, parents first.
template <typename Visit>
void walk(const YAML::Node& node, const std::string& path, const Visit& visit) {
  visit(path, node);
  const std::string prefix = path.empty() ? "" : path + " ";
  if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) walk(node[i], prefix + std::to_string(i), visit);
  } else if (node.IsMap()) {
    for (const auto& entry : node) walk(entry.second, prefix + entry.first.Scalar(), visit);
  }
}

}  // namespace

YAML::Node At(const YAML::Node& root, std::string_view path) {
  YAML::Node current = root;
  std::size_t start = 0;
  while (start < path.size()) {
    // At the last step find gives npos, which min cuts to the path's length: "spec name" ends its
    // steps at 4 and 9, and start = 10 ends the loop.
    const std::size_t end = std::min(path.find(' ', start), path.size());
    const std::string step(path.substr(start, end - start));
    start = end + 1;
    YAML::Node next;
    bool found = false;
    std::size_t index = 0;
    const auto [rest, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
    // The whole step must be an index: "1x" leaves an "x" over and "-1" does not parse, so both
    // are missing steps.
    if (current.IsSequence() && ec == std::errc() && rest == step.data() + step.size()) {
      found = index < current.size();
      if (found) next.reset(current[index]);
    } else if (current.IsMap()) {
      // Looking up through a const reference does not add a missing key to the map.
      const YAML::Node& map = current;
      found = static_cast<bool>(map[step]);
      if (found) next.reset(map[step]);
    }
    if (!found) {
      ADD_FAILURE() << "no node at \"" << path << "\" (missing step \"" << step << "\")";
      return YAML::Node(YAML::NodeType::Null);
    }
    // Plain assignment to a YAML::Node writes into the node it refers to, which here would change
    // the caller's tree; reset only repoints the handle.
    current.reset(next);
  }
  return current;
}

std::string Describe(const YAML::Node& node) {
  if (node.IsScalar()) return node.Scalar().empty() ? "\"\"" : node.Scalar();
  std::string text;
  if (node.IsSequence()) {
    for (const auto& item : node) text += (text.empty() ? "" : ", ") + Describe(item);
    return "[" + text + "]";
  }
  if (node.IsMap()) {
    for (const auto& entry : node) text += (text.empty() ? "" : ", ") + entry.first.Scalar();
    return "{" + text + "}";
  }
  return "~";
}

// Unlike Describe, this descends into map values: {a: [1, 2]} gives "{a: [1, 2]}" here and "{a}"
// there.
std::string Flow(const YAML::Node& node) {
  if (!node.IsMap()) {
    if (!node.IsSequence()) return Describe(node);
    std::string text;
    for (const auto& item : node) text += (text.empty() ? "" : ", ") + Flow(item);
    return "[" + text + "]";
  }
  std::string text;
  for (const auto& entry : node) text += (text.empty() ? "" : ", ") + entry.first.Scalar() + ": " + Flow(entry.second);
  return "{" + text + "}";
}

std::set<std::string> FlowPaths(const YAML::Node& root) {
  std::set<std::string> out;
  walk(root, "", [&](const std::string& path, const YAML::Node& node) {
    if ((node.IsSequence() || node.IsMap()) && node.Style() == YAML::EmitterStyle::Flow) out.insert(path);
  });
  return out;
}

std::vector<std::pair<std::string, YAML::Node>> ScalarLeaves(const YAML::Node& root) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  walk(root, "", [&](const std::string& path, const YAML::Node& node) {
    if (node.IsScalar()) out.emplace_back(path, node);
  });
  return out;
}

}  // namespace testlib
