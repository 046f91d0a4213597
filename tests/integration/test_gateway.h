#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testlib/background_process.h"
#include "testlib/files.h"
#include "testlib/recording_kubectl.h"
#include "testlib/run_process.h"
#include "testlib/scoped_env.h"

namespace testlib {

// One request as the gateway read it off the wire.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // How many header fields are named `name` (any letter case).
  size_t count(const std::string& name) const;
  // The value of the first field named `name`, if any.
  std::optional<std::string> header(const std::string& name) const;
};

// tests/fixtures/gateway.py on a free loopback port with a certificate from a
// throwaway CA (made with tests/fixtures/make-test-pki), stopped when dropped.
class TestGateway {
 public:
  TestGateway();

  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The CA that signed the gateway's certificate, and one that did not.
  std::string ca_file() const { return dir_.path() + "/ca.crt"; }
  std::string other_ca_file() const { return dir_.path() + "/other-ca.crt"; }
  const std::string& dir() const { return dir_.path(); }

  // Sets the answers (see gateway.py) and forgets the requests seen so far.
  void Script(const nlohmann::json& answers);
  // The requests read since the last Script().
  std::vector<RecordedRequest> Requests() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> server_;
};

// The path of a fixture under tests/fixtures.
std::string FixturePath(const std::string& name);

}  // namespace testlib
