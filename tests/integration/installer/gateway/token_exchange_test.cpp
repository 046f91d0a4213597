// The token exchange against a real HTTPS gateway on loopback: the request
// bytes it receives, how each answer is taken, redirects, certificates, the
// body cap, time limits and interrupts.
#include "installer/gateway/token_exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "installer/config.h"
#include "installer/process/interrupt_guard.h"
#include "integration/test_gateway.h"
#include "support/unique_fd.h"
#include "support/version.h"

namespace {

using nlohmann::json;
using namespace std::string_literals;
using testlib::RecordedRequest;
using testlib::ScopedEnv;
using testlib::TestGateway;

const std::string kTokenPath = "/api/savrelle/v1/api-keys/token";

json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
json redirect(int status, const std::string& location, const std::string& field = "Location") {
  return {{"status", status}, {"headers", {{field, location}}}};
}

class TokenExchange : public testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = std::make_unique<TestGateway>(); }
  static void TearDownTestSuite() { gateway_.reset(); }

  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
      env_.Unset(name);
    }
    env_.Set("SSL_CERT_FILE", gateway_->ca_file());
    gateway_->Script(json::object());
  }

  static support::Result<std::string> fetch(std::chrono::milliseconds timeout = installer::kTokenExchangeTimeout) {
    return installer::FetchGatewayToken(gateway_->address(), "id", "secret", timeout);
  }
  static std::string errorOf(const support::Result<std::string>& result) {
    return result.ok() ? "no error, token " + result.value() : result.error().message();
  }

  void TearDown() override {
    // A recorded signal outlives its guard; a fresh guard starts clean, so
    // the next test does not see this one's interrupt.
    installer::InterruptGuard clear;
  }

  static inline std::unique_ptr<TestGateway> gateway_;
  ScopedEnv env_;
};

// ---- What each answer of the gateway comes to.

struct AnswerCase {
  const char* name;
  json answer;
  std::string token;    // expected on success
  std::string error{};  // expected otherwise
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class TokenAnswers : public TokenExchange, public testing::WithParamInterface<AnswerCase> {};

TEST_P(TokenAnswers, AreTakenAsTheProtocolSays) {
  gateway_->Script({{kTokenPath, GetParam().answer}});
  const support::Result<std::string> token = fetch();
  if (GetParam().error.empty()) {
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(token.value(), GetParam().token);
  } else {
    EXPECT_EQ(errorOf(token), GetParam().error);
  }
  EXPECT_EQ(gateway_->Requests().size(), 1u);
}

const std::string kEmpty = "token exchange returned empty token";
const std::string kParse = "failed to parse token response: ";

INSTANTIATE_TEST_SUITE_P(
    Table, TokenAnswers,
    testing::Values(
        AnswerCase{"TokenBesideOtherMembers",
                   answer(200, R"({"expires_in":3600,"token":"tok-1","scope":{"token":1},"list":[null]})"), "tok-1"},
        AnswerCase{"CapitalisedMember", answer(200, R"({"Token":"tok-2"})"), "tok-2"},
        AnswerCase{"KelvinSignMember", answer(200, "{\"to\u212Aen\":\"tok-3\"}"), "tok-3"},
        AnswerCase{"LastMatchWins", answer(200, R"({"token":"first","TOKEN":"last"})"), "last"},
        AnswerCase{"SpacesKept", answer(200, " {\"token\":\"  tok 4 \"}\r\n"), "  tok 4 "},
        AnswerCase{"ContentTypeIgnored",
                   {{"status", 200}, {"body", R"({"token":"tok-5"})"}, {"headers", {{"Content-Type", "text/html"}}}},
                   "tok-5"},
        AnswerCase{"EmptyObject", answer(200, "{}"), "", kEmpty},
        AnswerCase{"EmptyToken", answer(200, R"({"token":""})"), "", kEmpty},
        AnswerCase{"NullToken", answer(200, R"({"token":null})"), "", kEmpty},
        AnswerCase{"NullBody", answer(200, "null"), "", kEmpty},
        AnswerCase{"NumberToken", answer(200, R"({"token":12345})"), "",
                   kParse + "the token member holds a number, not a string or null"},
        AnswerCase{"EmptyBody", answer(200, ""), "",
                   kParse +
                       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                       "expected '[', '{', or a literal"},
        AnswerCase{"TrailingText", answer(200, R"({"token":"tok"} <br>)"), "",
                   kParse + "parse error at line 1, column 17: syntax error while parsing value - invalid literal; "
                            "expected end of input"},
        AnswerCase{"TopLevelArray", answer(200, R"([{"token":"tok"}])"), "",
                   kParse + "the body is an array, not an object or null"},
        AnswerCase{"Status201", answer(201, R"({"token":"tok"})"), "",
                   R"(token exchange returned 201: {"token":"tok"})"},
        AnswerCase{"Status401EmptyBody", answer(401, ""), "", "token exchange returned 401: "},
        AnswerCase{"Status204", answer(204, ""), "", "token exchange returned 204: "},
        // A redirect names its target; without one, the 3xx is the answer.
        AnswerCase{"RedirectWithoutLocation", answer(302, "moved, but not saying where"), "",
                   "token exchange returned 302: moved, but not saying where"},
        AnswerCase{"RedirectWithEmptyLocation",
                   {{"status", 307}, {"body", "nowhere"}, {"headers", {{"Location", " "}}}},
                   "",
                   "token exchange returned 307: nowhere"},
        // The body reaches the operator's terminal: on one line, with what a
        // terminal would act on escaped, and cut after 4096 characters.
        AnswerCase{"Status500BodyOnOneLine", answer(500, "<html>\n  oops \xc3\xa9\n</html>\n"), "",
                   "token exchange returned 500: <html> oops \xc3\xa9 </html>"},
        AnswerCase{"TerminalControlsEscaped",
                   answer(403,
                          "\x1b[2J\x1b[H\x1b]0;owned\x07\x1b]52;c;cm0gLXJmIH4K\x1b\\ denied \"id\" C:\\k "
                          "\xe2\x80\xaegnp.exe\x7f\x00\xc2\x9b"s),
                   "",
                   R"(token exchange returned 403: \x1b[2J\x1b[H\x1b]0;owned\a\x1b]52;c;cm0gLXJmIH4K\x1b\ denied )"
                   R"("id" C:\k \u202egnp.exe\x7f\x00\u009b)"},
        // A lone 0x9b is the 8-bit CSI of some terminals.
        AnswerCase{"BytesThatAreNotUtf8",
                   {{"status", 502}, {"body_base64", "mzJKIP8g7aCA"}},
                   "",
                   R"(token exchange returned 502: \x9b2J \xff \xed\xa0\x80)"},
        AnswerCase{"BodyOfTheLimitWhole",
                   {{"status", 500}, {"body_size", 4096}},
                   "",
                   "token exchange returned 500: " + std::string(4096, 'x')},
        AnswerCase{"BodyPastTheLimitCut",
                   {{"status", 500}, {"body_size", 4097}},
                   "",
                   "token exchange returned 500: " + std::string(4096, 'x') + "... (1 more byte)"},
        AnswerCase{"MebibyteBodyCut",
                   {{"status", 500}, {"body_size", 1 << 20}},
                   "",
                   "token exchange returned 500: " + std::string(4096, 'x') + "... (1044480 more bytes)"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// ---- The bytes the gateway receives.

struct RequestCase {
  const char* name;
  std::string id;
  std::string secret;
  std::string body;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class TokenRequests : public TokenExchange, public testing::WithParamInterface<RequestCase> {};

TEST_P(TokenRequests, CarryExactlyTheEncodedKeyWithADeclaredLength) {
  gateway_->Script({{kTokenPath, answer(200, R"({"token":"tok"})")}});
  const support::Result<std::string> token =
      installer::FetchGatewayToken(gateway_->address(), GetParam().id, GetParam().secret);
  ASSERT_TRUE(token.ok()) << token.error().message();
  const std::vector<RecordedRequest> requests = gateway_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kTokenPath);
  EXPECT_EQ(request.body, GetParam().body);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.count("Content-Type"), 1u);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(GetParam().body.size()));
  EXPECT_EQ(request.header("Host"), gateway_->address());
  EXPECT_EQ(request.header("User-Agent"), std::string("veldra-node-agent/") + support::kVersion);
  EXPECT_NE(request.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  EXPECT_EQ(request.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(request.count("Authorization"), 0u);
  EXPECT_EQ(request.count("Expect"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenRequests,
    testing::Values(
        RequestCase{"Plain", "my-id", "my-secret", R"({"client_id":"my-id","client_secret":"my-secret"})"},
        RequestCase{"EmptySecret", "id", "", R"({"client_id":"id","client_secret":""})"},
        RequestCase{"HtmlSpecials", "a<b>", "c&d", R"({"client_id":"a\u003cb\u003e","client_secret":"c\u0026d"})"},
        RequestCase{"Controls", std::string("q\"\\\x00\x1f", 5), "\b\f\n\r\t\x7f",
                    "{\"client_id\":\"q\\\"\\\\\\u0000\\u001f\",\"client_secret\":\"\\b\\f\\n\\r\\t\x7f\"}"},
        RequestCase{"Separators", "\u2028", "x\u2029\u00e9",
                    "{\"client_id\":\"\\u2028\",\"client_secret\":\"x\\u2029\u00e9\"}"},
        RequestCase{"InvalidUtf8",
                    "\xff"
                    "id",
                    "s\xe2\x82", R"({"client_id":"\ufffdid","client_secret":"s\ufffd\ufffd"})"},
        // Large enough that a client would ask for "100 Continue" by default.
        RequestCase{"LargeSecret", "id", std::string(2 << 20, 's'),
                    "{\"client_id\":\"id\",\"client_secret\":\"" + std::string(2 << 20, 's') + "\"}"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST_F(TokenExchange, AddressWithoutPortGoesToTheHttpsPort) {
  const support::Result<std::string> token = installer::FetchGatewayToken("127.0.0.1", "id", "secret");
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().message().starts_with("token exchange request failed: ")) << token.error().message();
  EXPECT_NE(token.error().message().find("port 443"), std::string::npos) << token.error().message();
}

// ---- Redirects.

struct RedirectCase {
  const char* name;
  int status;
  bool absolute;
  std::string method;  // of the request that follows
  bool body_kept;
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class TokenRedirects : public TokenExchange, public testing::WithParamInterface<RedirectCase> {};

TEST_P(TokenRedirects, AreFollowed) {
  const std::string target = GetParam().absolute ? "https://" + gateway_->address() + "/moved" : "/moved";
  gateway_->Script({{kTokenPath, redirect(GetParam().status, target)}, {"/moved", answer(200, R"({"token":"tok"})")}});
  const support::Result<std::string> token = fetch();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token.value(), "tok");
  const std::vector<RecordedRequest> requests = gateway_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/moved");
  EXPECT_EQ(requests[1].method, GetParam().method);
  EXPECT_EQ(requests[1].body, GetParam().body_kept ? requests[0].body : "");
  EXPECT_EQ(requests[1].count("Authorization"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, TokenRedirects,
                         testing::Values(RedirectCase{"TemporaryKeepsTheBody", 307, false, "POST", true},
                                         RedirectCase{"PermanentKeepsTheBody", 308, true, "POST", true},
                                         RedirectCase{"FoundTurnsIntoGet", 302, false, "GET", false},
                                         RedirectCase{"SeeOtherTurnsIntoGet", 303, true, "GET", false}),
                         [](const testing::TestParamInfo<RedirectCase>& info) { return info.param.name; });

// A chain of `redirects` hops from the token path to a 200.
json redirectChain(int redirects) {
  json script = {{kTokenPath, redirect(307, "/hop/1")}};
  for (int hop = 1; hop < redirects; ++hop) {
    script["/hop/" + std::to_string(hop)] = redirect(307, "/hop/" + std::to_string(hop + 1));
  }
  script["/hop/" + std::to_string(redirects)] = answer(200, R"({"token":"far"})");
  return script;
}

TEST_F(TokenExchange, TenRequestsInARowAreAllowed) {
  gateway_->Script(redirectChain(9));
  const support::Result<std::string> token = fetch();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token.value(), "far");
  EXPECT_EQ(gateway_->Requests().size(), 10u);
}

TEST_F(TokenExchange, RedirectAnsweringTheTenthRequestIsAnError) {
  gateway_->Script(redirectChain(10));
  EXPECT_EQ(errorOf(fetch()),
            "token exchange request failed: Number of redirects hit maximum amount: Maximum (9) redirects followed");
  const std::vector<RecordedRequest> requests = gateway_->Requests();
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests.back().path, "/hop/9");
}

// A redirect is known by its target header in any letter case (HTTP/2 has
// only lower case), so that the refused one is no answer of the gateway.
TEST_F(TokenExchange, RedirectToPlainHttpIsRefused) {
  for (const char* field : {"Location", "location"}) {
    gateway_->Script({{kTokenPath, redirect(307, "http://" + gateway_->address() + "/moved", field)}});
    EXPECT_EQ(errorOf(fetch()),
              "token exchange request failed: Unsupported protocol: Protocol \"http\" not supported or disabled in "
              "libcurl")
        << field;
    EXPECT_EQ(gateway_->Requests().size(), 1u) << field;
  }
}

// ---- Trust.

TEST_F(TokenExchange, CertificateFromAnotherCaIsRefused) {
  env_.Set("SSL_CERT_FILE", gateway_->other_ca_file());
  const std::string error = errorOf(fetch());
  EXPECT_TRUE(error.starts_with("token exchange request failed: SSL peer certificate or SSH remote key was not OK: "))
      << error;
  EXPECT_TRUE(gateway_->Requests().empty());
}

TEST_F(TokenExchange, SystemStoreAloneDoesNotTrustTheTestCa) {
  env_.Unset("SSL_CERT_FILE");
  const std::string error = errorOf(fetch());
  EXPECT_TRUE(error.starts_with("token exchange request failed: SSL peer certificate or SSH remote key was not OK: "))
      << error;
}

// An empty SSL_CERT_FILE counts as unset, as the other variables do.
TEST_F(TokenExchange, CertificateDirectoryFromEnvironmentIsTrusted) {
  gateway_->Script({{kTokenPath, answer(200, R"({"token":"tok"})")}});
  env_.Set("SSL_CERT_DIR", gateway_->dir() + "/certs");
  for (const bool empty : {false, true}) {
    if (empty) {
      env_.Set("SSL_CERT_FILE", "");
    } else {
      env_.Unset("SSL_CERT_FILE");
    }
    const support::Result<std::string> token = fetch();
    ASSERT_TRUE(token.ok()) << (empty ? "empty: " : "unset: ") << token.error().message();
    EXPECT_EQ(token.value(), "tok");
  }
}

TEST_F(TokenExchange, CertificateForAnotherNameIsRefused) {
  // The certificate names 127.0.0.1 only.
  const support::Result<std::string> token =
      installer::FetchGatewayToken("localhost:" + std::to_string(gateway_->port()), "id", "secret");
  const std::string error = errorOf(token);
  EXPECT_TRUE(error.starts_with("token exchange request failed: SSL peer certificate or SSH remote key was not OK: "))
      << error;
  EXPECT_TRUE(gateway_->Requests().empty());
}

// ---- The body cap and broken bodies: a status has arrived, so these are read failures, whatever the status.

TEST_F(TokenExchange, BodyOfExactlyOneMebibyteIsRead) {
  std::string body = R"({"token":"big","pad":")";
  body += std::string((1 << 20) - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), 1u << 20);
  gateway_->Script({{kTokenPath, answer(200, body)}});
  const support::Result<std::string> token = fetch();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token.value(), "big");
}

TEST_F(TokenExchange, BodyPastOneMebibyteFailsTheRead) {
  for (int status : {200, 500}) {
    gateway_->Script({{kTokenPath, {{"status", status}, {"body_size", (1 << 20) + 1}}}});
    EXPECT_EQ(errorOf(fetch()), "failed to read token response: response body is larger than 1048576 bytes") << status;
  }
}

TEST_F(TokenExchange, BodyCutShortFailsTheRead) {
  gateway_->Script({{kTokenPath, {{"status", 200}, {"body", R"({"token":"tok"})"}, {"declared_length", 100}}}});
  const std::string error = errorOf(fetch());
  EXPECT_TRUE(error.starts_with("failed to read token response: Transferred a partial file: ")) << error;
}

// ---- Time limits and interrupts.

TEST_F(TokenExchange, GatewayThatNeverAnswersHitsTheTimeLimit) {
  gateway_->Script({{kTokenPath, {{"hang", true}}}});
  const std::string error = errorOf(fetch(std::chrono::milliseconds(800)));
  EXPECT_TRUE(error.starts_with("token exchange request failed: Timeout was reached: ")) << error;
  EXPECT_EQ(gateway_->Requests().size(), 1u);
}

// The exchange's two limits: 10 s to connect, against a port that takes the
// connection but never answers the TLS handshake, and more than that in all,
// against a gateway that answers after 12 s. Both run at once, so that the
// test waits only once.
TEST_F(TokenExchange, GivesUpAfter10sWithoutAConnectionButWaitsLongerForAnAnswer) {
  const support::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  gateway_->Script({{kTokenPath, {{"delay", 12}, {"body", R"({"token":"late"})"}}}});

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto slow_answer = std::async(std::launch::async, [] {
    const support::Result<std::string> token = fetch();
    return std::pair{errorOf(token), Clock::now()};
  });
  const std::string unanswered =
      errorOf(installer::FetchGatewayToken("127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "id", "secret"));
  const auto unanswered_took = Clock::now() - start;
  const auto [late, late_at] = slow_answer.get();

  EXPECT_TRUE(unanswered.starts_with("token exchange request failed: Timeout was reached: ")) << unanswered;
  EXPECT_GE(unanswered_took, std::chrono::milliseconds(9900));
  EXPECT_LT(unanswered_took, std::chrono::seconds(20));
  EXPECT_EQ(late, "no error, token late");
  EXPECT_GE(late_at - start, std::chrono::seconds(12));
}

// Runs one exchange with a limit of `limit` in a child whose InterruptGuard
// counts SIGCONT, as the installer's does; `meanwhile` gets the child's pid.
// Returns the child's error text ("no error, token ...") and how long it took.
std::pair<std::string, std::chrono::steady_clock::duration> exchangeInAChild(
    const std::string& address, std::chrono::milliseconds limit, const std::function<void(pid_t)>& meanwhile) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {"no pipe", {}};
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    installer::InterruptGuard guard;
    const support::Result<std::string> token = installer::FetchGatewayToken(address, "id", "secret", limit);
    const std::string text = token.ok() ? "no error, token " + token.value() : token.error().message();
    _exit(write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(ends[1]);
  meanwhile(child);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(ends[0]);
  waitpid(child, nullptr, 0);
  return {text, std::chrono::steady_clock::now() - start};
}

// The limit leaves out time in which the installer was stopped (Ctrl-Z for
// longer than the limit, then fg), as the kubectl waits do; a SIGCONT every
// fifth of a second, which proves no stop, leaves the limit as it is.
TEST_F(TokenExchange, TheLimitLeavesOutTimeStoppedOnly) {
  using namespace std::chrono_literals;
  gateway_->Script({{kTokenPath, {{"delay", 3}, {"body", R"({"token":"late"})"}}}});
  const auto [after_stop, stopped_took] = exchangeInAChild(gateway_->address(), 2500ms, [](pid_t pid) {
    std::this_thread::sleep_for(300ms);
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(4s);
    kill(pid, SIGCONT);
  });
  EXPECT_EQ(after_stop, "no error, token late");
  EXPECT_GE(stopped_took, 4s);

  gateway_->Script({{kTokenPath, {{"hang", true}}}});
  const auto [continued, continued_took] = exchangeInAChild(gateway_->address(), 2000ms, [](pid_t pid) {
    // Until the child has ended; not yet reaped, its pid is still its own.
    for (int round = 0; round < 150; ++round) {
      siginfo_t ended = {};
      if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) break;
      kill(pid, SIGCONT);
      std::this_thread::sleep_for(200ms);
    }
  });
  EXPECT_TRUE(continued.starts_with("token exchange request failed: Timeout was reached: ")) << continued;
  EXPECT_LT(continued_took, 5s);
}

TEST_F(TokenExchange, BodyThatStallsHitsTheTimeLimitAsAReadFailure) {
  gateway_->Script({{kTokenPath, {{"body", R"({"tok)"}, {"declared_length", 100}, {"stall", true}}}});
  const std::string error = errorOf(fetch(std::chrono::milliseconds(800)));
  EXPECT_TRUE(error.starts_with("failed to read token response: Timeout was reached: ")) << error;
}

struct InterruptCase {
  const char* name;
  json answer;
  int signal;
  std::string error_prefix;
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class TokenInterrupts : public TokenExchange, public testing::WithParamInterface<InterruptCase> {};

TEST_P(TokenInterrupts, EndTheWait) {
  gateway_->Script({{kTokenPath, GetParam().answer}});
  installer::InterruptGuard guard;
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(getpid(), GetParam().signal);
  });
  // A limit far beyond the test's patience: only the interrupt can end this.
  const std::string error = errorOf(fetch(std::chrono::minutes(10)));
  interrupter.join();
  EXPECT_EQ(installer::PendingInterrupt(), GetParam().signal);
  EXPECT_TRUE(error.starts_with(GetParam().error_prefix + "Operation was aborted by an application callback")) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenInterrupts,
    testing::Values(InterruptCase{"BeforeTheAnswer", {{"hang", true}}, SIGINT, "token exchange request failed: "},
                    InterruptCase{"WhileTheBodyIsRead",
                                  {{"body", "{"}, {"declared_length", 100}, {"stall", true}},
                                  SIGTERM,
                                  "failed to read token response: "}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// ---- ResolveGatewayToken: when an exchange is due, and what it prints and stores.

struct NoExchangeCase {
  const char* name;
  std::string id, secret, token;
};
void PrintTo(const NoExchangeCase& c, std::ostream* os) { *os << c.name; }

class NoExchange : public TokenExchange, public testing::WithParamInterface<NoExchangeCase> {};

TEST_P(NoExchange, LeavesEverythingAsItWas) {
  installer::Config config;
  config.GatewayIP = gateway_->address();
  config.APIKeyID = GetParam().id;
  config.APIKeySecret = GetParam().secret;
  config.GatewayToken = GetParam().token;
  testing::internal::CaptureStdout();
  const support::Status status = config.ResolveGatewayToken();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(status) << status->message();
  EXPECT_EQ(config.GatewayToken, GetParam().token);
  EXPECT_TRUE(gateway_->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NoExchange,
                         testing::Values(NoExchangeCase{"NoKeyNoToken", "", "", ""},
                                         NoExchangeCase{"SecretWithoutId", "", "secret", ""},
                                         NoExchangeCase{"GivenTokenAlone", "", "", "given"},
                                         NoExchangeCase{"GivenTokenWinsOverKey", "id", "secret", " given "}),
                         [](const testing::TestParamInfo<NoExchangeCase>& info) { return info.param.name; });

TEST_F(TokenExchange, ResolveStoresTheTokenAndSaysSo) {
  gateway_->Script({{kTokenPath, answer(200, R"({"token":" tok "})")}});
  installer::Config config;
  config.GatewayIP = gateway_->address();
  config.APIKeyID = "id";
  testing::internal::CaptureStdout();
  const support::Status status = config.ResolveGatewayToken();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Exchanging API key for gateway token...\nGateway token obtained successfully\n");
  EXPECT_FALSE(status) << status->message();
  EXPECT_EQ(config.GatewayToken, " tok ");
  const std::vector<RecordedRequest> requests = gateway_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"client_id":"id","client_secret":""})");
}

// A token that no container can carry is refused, whether the gateway sent
// it (its JSON can carry a NUL) or the operator gave it; nothing is stored.
TEST_F(TokenExchange, ResolveRefusesATokenNoContainerCanCarry) {
  const std::string unusable[] = {"nul\\u0000-tok", "lin\\r\\nX-Injected: 1", "esc\\u001b]52;c;x\\u0007"};
  for (const std::string& json_token : unusable) {
    SCOPED_TRACE(json_token);
    gateway_->Script({{kTokenPath, answer(200, "{\"token\":\"" + json_token + "\"}")}});
    installer::Config config;
    config.GatewayIP = gateway_->address();
    config.APIKeyID = "id";
    testing::internal::CaptureStdout();
    const support::Status status = config.ResolveGatewayToken();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exchanging API key for gateway token...\n");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->message().starts_with(
        "failed to exchange API key for token: gateway token holds a control character (at byte 4)"))
        << status->message();
    EXPECT_EQ(config.GatewayToken, "");
  }
  installer::Config given;
  given.GatewayIP = gateway_->address();
  given.APIKeyID = "id";
  given.GatewayToken = "given\n";
  const size_t requests_before = gateway_->Requests().size();
  const support::Status status = given.ResolveGatewayToken();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->message().starts_with("gateway token holds a control character (at byte 6)"))
      << status->message();
  EXPECT_EQ(gateway_->Requests().size(), requests_before);
}

TEST_F(TokenExchange, ResolveFailureIsWrappedAndStoresNothing) {
  gateway_->Script({{kTokenPath, answer(403, "denied")}});
  installer::Config config;
  config.GatewayIP = gateway_->address();
  config.APIKeyID = "id";
  config.APIKeySecret = "hunter2";
  testing::internal::CaptureStdout();
  const support::Status status = config.ResolveGatewayToken();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exchanging API key for gateway token...\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->message(), "failed to exchange API key for token: token exchange returned 403: denied");
  ASSERT_NE(status->cause(), nullptr);
  EXPECT_EQ(status->cause()->message(), "token exchange returned 403: denied");
  EXPECT_EQ(config.GatewayToken, "");
}

}  // namespace
