#include "support/unicode_space.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TrimCase {
  const char* name;
  std::string text;
  std::string trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class TrimSpaceTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceTest, TrimsBothEnds) { EXPECT_EQ(support::TrimSpace(GetParam().text), GetParam().trimmed); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimSpaceTest,
    testing::Values(TrimCase{"ascii", " \t\r\n\v\fkind-dev \n", "kind-dev"},
                    TrimCase{"inner_space_kept",
                             "  a b\xC2\xA0"
                             "c\n",
                             "a b\xC2\xA0"
                             "c"},
                    TrimCase{"latin1", "\xC2\x85\xC2\xA0prod\xC2\xA0\xC2\x85", "prod"},
                    TrimCase{"general_punctuation",
                             "\xE2\x80\x80\xE2\x80\x83\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F",
                             "x"},
                    TrimCase{"ogham_and_ideographic", "\xE1\x9A\x80\xE3\x80\x80name\xE3\x80\x80", "name"},
                    TrimCase{"only_space", " \xE3\x80\x80\n\xC2\xA0", ""}, TrimCase{"empty", "", ""},
                    // Look-alikes that are not white space: zero-width space, BOM, the
                    // Mongolian vowel separator and a lone continuation byte.
                    TrimCase{"not_space", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
                    TrimCase{"mongolian_vowel_separator", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
                    TrimCase{"invalid_utf8_kept", "\xA0x\xC2", "\xA0x\xC2"},
                    // A character whose last bytes look like the tail of U+3000 is kept.
                    TrimCase{"tail_of_other_character", "x\xE4\x80\x80", "x\xE4\x80\x80"}),
    [](const testing::TestParamInfo<TrimCase>& info) { return std::string(info.param.name); });

}  // namespace
