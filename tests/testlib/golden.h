#pragma once

#include <string>

namespace testlib {

// Compares `actual` with the committed file at `path` and records a test
// failure that shows a line diff of the two. With VELDRA_UPDATE_GOLDEN=1 in
// the environment it writes `actual` to `path` instead, and the test passes.
void ExpectMatchesGolden(const std::string& actual, const std::string& path);

// The lines of `expected` and `actual` that differ, as a unified diff with
// `context` lines around each change; empty when the texts are equal.
std::string LineDiff(const std::string& expected, const std::string& actual, std::size_t context = 3);

}  // namespace testlib
