// Which tokens the agent can carry: none with a control character but the
// tab, wherever it stands; everything else, bytes of UTF-8 sequences included.
#include "installer/gateway/token_characters.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CheckTokenCharacters, RefusesEveryControlButTheTabAndNamesItsPlace) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string token = std::string("ab") + static_cast<char>(byte) + "SECRET\r";
    const support::Status checked = installer::CheckTokenCharacters(token);
    SCOPED_TRACE(byte);
    const bool control = (byte < 0x20 && byte != '\t') || byte == 0x7f;
    ASSERT_EQ(checked.has_value(), true);  // the CR at the end, at the latest
    // The first one found is reported, never the token's text.
    const std::string at = control ? "3" : "10";
    EXPECT_EQ(checked->message(), "gateway token holds a control character (at byte " + at +
                                      "), which no container's environment or HTTP header can carry");
    EXPECT_EQ(checked->message().find("SECRET"), std::string::npos);
  }
}

TEST(CheckTokenCharacters, TakesWhatAHeaderAndAnEnvironmentCarry) {
  const std::string carried[] = {
      "",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
      "\ttabs\tand blanks ",
      "\xc2\x85\xc2\x9b\xe2\x80\xa8\xef\xbb\xbf",  // NEL, CSI, U+2028, U+FEFF as UTF-8
      "$(OU) ${env:X} \"q\" \\",
  };
  for (const std::string& token : carried) {
    const support::Status checked = installer::CheckTokenCharacters(token);
    EXPECT_FALSE(checked.has_value()) << testing::PrintToString(token) << ": " << checked->message();
  }
}

}  // namespace
