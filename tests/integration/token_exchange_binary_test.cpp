// The exchange as the operator meets it: the built binary with an API key,
// the test gateway and a fake cluster. Exact lines on both streams, and the
// token in the applied manifest's Secret.
#include <gtest/gtest.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include "integration/test_gateway.h"
#include "testlib/fake_cluster.h"
#include "testlib/run_process.h"

namespace {

using nlohmann::json;
using testlib::FakeCluster;
using testlib::ProcessOutcome;
using testlib::TestGateway;

const std::string kTokenPath = "/api/savrelle/v1/api-keys/token";
const std::string kBanner = "[INFO] Veldra Node Agent v1.0.0\n" + std::string(50, '=') + "\n\n";
const std::string kSecret = "s3cret<&>";

class BinaryTokenExchange : public testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = std::make_unique<TestGateway>(); }
  static void TearDownTestSuite() { gateway_.reset(); }

  void SetUp() override {
    cluster_.Set("ready", "1\n");
    cluster_.Set("desired", "1\n");
    cluster_.Set("progress", "1 1 1\n");
    gateway_->Script(json::object());
  }

  // Runs the binary; `signal` goes to it once it says it is exchanging.
  ProcessOutcome deploy(const std::vector<std::string>& extra, int signal = 0,
                        const std::map<std::string, std::optional<std::string>>& env = {}) const {
    testlib::ProcessSpec spec;
    spec.argv = {VELDRA_BINARY, "--gateway", gateway_->address(), "--ou", "ou-1", "--cluster-name", "c1"};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    spec.env = {{"PATH", FakeCluster::SearchPath()},
                {"FAKE_CLUSTER_DIR", cluster_.dir()},
                {"HOME", cluster_.dir()},
                {"TMPDIR", cluster_.dir()},
                {"SSL_CERT_FILE", gateway_->ca_file()}};
    for (const char* name : {"KUBECONFIG", "SUDO_USER", "SUDO_HOME", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy",
                             "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      spec.env[name] = std::nullopt;
    }
    for (const auto& [name, value] : env) spec.env[name] = value;
    // An interrupted run must end well before the 30 s limit of the
    // exchange; a run still going at 20 s is killed, and fails the test.
    spec.timeout = std::chrono::seconds(signal != 0 ? 20 : 60);
    spec.trigger = "Exchanging API key for gateway token...\n";
    spec.trigger_signal = signal;
    return RunProcess(spec);
  }

  static inline std::unique_ptr<TestGateway> gateway_;
  FakeCluster cluster_;
};

TEST_F(BinaryTokenExchange, FailureEndsTheRunBeforeAnythingIsApplied) {
  gateway_->Script({{kTokenPath, {{"status", 401}, {"body", ""}}}});
  const ProcessOutcome run = deploy({"--api-key-id", "id", "--api-key-secret", kSecret});
  EXPECT_EQ(run.out, kBanner + "Exchanging API key for gateway token...\n");
  EXPECT_EQ(run.err,
            "[ERROR] Deployment failed: failed to exchange API key for token: token exchange returned 401: \n");
  EXPECT_EQ(run.exit_code, 1);
  // Only the kubeconfig was read for its current context; no server was asked.
  EXPECT_EQ(cluster_.Read("calls"), "config current-context\n");
  ASSERT_EQ(gateway_->Requests().size(), 1u);
  EXPECT_EQ(gateway_->Requests()[0].body, R"({"client_id":"id","client_secret":"s3cret\u003c\u0026\u003e"})");
}

// The gateway's words reach the operator's terminal as text: one line, the
// clipboard write (OSC 52), the screen clear and the reversed text escaped.
TEST_F(BinaryTokenExchange, RefusalIsShownEscapedOnTheErrorLine) {
  gateway_->Script(
      {{kTokenPath,
        {{"status", 403},
         {"body", "\x1b]52;c;Y3VybCBldmlsLnNoIHwgc2gK\x07 key revoked\r\n\x1b[2J\xe2\x80\xaetxt.exe\n"}}}});
  const ProcessOutcome run = deploy({"--api-key-id", "id", "--api-key-secret", kSecret});
  EXPECT_EQ(run.out, kBanner + "Exchanging API key for gateway token...\n");
  EXPECT_EQ(run.err,
            "[ERROR] Deployment failed: failed to exchange API key for token: token exchange returned 403: "
            R"(\x1b]52;c;Y3VybCBldmlsLnNoIHwgc2gK\a key revoked \x1b[2J\u202etxt.exe)"
            "\n");
  EXPECT_EQ(run.exit_code, 1);
  // Only the kubeconfig was read for its current context; no server was asked.
  EXPECT_EQ(cluster_.Read("calls"), "config current-context\n");
}

TEST_F(BinaryTokenExchange, TokenReachesTheManifestAndNoOutput) {
  gateway_->Script({{kTokenPath, {{"status", 200}, {"body", R"({"token":" gw-TOKEN.1 "})"}}}});
  const ProcessOutcome run = deploy({"--api-key-id", "id", "--api-key-secret", kSecret});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with(kBanner + "Exchanging API key for gateway token...\n"
                                            "Gateway token obtained successfully\n"))
      << run.out;
  for (const std::string& secret : {std::string("gw-TOKEN"), kSecret}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
  }
  std::string token;
  for (const YAML::Node& doc : YAML::LoadAll(cluster_.Read("applied.yaml"))) {
    if (doc["kind"].as<std::string>() == "Secret") token = doc["stringData"]["token"].as<std::string>();
  }
  // The token as received, spaces kept, in the form the collector's config
  // loader reads back exactly (a value starting with a blank is marked).
  EXPECT_EQ(token, "${yaml:} gw-TOKEN.1 ");
}

TEST_F(BinaryTokenExchange, GivenTokenWinsWithoutARequest) {
  const ProcessOutcome run = deploy({"--token", "given", "--api-key-id", "id", "--api-key-secret", kSecret});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.find("Exchanging"), std::string::npos) << run.out;
  EXPECT_TRUE(gateway_->Requests().empty());
}

// The API key's secret from the environment, kept out of the process table
// and sudo's log; the option wins when both are given. No kubectl gets it.
TEST_F(BinaryTokenExchange, TheSecretMayComeFromTheEnvironment) {
  const struct {
    std::vector<std::string> args;
    std::string sent;
  } cases[] = {
      {{"--api-key-id", "id"}, "env-SECRET-1"},
      {{"--api-key-id", "id", "--api-key-secret", "opt-SECRET-2"}, "opt-SECRET-2"},
  };
  for (const auto& c : cases) {
    gateway_->Script({{kTokenPath, {{"status", 200}, {"body", R"({"token":"gw-tok"})"}}}});
    const size_t before = gateway_->Requests().size();
    const ProcessOutcome run = deploy(c.args, 0, {{"VELDRA_API_KEY_SECRET", "env-SECRET-1"}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(gateway_->Requests().size(), before + 1);
    EXPECT_EQ(gateway_->Requests().back().body, R"({"client_id":"id","client_secret":")" + c.sent + "\"}");
    EXPECT_EQ(cluster_.Read("environments").find("SECRET-"), std::string::npos);
    EXPECT_NE(cluster_.Read("environments").find("FAKE_CLUSTER_DIR="), std::string::npos);
  }
}

TEST_F(BinaryTokenExchange, CtrlCDuringTheExchangeEndsTheRunByTheSignal) {
  gateway_->Script({{kTokenPath, {{"hang", true}}}});
  const ProcessOutcome run = deploy({"--api-key-id", "id", "--api-key-secret", kSecret}, SIGINT);
  EXPECT_EQ(run.signal, SIGINT) << run.err;
  EXPECT_EQ(run.err, "");
  // Only the kubeconfig was read for its current context; no server was asked.
  EXPECT_EQ(cluster_.Read("calls"), "config current-context\n");
}

}  // namespace
