#include "integration/test_gateway.h"

#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace testlib {
namespace {

std::string base64Decode(const std::string& text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string::npos) continue;  // padding
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace

size_t RecordedRequest::count(const std::string& name) const {
  size_t n = 0;
  for (const auto& [field, value] : headers) n += strcasecmp(field.c_str(), name.c_str()) == 0 ? 1 : 0;
  return n;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [field, value] : headers) {
    if (strcasecmp(field.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

std::string FixturePath(const std::string& name) { return std::string(VELDRA_TEST_DATA) + "/fixtures/" + name; }

TestGateway::TestGateway() {
  ProcessSpec spec;
  spec.argv = {FixturePath("make-test-pki"), dir_.path()};
  const ProcessOutcome pki = RunProcess(spec);
  if (pki.exit_code != 0) throw std::runtime_error("make-test-pki failed: " + pki.err);
  Script(nlohmann::json::object());
  server_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{VELDRA_PYTHON3, FixturePath("gateway.py"), "--cert", dir_.path() + "/server.crt",
                               "--key", dir_.path() + "/server.key", "--script", dir_.path() + "/script.json", "--log",
                               dir_.path() + "/requests.jsonl", "--port-file", dir_.path() + "/port"},
      dir_.path() + "/gateway.log");
  const std::string port = WaitForFile(dir_.path() + "/port");
  if (port.empty()) throw std::runtime_error("gateway did not start: " + ReadFileOrEmpty(dir_.path() + "/gateway.log"));
  port_ = std::stoi(port);
}

void TestGateway::Script(const nlohmann::json& answers) {
  dir_.Write("script.json", answers.dump());
  dir_.Write("requests.jsonl", "");
}

std::vector<RecordedRequest> TestGateway::Requests() const {
  std::vector<RecordedRequest> requests;
  std::istringstream lines(ReadFileOrEmpty(dir_.path() + "/requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line);
    RecordedRequest request{entry.at("method"), entry.at("path"), {}, base64Decode(entry.at("body"))};
    for (const auto& field : entry.at("headers")) request.headers.emplace_back(field.at(0), field.at(1));
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace testlib
