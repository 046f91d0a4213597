// The exchange through a real forward proxy (tinyproxy) named by the
// environment, and around it when NO_PROXY says so.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "installer/gateway/token_exchange.h"
#include "integration/test_gateway.h"

namespace {

using nlohmann::json;
using testlib::BackgroundProcess;
using testlib::ReadFileOrEmpty;
using testlib::ScopedEnv;
using testlib::TestGateway;

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// tinyproxy on a free loopback port, letting CONNECT through to the gateway's port only.
class Tinyproxy {
 public:
  explicit Tinyproxy(const TestGateway& gateway) : port_(testlib::FreeLoopbackPort()) {
    log_ = gateway.dir() + "/tinyproxy.log";
    const std::string config = gateway.dir() + "/tinyproxy.conf";
    FILE* file = std::fopen(config.c_str(), "w");
    std::fprintf(file,
                 "Port %d\nListen 127.0.0.1\nTimeout 30\nLogFile \"%s\"\nLogLevel Connect\nMaxClients 10\n"
                 "Allow 127.0.0.1\nConnectPort %d\n",
                 port_, log_.c_str(), gateway.port());
    std::fclose(file);
    process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{VELDRA_TINYPROXY, "-d", "-c", config},
                                                   gateway.dir() + "/tinyproxy.out");
    for (int i = 0; i < 500 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!accepts(port_))
      throw std::runtime_error("tinyproxy did not start: " + ReadFileOrEmpty(gateway.dir() + "/tinyproxy.out"));
  }
  int port() const { return port_; }
  // What the proxy has logged so far.
  std::string log() const { return ReadFileOrEmpty(log_); }

 private:
  int port_;
  std::string log_;
  std::unique_ptr<BackgroundProcess> process_;
};

class TokenThroughProxy : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gateway_ = std::make_unique<TestGateway>();
    proxy_ = std::make_unique<Tinyproxy>(*gateway_);
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    gateway_.reset();
  }
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
      env_.Unset(name);
    }
    env_.Set("SSL_CERT_FILE", gateway_->ca_file());
    gateway_->Script({{"/api/savrelle/v1/api-keys/token", {{"status", 200}, {"body", R"({"token":"via"})"}}}});
  }
  std::string connectLine() const { return "CONNECT " + gateway_->address() + " HTTP/1.1"; }

  static inline std::unique_ptr<TestGateway> gateway_;
  static inline std::unique_ptr<Tinyproxy> proxy_;
  ScopedEnv env_;
};

struct ProxyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;  // "{proxy}" stands for the proxy's URL
  bool through_proxy;
};
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyEnvironment : public TokenThroughProxy, public testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyEnvironment, DecidesTheRoute) {
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_->port());
  for (const auto& [name, value] : GetParam().env) env_.Set(name, value == "{proxy}" ? proxy_url : value);
  const size_t log_before = proxy_->log().size();

  const support::Result<std::string> token = installer::FetchGatewayToken(gateway_->address(), "id", "secret");
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token.value(), "via");
  EXPECT_EQ(gateway_->Requests().size(), 1u);
  const std::string logged = proxy_->log().substr(log_before);
  EXPECT_EQ(logged.find(connectLine()) != std::string::npos, GetParam().through_proxy) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyEnvironment,
    testing::Values(
        ProxyCase{"UpperCase", {{"HTTPS_PROXY", "{proxy}"}}, true},
        ProxyCase{"LowerCase", {{"https_proxy", "{proxy}"}}, true},
        ProxyCase{"HttpProxyIsNotForHttps", {{"HTTP_PROXY", "http://127.0.0.1:1"}}, false},
        ProxyCase{"NoProxyBypasses", {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "example.com,127.0.0.1"}}, false},
        ProxyCase{"LowerCaseNoProxyBypasses", {{"https_proxy", "{proxy}"}, {"no_proxy", "127.0.0.1"}}, false},
        ProxyCase{"NoProxyForOtherHosts", {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "example.com"}}, true},
        // As Go (and so kubectl) reads them: never ALL_PROXY, and the
        // upper-case form before the lower-case one (a dead proxy would fail
        // the request where the wrong one is taken).
        ProxyCase{"AllProxyIsNotUsed", {{"ALL_PROXY", "http://127.0.0.1:1"}}, false},
        ProxyCase{"LowerCaseAllProxyIsNotUsed", {{"all_proxy", "{proxy}"}}, false},
        ProxyCase{"UpperCaseWins", {{"HTTPS_PROXY", "{proxy}"}, {"https_proxy", "http://127.0.0.1:1"}}, true},
        ProxyCase{"UpperCaseNoProxyWins",
                  {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "example.com"}, {"no_proxy", "127.0.0.1"}},
                  true},
        ProxyCase{"EmptyUpperCaseLeavesTheLowerCase", {{"HTTPS_PROXY", ""}, {"https_proxy", "{proxy}"}}, true}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

TEST_F(TokenThroughProxy, UnreachableProxyFailsTheRequest) {
  env_.Set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(testlib::FreeLoopbackPort()));
  const support::Result<std::string> token = installer::FetchGatewayToken(gateway_->address(), "id", "secret");
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().message().starts_with("token exchange request failed: Couldn't connect to server: "))
      << token.error().message();
  EXPECT_TRUE(gateway_->Requests().empty());
}

}  // namespace
