#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/error.h"

namespace installer {

// The bounds of one exchange with a server.
struct HttpsLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  size_t max_body_bytes = 1 << 20;
  // Requests in a row that redirects may take; a redirect in answer to the
  // last of them is an error.
  long max_requests = 10;
};

// What came back from a request. `status` is that of the final response and
// 0 until its header has arrived; `error`, when set, says why the exchange
// did not complete: before the status when `status` is 0, while the body was
// read otherwise.
struct HttpsResponse {
  long status = 0;
  std::string body;
  support::Status error;
};

// Sends one POST of `body` with its length declared and the extra `headers`
// ("Name: value"), following redirects to https URLs only, with certificate
// and host name always verified (SSL_CERT_FILE and SSL_CERT_DIR name other
// trust anchors when set), through the proxy that HTTPS_PROXY (else
// https_proxy) names unless NO_PROXY (else no_proxy) names the host; never
// ALL_PROXY. Ends early
// with an error when a signal has been recorded (see process/interrupt_guard.h).
HttpsResponse HttpsPost(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                        const HttpsLimits& limits);

}  // namespace installer
