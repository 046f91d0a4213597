#include <cstdio>

#include "installer/config.h"
#include "installer/gateway/token_characters.h"
#include "installer/gateway/token_exchange.h"
#include "installer/process/stdout_health.h"

namespace installer {

support::Status Config::ResolveGatewayToken() {
  // A token given by the operator always wins over an API key. Whichever it
  // is, one the agent could not use stops the run before anything is applied.
  if (APIKeyID.empty() || !GatewayToken.empty()) return CheckTokenCharacters(GatewayToken);
  std::printf("Exchanging API key for gateway token...\n");
  // Shown before the wait, even when standard output is a pipe.
  FlushStandardOutput();
  support::Result<std::string> token = FetchGatewayToken(GatewayIP, APIKeyID, APIKeySecret);
  if (!token) return support::Error::Wrap("failed to exchange API key for token", token.error());
  if (support::Status unusable = CheckTokenCharacters(token.value())) {
    return support::Error::Wrap("failed to exchange API key for token", *unusable);
  }
  GatewayToken = std::move(token).value();
  std::printf("Gateway token obtained successfully\n");
  return std::nullopt;
}

}  // namespace installer
