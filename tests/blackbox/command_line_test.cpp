// The command line as an operator meets it: every text, stream and exit
// status of the front end, checked byte for byte against the built binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testlib/files.h"
#include "testlib/run_process.h"

namespace {

using testlib::ProcessOutcome;
using testlib::ProcessSpec;
using testlib::RunProcess;
using testlib::TempDir;

// Runs the built binary once per test and compares what it writes and returns with expected
// strings. One parameterized test takes a table of runs that end in the front end: usage, version,
// help and parse errors. Two further tests pass both required options and so go on into the
// deployment, where the checks cover just the start of the output or the absence of secrets. Every
// run goes through runAgent, with a temporary directory that the calling test keeps until the
// process has ended.
const std::string kBinary = VELDRA_BINARY;

// Expected on stdout with status 0 when the gateway or the OU is missing or empty. It leaves out
// the token and API key options, which kListing names.
const std::string kUsageText =
    "Veldra Node Agent v1.0.0\n"
    "\n"
    "Deploys the Kubernetes node host monitoring DaemonSet (hostmetrics, journald, process metrics).\n"
    "Provides the same metrics as the Linux systemd agent but runs as a K8s DaemonSet.\n"
    "\n"
    "Usage: veldra-node-agent --gateway <ip> --ou <uuid> [options]\n"
    "\n"
    "Required:\n"
    "  --gateway string       Gateway collector IP address\n"
    "  --ou string            Organizational unit (UUID)\n"
    "\n"
    "Optional:\n"
    "  --cluster-name string  Kubernetes cluster name (auto-detected if omitted)\n"
    "  --kubeconfig string    Path to kubeconfig file (auto-detected if omitted)\n"
    "  --version              Show version\n";

// Goes to stderr, alone with status 0 for help, or after an error line with status 2. The heading
// repeats the path the program was started with, so this must stay below kBinary: constants built
// at run time are initialized in order of definition.
const std::string kListing = "Usage of " + kBinary +
                             ":\n"
                             "  -api-key-id string\n"
                             "    \tAPI key client ID (exchanges for gateway token automatically)\n"
                             "  -api-key-secret string\n"
                             "    \tAPI key client secret\n"
                             "  -cluster-name string\n"
                             "    \tKubernetes cluster name (optional, auto-detected)\n"
                             "  -gateway string\n"
                             "    \tGateway IP address\n"
                             "  -kubeconfig string\n"
                             "    \tPath to kubeconfig file (optional, auto-detected)\n"
                             "  -ou string\n"
                             "    \tOrganizational Unit (UUID)\n"
                             "  -token string\n"
                             "    \tGateway JWT token for OIDC authentication (from Keycloak)\n"
                             "  -version\n"
                             "    \tShow version\n";

const std::string kVersionLine = "Veldra Node Agent v1.0.0\n";
const std::string kBanner = "[INFO] Veldra Node Agent v1.0.0\n" + std::string(50, '=') + "\n\n";

// The table fills this by position, so a change in field order changes what each entry means. The
// name becomes part of the test's name and has to be unique.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. A
// failure then shows the case's name instead of a dump of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandLine : public testing::TestWithParam<Case> {};

// Runs the binary with a PATH that holds no kubectl, so nothing can reach a cluster.
ProcessOutcome runAgent(const std::vector<std::string>& args, const TempDir& empty_path) {
  ProcessSpec spec;
  spec.argv = {kBinary};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env["PATH"] = empty_path.path();
  spec.env["KUBECONFIG"] = std::nullopt;
  // Keeps a kubeconfig in the home directory of whoever runs the tests out of the run.
  spec.env["HOME"] = empty_path.path();
  return RunProcess(spec);
}

TEST_P(CommandLine, PrintsExactTextsAndStatus) {
  const Case& c = GetParam();
  TempDir empty;
  const ProcessOutcome outcome = runAgent(c.args, empty);
  // Whole strings are compared, so an empty expectation also demands that the stream stays silent.
  EXPECT_EQ(outcome.out, c.out);
  EXPECT_EQ(outcome.err, c.err);
  EXPECT_EQ(outcome.exit_code, c.status);
}

// Holds no token, so a test that needs one has to add it.
const std::string kFull[] = {"--gateway", "gw.example:4318", "--ou", "0b5e-ou", "--cluster-name", "prod"};

INSTANTIATE_TEST_SUITE_P(
    FrontEnd, CommandLine,
    testing::Values(
        Case{"NoArguments", {}, kUsageText, "", 0},
        Case{"VersionWinsOverEverything",
             {"--version", "--gateway", "g", "--ou", "o", "--token", "t"},
             kVersionLine,
             "",
             0},
        Case{"VersionAlone", {"-version"}, kVersionLine, "", 0},
        Case{"VersionAttachedTrue", {"--version=T"}, kVersionLine, "", 0},
        Case{"GatewayWithoutOu", {"--gateway", "10.0.0.1"}, kUsageText, "", 0},
        Case{"OuWithoutGateway", {"-ou", "abc"}, kUsageText, "", 0},
        Case{"AttachedEmptyGatewayCountsAsMissing", {"--gateway=", "--ou", "o"}, kUsageText, "", 0},
        Case{"LastValueWins", {"--gateway", "g", "--ou", "o", "--gateway="}, kUsageText, "", 0},
        Case{"VersionOnIsRejected",
             {"--version=on"},
             "",
             "invalid boolean value \"on\" for -version: parse error\n" + kListing,
             2},
        Case{"VersionValueIsQuoted",
             {"-version=a\"b\tc"},
             "",
             "invalid boolean value \"a\\\"b\\tc\" for -version: parse error\n" + kListing,
             2},
        Case{"GatewayLastWithoutValue",
             {"--ou", "o", "--gateway"},
             "",
             "flag needs an argument: -gateway\n" + kListing,
             2},
        Case{"UnknownOption",
             {"--gateway", "g", "--verbose"},
             "",
             "flag provided but not defined: -verbose\n" + kListing,
             2},
        Case{"UnknownOptionWithValue", {"-colour=red"}, "", "flag provided but not defined: -colour\n" + kListing, 2},
        Case{"ThreeDashes", {"---gateway", "g"}, "", "bad flag syntax: ---gateway\n" + kListing, 2},
        Case{"DashEquals", {"-=x"}, "", "bad flag syntax: -=x\n" + kListing, 2},
        Case{"HelpLong", {"--help"}, "", kListing, 0}, Case{"HelpShort", {"-h", "--gateway", "g"}, "", kListing, 0},
        Case{"HelpAfterBadValueNeverReached",
             {"--version=on", "-h"},
             "",
             "invalid boolean value \"on\" for -version: parse error\n" + kListing,
             2},
        Case{"WordBeforeOptionsEndsScan", {"deploy", "--gateway", "g", "--ou", "o"}, kUsageText, "", 0},
        Case{"LoneDashEndsScan", {"-", "--version"}, kUsageText, "", 0},
        Case{"DoubleDashEndsScan", {"--", "--version"}, kUsageText, "", 0},
        Case{"WordsAfterOptionsIgnored", {"--version", "extra", "--bogus"}, kVersionLine, "", 0},
        // A deployment whose command line left arguments unread stops before
        // anything, naming the first of them as the parser's messages quote.
        Case{"StrayWordStopsTheDeployment",
             {"--gateway", "g", "--ou", "o", "--cluster-name", "prod", "eu", "--kubeconfig", "/elsewhere"},
             "",
             "unexpected argument \"eu\": the arguments from it on would be ignored, so nothing is deployed\n",
             2},
        Case{"StrayWordIsQuoted",
             {"--ou", "o", "--gateway", "g", "\x1b]52;c;eA==\a\xff", "--token", "t"},
             "",
             "unexpected argument \"\\x1b]52;c;eA==\\a\\xff\": the arguments from it on would be ignored, so "
             "nothing is deployed\n",
             2},
        Case{"WordsAfterDoubleDashStopTheDeployment",
             {"--gateway", "g", "--ou", "o", "--", "--token", "t"},
             "",
             "unexpected argument \"--token\": the arguments from it on would be ignored, so nothing is deployed\n",
             2},
        Case{"LoneDashStopsTheDeployment",
             {"--gateway", "g", "--ou", "o", "-"},
             "",
             "unexpected argument \"-\": the arguments from it on would be ignored, so nothing is deployed\n",
             2},
        Case{"TextOptionTakesDashedValue", {"--gateway", "--ou", "o"}, kUsageText, "", 0},
        Case{"SwitchNeverTakesNextArgument", {"--version", "false", "--bogus"}, kVersionLine, "", 0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Past the checks the banner comes first; what follows belongs to the
// deployment, which has nothing to reach here and fails.
TEST(CommandLineDeploy, VersionFalseDeploysAfterTheBanner) {
  TempDir empty;
  std::vector<std::string> args(std::begin(kFull), std::end(kFull));
  // The value has to be attached: as a separate word, "false" would end the scan with the version
  // switch on.
  args.insert(args.begin(), "--version=false");
  const ProcessOutcome outcome = runAgent(args, empty);
  EXPECT_EQ(outcome.out.substr(0, kBanner.size()), kBanner);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // reason for the failure is left open.
  EXPECT_EQ(outcome.err.rfind("[ERROR] Deployment failed: ", 0), 0u) << outcome.err;
  EXPECT_EQ(outcome.exit_code, 1);
}

// A "--" that ends the command line leaves nothing unread.
TEST(CommandLineDeploy, TrailingDoubleDashDeploys) {
  TempDir empty;
  std::vector<std::string> args(std::begin(kFull), std::end(kFull));
  args.emplace_back("--");
  const ProcessOutcome outcome = runAgent(args, empty);
  EXPECT_EQ(outcome.out.substr(0, kBanner.size()), kBanner);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
}

TEST(CommandLineDeploy, SecretsNeverShown) {
  TempDir empty;
  std::vector<std::string> args(std::begin(kFull), std::end(kFull));
  args.insert(args.end(), {"-token", "tok-SECRET-1", "--api-key-id", "id", "--api-key-secret", "sec-SECRET-2"});
  const ProcessOutcome outcome = runAgent(args, empty);
  // Both streams are searched, since a value could leak through progress output as well as through
  // an error message.
  for (const char* secret : {"tok-SECRET-1", "sec-SECRET-2"}) {
    EXPECT_EQ(outcome.out.find(secret), std::string::npos);
    EXPECT_EQ(outcome.err.find(secret), std::string::npos);
  }
}

}  // namespace
