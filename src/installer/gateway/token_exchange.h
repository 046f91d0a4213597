#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "support/error.h"

namespace installer {

// How long the whole exchange may take, connection and redirects included.
inline constexpr std::chrono::seconds kTokenExchangeTimeout{30};
// How much of the body of a refusal (a status other than 200) its error shows,
// in characters as shown on one line.
inline constexpr size_t kMaxShownBodyCharacters = 4096;

// Exchanges an API key for the gateway's bearer token with one HTTPS POST to
// "https://<gateway>/api/savrelle/v1/api-keys/token". On success the token is
// not empty. Neither the secret nor the token appears in an error; the body
// of a refusal appears escaped for a terminal and cut (support::OneTerminalLine).
support::Result<std::string> FetchGatewayToken(const std::string& gateway, const std::string& client_id,
                                               const std::string& client_secret,
                                               std::chrono::milliseconds timeout = kTokenExchangeTimeout);

}  // namespace installer
