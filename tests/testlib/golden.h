#pragma once

#include <string>

namespace testlib {

// Compares `actual` with the committed file at `path` and records a test
// failure that ends in GoogleTest's line diff of the two. With
// VELDRA_UPDATE_GOLDEN=1 in the environment it writes `actual` to `path`
// instead, and the test passes.
void ExpectMatchesGolden(const std::string& actual, const std::string& path);

}  // namespace testlib
