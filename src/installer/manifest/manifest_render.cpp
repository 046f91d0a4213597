#include "installer/manifest/manifest_render.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "installer/manifest/collector_env_value.h"
#include "support/utf8.h"

namespace installer {
namespace {

// Stands in the pod template so that a new token changes the template and
// rolls the pods, although the token itself lives in a Secret.
constexpr std::string_view kTokenDigestPlaceholder = "TOKEN_SHA256_PLACEHOLDER";

// Writes `code` as YAML's \x escape, which any code point below U+0100 may use.
void appendHexEscape(std::string& out, unsigned code) {
  std::array<char, 5> escaped{};
  std::snprintf(escaped.data(), escaped.size(), "\\x%02x", code);
  out += escaped.data();
}

// Appends one valid UTF-8 sequence as it must stand between double quotes.
// Escaped are what would end or change the scalar (quote, backslash), what a
// YAML stream may not hold at all (C0 and C1 controls, DEL, U+FFFE, U+FFFF),
// what kubectl's YAML parser reads as a line break and so folds to a space
// (NEL, U+2028, U+2029), and the byte order mark, which YAML lets quoted text
// hold only for JSON's sake and asks to be escaped. Everything else stands as
// it is, so ordinary text stays readable in the applied manifest.
void appendSequence(std::string& out, std::string_view sequence) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(sequence[k]); };
  if (sequence.size() == 1) {
    const unsigned char c = byte(0);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += sequence;
    } else if (c < 0x20 || c == 0x7f) {
      appendHexEscape(out, c);
    } else {
      out += sequence;
    }
    return;
  }
  // U+0080..U+009F: the second byte is the code point.
  if (sequence.size() == 2 && byte(0) == 0xC2 && byte(1) < 0xA0) {
    if (byte(1) == 0x85) {
      out += "\\N";
    } else {
      appendHexEscape(out, byte(1));
    }
    return;
  }
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"\xE2\x80\xA8", "\\L"},      // U+2028 LINE SEPARATOR
      {"\xE2\x80\xA9", "\\P"},      // U+2029 PARAGRAPH SEPARATOR
      {"\xEF\xBB\xBF", "\\ufeff"},  // U+FEFF BYTE ORDER MARK
      {"\xEF\xBF\xBE", "\\ufffe"},  // U+FFFE, a non-character
      {"\xEF\xBF\xBF", "\\uffff"},  // U+FFFF, a non-character
  };
  for (const auto& [raw, escape] : kNamed) {
    if (sequence == raw) {
      out += escape;
      return;
    }
  }
  out += sequence;
}

// Every placeholder stands between the double quotes of a YAML scalar, so a
// value must be escaped to keep the document intact and the value exact.
// `value` is valid UTF-8: RenderManifest has checked it. A stray byte would
// still advance the scan by one, so no input can stall it.
std::string doubleQuotedContent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t length = std::max<std::size_t>(1, support::Utf8SequenceLength(value, i));
    appendSequence(out, value.substr(i, length));
    i += length;
  }
  return out;
}

// The 1-based position of the first byte of `value` that starts no valid
// UTF-8 sequence, or 0 when there is none.
std::size_t firstInvalidByte(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t length = support::Utf8SequenceLength(value, i);
    if (length == 0) return i + 1;
    i += length;
  }
  return 0;
}

// Replaces every occurrence, left to right; an inserted value is never
// searched again, so a value may hold the placeholder's own text.
std::string replaceAll(std::string_view text, std::string_view placeholder, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(placeholder); at != std::string_view::npos; at = text.find(placeholder, from)) {
    out.append(text, from, at - from);
    out += replacement;
    from = at + placeholder.size();
  }
  out.append(text, from);
  return out;
}

// The kubelet expands $(NAME) in a container's env values and turns $$ into
// $; with every $ doubled the container receives the value as it was given.
std::string kubeletLiteral(std::string_view value) { return replaceAll(value, "$", "$$"); }

// A placeholder and its value as written where the collector's config reads
// it and as written everywhere else.
struct Replacement {
  std::string_view placeholder;
  std::string elsewhere;
  std::string in_collector;
};

// The template ends each line whose value the collector's config reads with
// this comment; the rest of the template is read as it stands.
constexpr std::string_view kCollectorFormMarker = "# collector form";

// Whether the placeholder at `at` of `text` stands on a line so marked.
bool readByTheCollector(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)
      .ends_with(kCollectorFormMarker);
}

// `text` with each placeholder of `replacements` replaced by its value for
// where it stands, in a single scan: what a value holds is never searched for
// placeholders.
std::string fillOnce(std::string_view text, const std::vector<Replacement>& replacements) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    std::size_t next = std::string_view::npos;
    const Replacement* found = nullptr;
    for (const auto& replacement : replacements) {
      if (const std::size_t at = text.find(replacement.placeholder, from); at < next) {
        next = at;
        found = &replacement;
      }
    }
    if (found == nullptr) break;
    out.append(text, from, next - from);
    out += readByTheCollector(text, next) ? found->in_collector : found->elsewhere;
    from = next + found->placeholder.size();
  }
  out.append(text, from);
  return out;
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

support::Status CheckManifestValues(const ManifestValues& values) {
  const std::pair<const char*, const std::string&> named[] = {
      {"gateway", values.gateway},
      {"organizational unit", values.ou},
      {"cluster name", values.cluster_name},
      {"gateway token", values.token},
  };
  for (const auto& [name, value] : named) {
    // YAML carries Unicode text only, so no escape could keep such a value
    // exact; replacing the bad bytes would deploy a value the operator never gave.
    if (const std::size_t at = firstInvalidByte(value); at != 0) {
      return support::Error(std::string(name) + " is not valid UTF-8 (at byte " + std::to_string(at) + ")");
    }
  }
  return std::nullopt;
}

support::Result<std::string> RenderManifest(std::string_view manifest_template, const ManifestValues& values) {
  if (support::Status invalid = CheckManifestValues(values)) return *invalid;
  // The fills in their order. The order is part of the contract: a value may
  // hold a later placeholder's text, which the later fill replaces as well;
  // but never the token's. The token goes into the Secret and nowhere else: a
  // cluster or context name holding its placeholder would otherwise copy it
  // into plain env values, which anyone who may read the DaemonSet can read
  // and the collector sends with every metric.
  struct Fill {
    std::string_view placeholder;
    std::string value;
  };
  std::array<Fill, 4> fills{{
      {"GATEWAY_IP_PLACEHOLDER", values.gateway},
      {"OU_PLACEHOLDER", values.ou},
      {"CLUSTER_NAME_PLACEHOLDER", values.cluster_name},
      {"GATEWAY_TOKEN_PLACEHOLDER", values.token},
  }};
  constexpr std::size_t kPublicFills = 3;  // all but the token's
  for (std::size_t i = 0; i < kPublicFills; ++i) {
    for (std::size_t later = i + 1; later < kPublicFills; ++later) {
      fills[i].value = replaceAll(fills[i].value, fills[later].placeholder, fills[later].value);
    }
  }
  const auto& [gateway, ou, cluster_name, token] = fills;
  // Each value is written for the place where it stands. The collector's
  // config reads its env values again (CollectorEnvValue says how); the
  // responder reads its own as they are. The kubelet expands every env value.
  const auto env_value = [](std::string_view value) { return doubleQuotedContent(kubeletLiteral(value)); };
  const auto collector_env_value = [&](std::string_view value) { return env_value(CollectorEnvValue(value)); };
  // In the collector, the gateway stands in its endpoint, after "https://".
  const std::string endpoint = env_value(CollectorEnvTail(gateway.value));
  // The token stands in the Secret's data, which only the collector reads
  // (through its config), and which reaches the container as stored.
  const std::string stored_token = doubleQuotedContent(CollectorEnvValue(token.value));
  std::vector<Replacement> replacements = {
      {kTokenDigestPlaceholder, sha256Hex(values.token), sha256Hex(values.token)},
      {gateway.placeholder, env_value(gateway.value), endpoint},
      {ou.placeholder, env_value(ou.value), collector_env_value(ou.value)},
      {cluster_name.placeholder, env_value(cluster_name.value), collector_env_value(cluster_name.value)},
      {token.placeholder, stored_token, stored_token},
  };
  return fillOnce(manifest_template, replacements);
}

}  // namespace installer
