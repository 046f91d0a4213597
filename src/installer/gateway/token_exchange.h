#pragma once

#include <chrono>
#include <string>

#include "support/error.h"

namespace installer {

// How long the whole exchange may take, connection and redirects included.
inline constexpr std::chrono::seconds kTokenExchangeTimeout{30};

// Exchanges an API key for the gateway's bearer token with one HTTPS POST to
// "https://<gateway>/api/savrelle/v1/api-keys/token". On success the token is
// not empty. Neither the secret nor the token appears in an error.
support::Result<std::string> FetchGatewayToken(const std::string& gateway, const std::string& client_id,
                                               const std::string& client_secret,
                                               std::chrono::milliseconds timeout = kTokenExchangeTimeout);

}  // namespace installer
