// What reaches the operator's terminal from text that others wrote (a
// gateway's answer, a kubeconfig's context name, a webhook's message): what
// a terminal would act on escaped, the rest as it is, and where a line is cut.
#include "support/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class TerminalEscapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(TerminalEscapes, LeaveNothingForTheTerminalToActOn) {
  EXPECT_EQ(support::EscapeForTerminal(GetParam().text), GetParam().shown);
  // A one-line form without white space to fold escapes the same way.
  EXPECT_EQ(support::OneTerminalLine(GetParam().text, 1000).text, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, TerminalEscapes,
    testing::Values(EscapeCase{"screen_clear", "\x1b[2J\x1b[Hkind", R"(\x1b[2J\x1b[Hkind)"},
                    EscapeCase{"window_title", "\x1b]0;owned\x07", R"(\x1b]0;owned\a)"},
                    EscapeCase{"clipboard_write", "\x1b]52;c;cm0gLXJmIH4K\x1b\\", R"(\x1b]52;c;cm0gLXJmIH4K\x1b\)"},
                    EscapeCase{"right_to_left_override", "prod\xe2\x80\xaetsal", R"(prod\u202etsal)"},
                    EscapeCase{"invisible_format_characters",
                               "a\xe2\x80\x8b\xe2\x80\x8d\xef\xbb\xbf"
                               "b",
                               R"(a\u200b\u200d\ufeffb)"},
                    // 0x9b alone is the 8-bit CSI; as UTF-8 it is the C1 control U+009B.
                    EscapeCase{"c1_controls",
                               "\x9b"
                               "31m \xc2\x9b"
                               "31m",
                               R"(\x9b31m \u009b31m)"},
                    EscapeCase{"nul_del_and_bell",
                               "a\x00"
                               "b\x7f\x07"s,
                               R"(a\x00b\x7f\a)"},
                    EscapeCase{"not_utf8", "\xff\xed\xa0\x80\xc3", R"(\xff\xed\xa0\x80\xc3)"},
                    EscapeCase{"printable_as_it_is", "kind-d\xc3\xa9v \xe9\x9b\x86\xe7\xbe\xa4 \"q\" C:\\k 100% {x}",
                               "kind-d\xc3\xa9v \xe9\x9b\x86\xe7\xbe\xa4 \"q\" C:\\k 100% {x}"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// A name keeps every character in view: its white space is escaped, not folded.
TEST(EscapeForTerminal, ShowsWhiteSpaceOtherThanTheBlank) {
  EXPECT_EQ(support::EscapeForTerminal(" a\tb\r\nc\xe2\x80\xa8 "), R"( a\tb\r\nc\u2028 )");
}

struct LineCase {
  const char* name;
  std::string text;
  size_t limit;
  std::string shown;
  size_t bytes_left_out;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class TerminalLines : public testing::TestWithParam<LineCase> {};

TEST_P(TerminalLines, FoldWhiteSpaceAndCutWhereTheLimitSays) {
  const support::TerminalLine line = support::OneTerminalLine(GetParam().text, GetParam().limit);
  EXPECT_EQ(line.text, GetParam().shown);
  EXPECT_EQ(line.bytes_left_out, GetParam().bytes_left_out);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalLines,
                         testing::Values(LineCase{"html_page", "<html>\r\n  <h1>Forbidden</h1>\n\t</html>\n", 100,
                                                  "<html> <h1>Forbidden</h1> </html>", 0},
                                         LineCase{"unicode_white_space",
                                                  "\xc2\xa0"
                                                  "a\xe2\x80\xa8\xe3\x80\x80"
                                                  "b\xc2\x85",
                                                  100, "a b", 0},
                                         LineCase{"only_white_space", " \n\t ", 5, "", 0},
                                         LineCase{"exactly_the_limit", "abcde\n", 5, "abcde", 0},
                                         LineCase{"one_past_the_limit", "abcdef", 5, "abcde...", 1},
                                         // A blank counts; the blanks before the cut are left out with it.
                                         LineCase{"cut_at_a_blank", "abcd  \n ef", 5, "abcd...", 6},
                                         // An escape counts its characters and is never cut in two.
                                         LineCase{"escape_past_the_limit",
                                                  "ab\x1b"
                                                  "cd",
                                                  5, "ab...", 3},
                                         LineCase{"escape_within_the_limit",
                                                  "a\x1b"
                                                  "cd",
                                                  5, "a\\x1b...", 2},
                                         // A printable character counts one, however many bytes it takes.
                                         LineCase{"multibyte_characters", "\xc3\xa9\xc3\xa9\xc3\xa9", 2,
                                                  "\xc3\xa9\xc3\xa9...", 2}),
                         [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
