#include "installer/gateway/https_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "installer/process/interrupt_guard.h"
#include "installer/process/running_clock.h"
#include "support/unicode_space.h"
#include "support/version.h"

namespace installer {
namespace {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if ((text[i] | 0x20) != (prefix[i] | 0x20)) return false;
  }
  return true;
}

// libcurl's connection limit cannot be switched off (0 means its default of
// 300 s); a day is as good as none.
constexpr long kNoLibcurlLimit = 24L * 3600 * 1000;
// libcurl calls the progress callback at least once a second.
constexpr std::chrono::milliseconds kProgressInterval{1000};

// What the callbacks learn while one transfer runs.
struct Transfer {
  CURL* handle = nullptr;
  HttpsLimits limits;
  // The limits count running time only, as the kubectl waits do; libcurl's
  // own count the wall clock, which a Ctrl-Z of a minute would exhaust.
  RunningClock clock{kProgressInterval};
  std::chrono::steady_clock::duration connect_from{0};  // running time the current connection began
  bool connected = false;
  std::string timed_out;  // why a limit ended the transfer, as libcurl would say it
  size_t max_body_bytes = 0;
  std::string body;
  bool body_too_large = false;
  long status = 0;        // of the header being read
  bool location = false;  // that header names a redirect target
  long final_status = 0;  // of the last header that ended a response we keep
};

// Tells the final response from interim ones and from redirects, which
// libcurl follows for every 3xx with a target. An error after a final
// header is a failed read of the body; before it, no response arrived.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    transfer.status = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
    transfer.location = false;
  } else if (startsWithNoCase(line, "location:")) {
    transfer.location = !support::TrimSpace(line.substr(9)).empty();
  } else if (support::TrimSpace(line).empty()) {
    const bool interim = transfer.status < 200;
    const bool redirect = transfer.status >= 300 && transfer.status < 400 && transfer.location;
    if (!interim && !redirect) transfer.final_status = transfer.status;
  }
  return size * count;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.body.size() + length > transfer.max_body_bytes) {
    transfer.body_too_large = true;
    return 0;  // anything short of `length` makes libcurl fail the transfer
  }
  transfer.body.append(data, length);
  return length;
}

std::string milliseconds(std::chrono::steady_clock::duration running) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(running).count());
}

// Called by libcurl at least once a second, and sooner when a signal cuts its
// wait short, so an interrupt ends the exchange promptly; enforces the limits.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  if (PendingInterrupt() != 0) return 1;
  Transfer& transfer = *static_cast<Transfer*>(user);
  const auto running = transfer.clock.Look();
  // Connected once TLS is up, or once the request went out on a connection
  // a redirect reused.
  curl_off_t tls_done = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_APPCONNECT_TIME_T, &tls_done);
  const bool connected = tls_done > 0 || uploaded > 0;
  if (connected != transfer.connected && !connected) transfer.connect_from = running;
  transfer.connected = connected;
  if (!connected && running - transfer.connect_from >= transfer.limits.connect_timeout) {
    transfer.timed_out =
        "Connection timed out after " + milliseconds(running - transfer.connect_from) + " milliseconds";
    return 1;
  }
  if (running >= transfer.limits.total_timeout) {
    transfer.timed_out = "Operation timed out after " + milliseconds(running) + " milliseconds with " +
                         std::to_string(downloaded) + " bytes received";
    return 1;
  }
  return 0;
}

support::Error curlError(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  const std::string_view extra = support::TrimSpace(detail);
  if (!extra.empty() && extra != text) text += ": " + std::string(extra);
  return support::Error(text);
}

// Sets options in turn and keeps the first failure.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}
  template <typename Value>
  Options& set(CURLoption option, Value value) {
    const CURLcode result = curl_easy_setopt(handle_, option, value);
    if (result != CURLE_OK && failure_ == CURLE_OK) failure_ = result;
    return *this;
  }
  // Points libcurl at the trust anchors named by `variable`, as OpenSSL-based
  // tools do, when it is set and not empty.
  Options& setFromEnvironment(CURLoption option, CURLoption proxy_option, const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return *this;
    return set(option, value).set(proxy_option, value);
  }
  CURLcode failure() const { return failure_; }

 private:
  CURL* handle_;
  CURLcode failure_ = CURLE_OK;
};

// The first of the two variables that is set and not empty, as Go's
// net/http reads HTTPS_PROXY and NO_PROXY: the upper-case form first.
const char* environmentAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

void initializeCurlOnce() {
  // libcurl's global state is set up once per process and never torn down:
  // the process ends soon after the one exchange.
  [[maybe_unused]] static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace

HttpsResponse HttpsPost(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                        const HttpsLimits& limits) {
  initializeCurlOnce();
  HttpsResponse response;
  const EasyHandle handle(curl_easy_init());
  if (!handle) {
    response.error = support::Error("cannot set up the HTTP client");
    return response;
  }
  HeaderList header_list;
  // libcurl would ask large bodies to wait for "100 Continue"; an empty
  // value removes the header.
  for (const std::string& header : headers) header_list.reset(curl_slist_append(header_list.release(), header.c_str()));
  header_list.reset(curl_slist_append(header_list.release(), "Expect:"));
  if (!header_list) {
    response.error = support::Error("cannot set up the HTTP client");
    return response;
  }

  Transfer transfer;
  transfer.handle = handle.get();
  transfer.limits = limits;
  transfer.max_body_bytes = limits.max_body_bytes;
  char detail[CURL_ERROR_SIZE] = {};
  const std::string user_agent = std::string("veldra-node-agent/") + support::kVersion;
  Options options(handle.get());
  options.set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_ERRORBUFFER, detail)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "https")
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, limits.max_requests - 1)
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .setFromEnvironment(CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO, "SSL_CERT_FILE")
      .setFromEnvironment(CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH, "SSL_CERT_DIR")
      // Named rather than left to libcurl, which would also take ALL_PROXY and
      // read the lower-case forms first: the proxy is HTTPS_PROXY, bypassed
      // for the hosts NO_PROXY names, as for kubectl, which is written in Go.
      // An empty proxy means none.
      .set(CURLOPT_PROXY, environmentAny("HTTPS_PROXY", "https_proxy"))
      .set(CURLOPT_NOPROXY, environmentAny("NO_PROXY", "no_proxy"))
      // The limits are onProgress's; libcurl's own would count time stopped.
      .set(CURLOPT_CONNECTTIMEOUT_MS, kNoLibcurlLimit)
      .set(CURLOPT_TIMEOUT_MS, 0L)
      .set(CURLOPT_USERAGENT, user_agent.c_str())
      .set(CURLOPT_ACCEPT_ENCODING, "")
      .set(CURLOPT_HTTPHEADER, header_list.get())
      .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))
      .set(CURLOPT_POSTFIELDS, body.data())
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_HEADERFUNCTION, onHeaderLine)
      .set(CURLOPT_HEADERDATA, &transfer)
      .set(CURLOPT_WRITEFUNCTION, onBodyData)
      .set(CURLOPT_WRITEDATA, &transfer)
      .set(CURLOPT_XFERINFOFUNCTION, onProgress)
      .set(CURLOPT_XFERINFODATA, &transfer)
      .set(CURLOPT_NOPROGRESS, 0L);
  if (options.failure() != CURLE_OK) {
    response.error = curlError(options.failure(), "");
    return response;
  }

  const CURLcode result = curl_easy_perform(handle.get());
  response.status = transfer.final_status;
  response.body = std::move(transfer.body);
  if (transfer.body_too_large) {
    response.error = support::Error("response body is larger than " + std::to_string(limits.max_body_bytes) + " bytes");
  } else if (result == CURLE_ABORTED_BY_CALLBACK && !transfer.timed_out.empty()) {
    response.error = curlError(CURLE_OPERATION_TIMEDOUT, transfer.timed_out.c_str());
  } else if (result != CURLE_OK) {
    response.error = curlError(result, detail);
  }
  return response;
}

}  // namespace installer
