// The request body byte for byte: the gateway sees exactly these bytes.
#include "installer/gateway/token_request.h"

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string json;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonStringEscapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscapes, WritesTheExactBytes) {
  std::string out;
  installer::AppendJsonString(out, GetParam().text);
  EXPECT_EQ(out, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringEscapes,
    testing::Values(EscapeCase{"Empty", "", R"("")"}, EscapeCase{"Plain", "ab c/'", R"("ab c/'")"},
                    EscapeCase{"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
                    EscapeCase{"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
                    EscapeCase{"OtherControls", std::string("\x00\x01\x0b\x1b\x1f", 5),
                               R"("\u0000\u0001\u000b\u001b\u001f")"},
                    EscapeCase{"DeleteStandsForItself", "\x7f", "\"\x7f\""},
                    EscapeCase{"HtmlSpecials", "<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
                    EscapeCase{"LineAndParagraphSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
                    EscapeCase{"NeighboursOfTheSeparatorsStay", "\u2027\u202a", "\"\u2027\u202a\""},
                    EscapeCase{"ValidUtf8Stays", "\u00e9\u20ac\U0001F600\uFFFD", "\"\u00e9\u20ac\U0001F600\uFFFD\""},
                    EscapeCase{"StrayBytes",
                               "a\xff"
                               "b\x80",
                               R"("a\ufffdb\ufffd")"},
                    EscapeCase{"TruncatedSequenceEachByte",
                               "\xe2\x82"
                               "A",
                               R"("\ufffd\ufffdA")"},
                    EscapeCase{"TruncatedAtEnd", "x\xf0\x9f\x98", R"("x\ufffd\ufffd\ufffd")"},
                    EscapeCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
                    EscapeCase{"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                    EscapeCase{"PastUnicode", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(TokenRequest, IdThenSecretWithoutWhiteSpace) {
  EXPECT_EQ(installer::EncodeTokenRequest("my id", "s<e>c&r\"et"),
            R"({"client_id":"my id","client_secret":"s\u003ce\u003ec\u0026r\"et"})");
}

TEST(TokenRequest, EmptySecretIsStillSent) {
  EXPECT_EQ(installer::EncodeTokenRequest("id", ""), R"({"client_id":"id","client_secret":""})");
}

}  // namespace
