#pragma once

#include <string>

#include "support/error.h"

namespace installer {

// What the operator chose on the command line. One record per run, owned by
// the front end; everything else works on it through a reference.
struct Config {
  std::string GatewayIP;
  std::string OU;
  std::string ClusterName;
  std::string Kubeconfig;
  std::string GatewayToken;  // secret: never printed
  std::string APIKeyID;
  std::string APIKeySecret;  // secret: never printed

  // Exchanges the API key for a gateway token when an ID and no token were
  // given, and stores the token; prints its two progress lines.
  support::Status ResolveGatewayToken();
};

// The explicit kubeconfig path from the command line, empty when not given.
extern std::string KubeconfigPath;

}  // namespace installer
