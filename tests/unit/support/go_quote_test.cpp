// Quoting as Go's strconv.Quote: what passes raw and what is escaped, and
// how, at the edges of the printable ranges generated from the Unicode data.
#include "support/go_quote.h"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  std::string quoted;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class GoQuote : public testing::TestWithParam<QuoteCase> {};

TEST_P(GoQuote, QuotesAsGoDoes) { EXPECT_EQ(support::GoQuote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Table, GoQuote,
    testing::Values(
        QuoteCase{"PlainAscii", "on", "\"on\""},
        QuoteCase{"AsciiEscapes", "a\"b\\c\n\x01\x7f\a\b\f\r\t\v", R"("a\"b\\c\n\x01\x7f\a\b\f\r\t\v")"},
        QuoteCase{"InvalidBytesAsHex", "\xc3\xa9\xff\xed\xa0\x80", "\"\xc3\xa9\\xff\\xed\\xa0\\x80\""},
        // Not printable: controls, spaces other than U+0020, separators,
        // format characters, private use, unassigned code points.
        QuoteCase{"C1Control", "\u0085", R"("\u0085")"}, QuoteCase{"NoBreakSpace", "a\u00a0b", R"("a\u00a0b")"},
        QuoteCase{"SoftHyphen", "\u00ad", R"("\u00ad")"}, QuoteCase{"IdeographicSpace", "\u3000", R"("\u3000")"},
        QuoteCase{"LineSeparator", "\u2028", R"("\u2028")"}, QuoteCase{"ByteOrderMark", "\ufeff", R"("\ufeff")"},
        QuoteCase{"PrivateUse", "\ue000", R"("\ue000")"}, QuoteCase{"Unassigned", "\u0378", R"("\u0378")"},
        QuoteCase{"LanguageTag", "\U000e0001", R"("\U000e0001")"},
        QuoteCase{"LastCodePoint", "\U0010ffff", R"("\U0010ffff")"},
        // Printable: letters, marks, symbols, and the blocks the data lists
        // by their first and last code points only.
        QuoteCase{"LettersAndMarks", "e\u0301\u00e9\u0416", "\"e\u0301\u00e9\u0416\""},
        QuoteCase{"Symbols", "\u20ac\U0001f600", "\"\u20ac\U0001f600\""},
        QuoteCase{"CjkBlockEnds", "\u4e00\u9fff", "\"\u4e00\u9fff\""},
        QuoteCase{"HangulBlockEnds", "\uac00\ud7a3", "\"\uac00\ud7a3\""},
        QuoteCase{"PastHangulBlock", "\ud7a4", R"("\ud7a4")"},
        QuoteCase{"ExtensionBBlockEnds", "\U00020000\U0002a6df", "\"\U00020000\U0002a6df\""}),
    [](const testing::TestParamInfo<QuoteCase>& info) { return info.param.name; });

}  // namespace
