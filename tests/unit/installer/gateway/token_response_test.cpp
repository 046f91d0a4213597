// Decoding the gateway's answer: which member supplies the token, which
// bodies are refused, and that a refusal never echoes token text.
#include "installer/gateway/token_response.h"

#include <gtest/gtest.h>

namespace {

struct TokenCase {
  const char* name;
  std::string body;
  std::string token;
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class DecodesToken : public testing::TestWithParam<TokenCase> {};

TEST_P(DecodesToken, YieldsTheToken) {
  const support::Result<std::string> token = installer::DecodeTokenResponse(GetParam().body);
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token.value(), GetParam().token);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodesToken,
    testing::Values(TokenCase{"Plain", R"({"token":"abc"})", "abc"},
                    TokenCase{"WhiteSpaceAround", " \t\r\n{ \"token\" : \"abc\" }\n", "abc"},
                    TokenCase{"SpacesInsideKept", R"({"token":"  abc "})", "  abc "},
                    TokenCase{"EscapesDecoded", R"({"token":"a\u0041\n\"\/\\"})", "aA\n\"/\\"},
                    TokenCase{"OtherMembersWhateverTheyHold",
                              R"({"a":1,"b":[{"token":5}],"c":{"token":true},"token":"abc","d":null,"e":-1.5e3})",
                              "abc"},
                    TokenCase{"CapitalisedName", R"({"Token":"abc"})", "abc"},
                    TokenCase{"UpperCaseName", R"({"TOKEN":"abc"})", "abc"},
                    TokenCase{"KelvinSignForK",
                              "{\"to\xE2\x84\xAA"
                              "en\":\"abc\"}",
                              "abc"},
                    TokenCase{"EscapedKelvinSign", R"({"to\u212Aen":"abc"})", "abc"},
                    TokenCase{"EscapedName", R"({"\u0074oken":"abc"})", "abc"},
                    TokenCase{"NearNamesDoNotMatch", R"({"tokens":"a","toke":"b","t\u00f6ken":"c","token ":"d"})", ""},
                    TokenCase{"LastMatchWins", R"({"token":"a","TOKEN":"b","x":1})", "b"},
                    TokenCase{"NullKeepsEarlierToken", R"({"token":"a","Token":null})", "a"},
                    TokenCase{"EmptyObject", "{}", ""}, TokenCase{"EmptyToken", R"({"token":""})", ""},
                    TokenCase{"NullToken", R"({"token":null})", ""}, TokenCase{"NullBody", " null ", ""},
                    TokenCase{"InvalidUtf8InSkippedMember", "{\"x\":\"\xff\xfe\",\"token\":\"abc\"}", "abc"},
                    TokenCase{"InvalidUtf8InTokenBecomesReplacement",
                              "{\"token\":\"a\xff"
                              "b\"}",
                              "a\uFFFDb"},
                    TokenCase{"LoneSurrogateBecomesReplacement", R"({"token":"\ud800x\udc00"})", "\uFFFDx\uFFFD"},
                    TokenCase{"SurrogatePairDecoded", R"({"token":"\ud83d\ude00"})", "\U0001F600"},
                    TokenCase{"EscapedBackslashBeforeU", R"({"token":"\\ud800"})", "\\ud800"},
                    TokenCase{"NumbersBeyondDoubleRangeInSkippedMembers",
                              R"({"a":1e309,"b":[-1e309,1E400],"c":)" + std::string(309, '9') + R"(,"token":"abc"})",
                              "abc"}),
    [](const testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

struct RefusalCase {
  const char* name;
  std::string body;
  std::string error;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusesBody : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusesBody, WithTheDecodersWords) {
  const support::Result<std::string> token = installer::DecodeTokenResponse(GetParam().body);
  ASSERT_FALSE(token.ok()) << "token: " << token.value();
  EXPECT_EQ(token.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusesBody,
    testing::Values(
        RefusalCase{"Empty", "",
                    "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                    "expected '[', '{', or a literal"},
        RefusalCase{"OnlyWhiteSpace", " \n",
                    "parse error at line 2, column 1: syntax error while parsing value - unexpected end of input; "
                    "expected '[', '{', or a literal"},
        RefusalCase{"TrailingText", R"({"token":"abc"} x)",
                    "parse error at line 1, column 17: syntax error while parsing value - invalid literal; "
                    "expected end of input"},
        RefusalCase{"NulAfterValue", std::string("{\"token\":\"abc\"}\n \0more", 22),
                    "parse error at line 2, column 2: invalid character '\\x00' after top-level value"},
        RefusalCase{"NulAfterWrongTypedValue", std::string("[1]\0", 4),
                    "parse error at line 1, column 4: invalid character '\\x00' after top-level value"},
        RefusalCase{"SecondValue", R"({"token":"abc"}{})",
                    "parse error at line 1, column 16: syntax error while parsing value - unexpected '{'; "
                    "expected end of input"},
        RefusalCase{"Html", "<html></html>",
                    "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
        RefusalCase{"ByteOrderMark", "\xEF\xBB\xBF{\"token\":\"abc\"}",
                    "parse error at line 1, column 1: a byte order mark precedes the value"},
        RefusalCase{"TopLevelArray", R"([{"token":"abc"}])", "the body is an array, not an object or null"},
        RefusalCase{"TopLevelString", R"("abc")", "the body is a string, not an object or null"},
        RefusalCase{"TopLevelNumber", "42", "the body is a number, not an object or null"},
        RefusalCase{"TopLevelBoolean", "true", "the body is a boolean, not an object or null"},
        RefusalCase{"TokenNumber", R"({"token":42})", "the token member holds a number, not a string or null"},
        RefusalCase{"TokenBoolean", R"({"Token":false})", "the token member holds a boolean, not a string or null"},
        RefusalCase{"TokenObject", R"({"token":{"token":"a"}})",
                    "the token member holds an object, not a string or null"},
        RefusalCase{"TokenArray", R"({"token":["a"]})", "the token member holds an array, not a string or null"},
        RefusalCase{"TokenHugeNumber", R"({"token":1e309})", "the token member holds a number, not a string or null"},
        RefusalCase{"MalformedNumberStaysMalformed", R"({"x":--1,"token":"a"})",
                    "parse error at line 1, column 7: syntax error while parsing value - invalid number; expected "
                    "digit after '-'"},
        RefusalCase{"WrongTypeEvenIfALaterOneFits", R"({"token":1,"token":"abc"})",
                    "the token member holds a number, not a string or null"},
        RefusalCase{"SyntaxErrorBeatsTypeError", "[1,",
                    "parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; "
                    "expected '[', '{', or a literal"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(TokenResponse, RefusalNeverEchoesTokenText) {
  for (const std::string body : {"{\"token\":\"s3cr3t\x01\"}", "{\"token\":\"s3cr3t", "{\"token\":\"s3cr3t\\x\"}",
                                 "{\"token\":\"s3cr3t\"", "{\"token\":s3cr3t}"}) {
    const support::Result<std::string> token = installer::DecodeTokenResponse(body);
    ASSERT_FALSE(token.ok()) << body;
    EXPECT_EQ(token.error().message().find("s3cr3t"), std::string::npos) << token.error().message();
  }
}

TEST(TokenResponse, NestingStopsAtGosDepthLimit) {
  // `depth` arrays and objects nested in all, the body's object the outermost.
  const auto body = [](size_t depth) {
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"token\":\"t\"}";
  };
  const support::Result<std::string> deepest = installer::DecodeTokenResponse(body(10000));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  EXPECT_EQ(deepest.value(), "t");

  const support::Result<std::string> too_deep = installer::DecodeTokenResponse(body(10001));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "parse error at line 1, column 10005: exceeded max depth");
}

TEST(TokenMemberName, MatchesUnderSimpleCaseFolding) {
  for (const char* name : {"token", "TOKEN", "tOkEn",
                           "to\xE2\x84\xAA"
                           "en",
                           "TO\xE2\x84\xAA"
                           "EN"}) {
    EXPECT_TRUE(installer::IsTokenMemberName(name)) << name;
  }
  for (const char* name : {"", "toke", "tokens", "t0ken", "to\xE2\x84\xAA",
                           "to\xE2\x84"
                           "en",
                           "to\xC4\xB8"
                           "en"}) {
    EXPECT_FALSE(installer::IsTokenMemberName(name)) << name;
  }
}

}  // namespace
