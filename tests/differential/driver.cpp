// Reads the differential cases on standard input and prints, for each, what
// our code makes of it, in the record form that the Go program prints too
// (see run.py).
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag_set.h"
#include "installer/gateway/token_request.h"
#include "installer/gateway/token_response.h"
#include "installer/manifest/k8s_host_manifest.h"
#include "installer/manifest/manifest_render.h"
#include "support/go_quote.h"
#include "support/unicode_printable.h"
#include "support/unicode_space.h"

namespace {

std::string hexOf(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

std::string unhex(std::string_view text) {
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
  return out;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

// The installer's option table: seven text options and one switch.
std::vector<std::string> parseFlags(const std::vector<std::string>& args) {
  static constexpr const char* kTextOptions[] = {"gateway", "ou",         "cluster-name",  "kubeconfig",
                                                 "token",   "api-key-id", "api-key-secret"};
  std::vector<std::string> values(std::size(kTextOptions));
  bool version = false;
  cli::FlagSet flags("veldra-node-agent");
  for (size_t i = 0; i < values.size(); ++i) flags.AddText(kTextOptions[i], "", &values[i]);
  flags.AddSwitch("version", "", &version);
  const cli::ParseOutcome outcome = flags.Parse(args);

  using Kind = cli::ParseOutcome::Kind;
  const char* kind = outcome.kind == Kind::kParsed ? "parsed" : outcome.kind == Kind::kHelpWanted ? "help" : "failed";
  std::vector<std::string> record = {"flag", kind, hexOf(outcome.failure)};
  for (const std::string& value : values) record.push_back(hexOf(value));
  record.push_back(version ? "true" : "false");
  std::string rest = "-";
  if (outcome.kind == Kind::kParsed) {
    rest = std::to_string(outcome.rest.size()) + ":";
    for (size_t i = 0; i < outcome.rest.size(); ++i) rest += (i == 0 ? "" : ",") + hexOf(outcome.rest[i]);
  }
  record.push_back(rest);
  return record;
}

// Our decoder's failures by the forms of their messages: syntax errors name
// a place in the body, type errors the value that does not fit.
std::string failureClass(const std::string& message) {
  if (message.starts_with("parse error at ")) return "syntax";
  if (message.starts_with("the body is ") || message.starts_with("the token member holds ")) return "type";
  return "unknown";
}

std::vector<std::string> decode(const std::string& body) {
  const support::Result<std::string> token = installer::DecodeTokenResponse(body);
  if (token.ok()) return {"decode", "ok", hexOf(token.value())};
  const std::string& message = token.error().message();
  return {"decode", "error", failureClass(message), hexOf(message)};
}

// The manifest rendered with gateway, OU, cluster name and token, for
// manifest_yaml.py to read back with kubectl's own YAML reader.
std::vector<std::string> render(const std::vector<std::string>& args) {
  const support::Result<std::string> manifest =
      installer::RenderManifest(installer::K8sHostManifest, {args.at(0), args.at(1), args.at(2), args.at(3)});
  if (!manifest) return {"render", "error", hexOf(manifest.error().message())};
  return {"render", hexOf(manifest.value())};
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> args = split(line);
    const std::string piece = args.front();
    args.erase(args.begin());
    for (std::string& arg : args) arg = unhex(arg);

    std::vector<std::string> record;
    if (piece == "unicode") {
      record = {"unicode", std::string(support::UnicodeVersion())};
    } else if (piece == "flag") {
      record = parseFlags(args);
    } else if (piece == "decode") {
      record = decode(args.at(0));
    } else if (piece == "encode") {
      record = {"encode", hexOf(installer::EncodeTokenRequest(args.at(0), args.at(1)))};
    } else if (piece == "quote") {
      record = {"quote", hexOf(support::GoQuote(args.at(0)))};
    } else if (piece == "trim") {
      record = {"trim", hexOf(support::TrimSpace(args.at(0)))};
    } else if (piece == "render") {
      record = render(args);
    } else {
      std::cerr << "unknown piece " << piece << "\n";
      return 2;
    }
    for (size_t i = 0; i < record.size(); ++i) {
      out += record[i];
      out += i + 1 < record.size() ? '\t' : '\n';
    }
    if (out.size() > (1 << 20)) {
      std::cout << out;
      out.clear();
    }
  }
  std::cout << out << std::flush;
  return std::cout ? 0 : 1;
}
