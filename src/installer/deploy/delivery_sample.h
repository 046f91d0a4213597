#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace installer {

// Up to `limit` of `nodes` (one agent pod runs on each), the positions in
// `nodes`, chosen so that every kind of node is in the sample before any kind
// is in it twice: a fault that comes with a kind of node (a zone, a node
// pool, a runtime) shows on the nodes of that kind only. `kinds` maps a node
// to its kind; the nodes it lacks are one kind. Within a kind the choice
// is spread by the nodes' names, the same for the same nodes in every run.
// All of them, in their order, when there are no more than `limit`.
std::vector<size_t> SampleAcrossKinds(const std::vector<std::string>& nodes,
                                      const std::map<std::string, std::string>& kinds, size_t limit);

}  // namespace installer
