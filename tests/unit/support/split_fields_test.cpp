#include "support/split_fields.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using Parts = std::vector<std::string_view>;

// kubectl prints an absent field of its templates as nothing: every field
// keeps its place, at either end too.
TEST(SplitFields, EveryFieldKeepsItsPlaceEmptyOnesToo) {
  EXPECT_EQ(support::SplitFields("a\tb\tc", '\t'), (Parts{"a", "b", "c"}));
  EXPECT_EQ(support::SplitFields("a\t\tc", '\t'), (Parts{"a", "", "c"}));
  EXPECT_EQ(support::SplitFields("\ta\t", '\t'), (Parts{"", "a", ""}));
  EXPECT_EQ(support::SplitFields("", '\n'), (Parts{""}));
  EXPECT_EQ(support::SplitFields("one line", '\n'), (Parts{"one line"}));
}

}  // namespace
