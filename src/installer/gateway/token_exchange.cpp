#include "installer/gateway/token_exchange.h"

#include "installer/gateway/https_client.h"
#include "installer/gateway/token_request.h"
#include "installer/gateway/token_response.h"
#include "support/terminal_text.h"

namespace installer {
namespace {

constexpr const char* kTokenPath = "/api/savrelle/v1/api-keys/token";

// The error's text reaches the operator's terminal: a gateway's page of
// errors is shown on one line, with nothing a terminal would act on (a screen
// clear, a title, OSC 52 writing the clipboard, U+202E) and no more than a
// few KiB of a body that may be a mebibyte.
std::string refusal(long status, const std::string& body) {
  const support::TerminalLine shown = support::OneTerminalLine(body, kMaxShownBodyCharacters);
  std::string text = "token exchange returned " + std::to_string(status) + ": " + shown.text;
  if (shown.bytes_left_out > 0) {
    text += " (" + std::to_string(shown.bytes_left_out) + (shown.bytes_left_out == 1 ? " more byte)" : " more bytes)");
  }
  return text;
}

}  // namespace

support::Result<std::string> FetchGatewayToken(const std::string& gateway, const std::string& client_id,
                                               const std::string& client_secret, std::chrono::milliseconds timeout) {
  HttpsLimits limits;
  limits.total_timeout = timeout;
  const HttpsResponse response = HttpsPost("https://" + gateway + kTokenPath, {"Content-Type: application/json"},
                                           EncodeTokenRequest(client_id, client_secret), limits);
  if (response.error && response.status == 0) {
    return support::Error::Wrap("token exchange request failed", *response.error);
  }
  if (response.error) return support::Error::Wrap("failed to read token response", *response.error);
  if (response.status != 200) {
    return support::Error(refusal(response.status, response.body));
  }
  support::Result<std::string> token = DecodeTokenResponse(response.body);
  if (!token) return support::Error::Wrap("failed to parse token response", token.error());
  if (token.value().empty()) return support::Error("token exchange returned empty token");
  return token;
}

}  // namespace installer
