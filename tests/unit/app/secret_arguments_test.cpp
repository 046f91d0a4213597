// Which bytes of a command line a parse hides: the values of secret options,
// in every form the parser takes them, and nothing else.
#include "app/secret_arguments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/flag_set.h"

namespace {

struct HideCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> shown;  // the argument strings afterwards
  std::string token;               // the value parsed, kept whole
};

void PrintTo(const HideCase& c, std::ostream* os) { *os << c.name; }

class SecretArguments : public testing::TestWithParam<HideCase> {};

TEST_P(SecretArguments, HideSecretValuesAndNothingElse) {
  const HideCase& c = GetParam();
  std::string gateway, token;
  cli::FlagSet flags("prog");
  flags.AddText("gateway", "g", &gateway);
  flags.AddSecretText("token", "t", &token);
  // The parser reads copies, as the front end's parser does; the hiding
  // writes into the strings the process was started with.
  const cli::ParseOutcome outcome = flags.Parse(c.args);
  std::vector<std::string> memory = c.args;
  std::vector<char*> argv(memory.size());
  std::transform(memory.begin(), memory.end(), argv.begin(), [](std::string& arg) { return arg.data(); });

  app::HideSecretArguments(argv, outcome.secrets);

  // Up to each string's first NUL: a NUL written inside a value would shorten it.
  const std::vector<std::string> shown(argv.begin(), argv.end());
  EXPECT_EQ(shown, c.shown);
  EXPECT_EQ(token, c.token);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecretArguments,
    testing::Values(
        HideCase{
            "next_argument", {"--token", "s3cret", "-gateway", "g"}, {"--token", "xxxxxx", "-gateway", "g"}, "s3cret"},
        HideCase{"attached", {"-token=s3=cret", "--gateway=s3cret"}, {"-token=xxxxxxx", "--gateway=s3cret"}, "s3=cret"},
        HideCase{"empty_attached", {"--token="}, {"--token="}, ""},
        // A text option takes the next argument whatever it looks like.
        HideCase{"value_like_an_option", {"-token", "--gateway", "g"}, {"-token", "xxxxxxxxx", "g"}, "--gateway"},
        // A value that a later one replaced was on the command line all the same.
        HideCase{"given_twice", {"--token", "old", "--token=new"}, {"--token", "xxx", "--token=xxx"}, "new"},
        HideCase{"same_text_as_another_value",
                 {"--gateway", "same", "--token", "same"},
                 {"--gateway", "same", "--token", "xxxx"},
                 "same"},
        // What the scan never reached is no option's value: the run ignores it.
        HideCase{
            "after_the_scan", {"--token", "a", "--", "--token", "b"}, {"--token", "x", "--", "--token", "b"}, "a"}),
    [](const testing::TestParamInfo<HideCase>& info) { return std::string(info.param.name); });

// A stray word ends the scan; the secrets given after it are not used, but
// they are found and hidden all the same, and nothing else is.
TEST(UnreadSecretPlaces, FindTheSecretValuesAfterTheScanOnly) {
  const std::vector<std::string> args = {
      "--token", "used",   "stray",           "-gateway", "g",      "--token", "tok-SECRET", "-api-key-secret=k-SECRET",
      "word",    "--ou=o", "-api-key-secret", "--token",  "--token"};
  const std::string_view names[] = {"token", "api-key-secret"};
  std::vector<std::string> memory = args;
  std::vector<char*> argv(memory.size());
  std::transform(memory.begin(), memory.end(), argv.begin(), [](std::string& arg) { return arg.data(); });

  app::HideSecretArguments(argv, app::UnreadSecretPlaces(args, 2, names));

  const std::vector<std::string> shown(argv.begin(), argv.end());
  // Before the first unread argument nothing is touched; a secret option's
  // next argument is its value even when it looks like an option; a
  // secret option last of all has no value to hide.
  EXPECT_EQ(shown, (std::vector<std::string>{"--token", "used", "stray", "-gateway", "g", "--token", "xxxxxxxxxx",
                                             "-api-key-secret=xxxxxxxx", "word", "--ou=o", "-api-key-secret", "xxxxxxx",
                                             "--token"}));
}

}  // namespace
