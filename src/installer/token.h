#pragma once

#include <string>

#include "support/error.h"

namespace installer {

// Exchanges an API key for the gateway's bearer token with one HTTPS POST to
// "https://<gateway>/api/savrelle/v1/api-keys/token". On success the token is
// not empty.
support::Result<std::string> FetchGatewayToken(const std::string& gateway, const std::string& client_id,
                                               const std::string& client_secret);

}  // namespace installer
