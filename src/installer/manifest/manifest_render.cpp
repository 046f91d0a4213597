#include "installer/manifest/manifest_render.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

namespace installer {
namespace {

// Stands in the pod template so that a new token changes the template and
// rolls the pods, although the token itself lives in a Secret.
constexpr std::string_view kTokenDigestPlaceholder = "TOKEN_SHA256_PLACEHOLDER";

// Every placeholder stands between the double quotes of a YAML scalar, so a
// value must be escaped to keep the document intact and the value exact.
std::string doubleQuotedContent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      std::array<char, 5> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
      out += escaped.data();
    } else {
      out += c;
    }
  }
  return out;
}

// Replaces every occurrence, left to right; an inserted value is never
// searched again, so a value may hold the placeholder's own text.
void replaceAll(std::string& text, std::string_view placeholder, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
    out.append(text, from, at - from);
    out += replacement;
    from = at + placeholder.size();
  }
  out.append(text, from);
  text = std::move(out);
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 over a memory buffer fails only when the library cannot allocate;
  // an empty digest then leaves the annotation empty rather than wrong.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace

std::string RenderManifest(std::string_view manifest_template, const ManifestValues& values) {
  std::string text(manifest_template);
  replaceAll(text, kTokenDigestPlaceholder, sha256Hex(values.token));
  // The order is part of the contract: a value may hold a later placeholder's
  // text, which the later replacement then fills.
  replaceAll(text, "GATEWAY_IP_PLACEHOLDER", doubleQuotedContent(values.gateway));
  replaceAll(text, "OU_PLACEHOLDER", doubleQuotedContent(values.ou));
  replaceAll(text, "CLUSTER_NAME_PLACEHOLDER", doubleQuotedContent(values.cluster_name));
  replaceAll(text, "GATEWAY_TOKEN_PLACEHOLDER", doubleQuotedContent(values.token));
  return text;
}

}  // namespace installer
