// What the binary-level table cannot see: values that land in the targets,
// and the arguments a scan leaves unparsed.
#include "cli/flag_set.h"

#include <gtest/gtest.h>

namespace {

struct Targets {
  std::string gateway, ou;
  bool version = false;
};

// Binds each option to a field of t, so tests read values from t, and the kind and unparsed
// arguments from the outcome.
cli::ParseOutcome parse(Targets& t, std::vector<std::string> args) {
  cli::FlagSet flags("prog");
  flags.AddText("gateway", "g", &t.gateway);
  flags.AddText("ou", "o", &t.ou);
  flags.AddSwitch("version", "v", &t.version);
  return flags.Parse(args);
}

TEST(FlagSet, AttachedValueKeepsLaterEqualsSigns) {
  Targets t;
  // The empty text after "--ou=" is a value already; had the option taken the next argument, ou
  // would be "x".
  ASSERT_EQ(parse(t, {"-gateway=a=b", "--ou=", "x"}).kind, cli::ParseOutcome::Kind::kParsed);
  EXPECT_EQ(t.gateway, "a=b");
  EXPECT_EQ(t.ou, "");
}

TEST(FlagSet, TextOptionTakesNextArgumentWhateverItLooksLike) {
  Targets t;
  // Both "--" and "-h" stand where a value is due, so they are consumed as text and nothing is
  // left in rest.
  const auto outcome = parse(t, {"--gateway", "--", "--ou", "-h"});
  ASSERT_EQ(outcome.kind, cli::ParseOutcome::Kind::kParsed);
  EXPECT_EQ(t.gateway, "--");
  EXPECT_EQ(t.ou, "-h");
  EXPECT_TRUE(outcome.rest.empty());
}

TEST(FlagSet, ScanStopsAtFirstNonOptionAndKeepsTheRest) {
  Targets t;
  // The scan ends at "word", so the "--gateway" behind it is never parsed and its target stays
  // empty.
  const auto outcome = parse(t, {"--version=0", "--ou", " spaced ", "word", "--gateway", "g"});
  ASSERT_EQ(outcome.kind, cli::ParseOutcome::Kind::kParsed);
  EXPECT_FALSE(t.version);
  EXPECT_EQ(t.ou, " spaced ");
  EXPECT_EQ(t.gateway, "");
  EXPECT_EQ(outcome.rest, (std::vector<std::string>{"word", "--gateway", "g"}));
}

TEST(FlagSet, SwitchAcceptsEveryBooleanSpelling) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    Targets t;
    parse(t, {std::string("-version=") + on});
    EXPECT_TRUE(t.version) << on;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    Targets t;
    // Starting from true, with a bare "-version" first, shows that the attached spelling really
    // writes false and overrides the earlier switch.
    t.version = true;
    parse(t, {"-version", std::string("-version=") + off});
    EXPECT_FALSE(t.version) << off;
  }
}

}  // namespace
