#include "installer/deploy/delivery_sample.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>

namespace installer {
namespace {

// A fixed spread of names, the same on every machine: FNV-1a, whose order
// follows the last characters of names that differ only there ("node-1",
// "node-2"), then SplitMix64's finalizer, which spreads every bit.
uint64_t spread(std::string_view name) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ull;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebull;
  return hash ^ (hash >> 31);
}

}  // namespace

std::vector<size_t> SampleAcrossKinds(const std::vector<std::string>& nodes,
                                      const std::map<std::string, std::string>& kinds, size_t limit) {
  std::vector<size_t> chosen(nodes.size());
  std::iota(chosen.begin(), chosen.end(), size_t{0});
  if (nodes.size() <= limit) return chosen;

  // The kinds in a fixed order, each with its nodes in the order of their spread.
  std::map<std::string, std::vector<size_t>> by_kind;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto kind = kinds.find(nodes[i]);
    // The nodes of no known kind are one kind: "\x01" keeps it apart from every kind text.
    by_kind[kind == kinds.end() ? std::string("\x01") : kind->second].push_back(i);
  }
  std::vector<std::vector<size_t>> rounds;
  for (auto& [kind, members] : by_kind) {
    std::sort(members.begin(), members.end(), [&](size_t a, size_t b) {
      const uint64_t sa = spread(nodes[a]);
      const uint64_t sb = spread(nodes[b]);
      return sa != sb ? sa < sb : nodes[a] < nodes[b];
    });
    rounds.push_back(std::move(members));
  }
  chosen.clear();
  for (size_t round = 0; chosen.size() < limit; ++round) {
    for (const std::vector<size_t>& members : rounds) {
      if (round < members.size() && chosen.size() < limit) chosen.push_back(members[round]);
    }
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

}  // namespace installer
