// Rendering the template: the token digest, the escaping that keeps any
// value exact through YAML and the kubelet's expansion of env values, the
// collector's own form where its config reads a value, the refusal of values
// that are not UTF-8, and the order of the replacements.
#include "installer/manifest/manifest_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "installer/manifest/collector_env_value.h"
#include "installer/manifest/k8s_host_manifest.h"
#include "testlib/kubelet_expansion.h"
#include "testlib/yaml_tree.h"

namespace {

using testlib::At;

const std::string kAnnotation = "spec template metadata annotations vdr-node-agent/token-sha256";
const std::string kCollectorEnv = "spec template spec containers 0 env ";
const std::string kResponderEnv = "spec template spec containers 1 env ";

std::vector<YAML::Node> RenderDocs(const installer::ManifestValues& values) {
  return YAML::LoadAll(installer::RenderManifest(installer::K8sHostManifest, values).value());
}

std::string Utf8(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// Decodes valid UTF-8 (what the renderer writes) into code points.
std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += code;
    i += length;
  }
  return out;
}

// `value` as yaml-cpp reads it back: it decodes YAML's \N to the lone byte
// 0x85 where YAML means U+0085 (kubectl's reader gets that right; the
// differential test differential.kubectl_yaml reads the manifest with it).
std::string AsYamlCppReadsIt(std::string value) {
  for (std::size_t at = 0; (at = value.find("\xC2\x85", at)) != std::string::npos;) value.erase(at, 1);
  return value;
}

// What a container receives of an env value, the variables that the agent's
// containers define standing for themselves.
std::string KubeletExpands(std::string_view value) {
  static const std::map<std::string, std::string, std::less<>> defined_variables = {
      {"K8S_NODE_NAME", "<node>"}, {"K8S_CLUSTER_NAME", "<cluster>"}, {"OU", "<ou>"}};
  return testlib::KubeletExpand(value, defined_variables);
}

// What kubectl's YAML parser (go-yaml) accepts in a stream without reading a
// line break into it: its printable set less NEL, U+2028 and U+2029, which it
// takes for line breaks, and the byte order mark.
bool StandsAsItIs(char32_t code) {
  return code == '\t' || code == '\n' || (code >= 0x20 && code <= 0x7E) ||
         (code >= 0xA0 && code <= 0xD7FF && code != 0x2028 && code != 0x2029) ||
         (code >= 0xE000 && code <= 0xFFFD && code != 0xFEFF) || (code >= 0x10000 && code <= 0x10FFFF);
}

TEST(RenderManifest, AnnotatesThePodTemplateWithTheTokensSha256) {
  const struct {
    std::string token, digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    const auto docs = RenderDocs({"gw", "ou", "cl", c.token});
    ASSERT_EQ(docs.size(), 7u);
    EXPECT_EQ(At(docs[6], kAnnotation).Scalar(), c.digest) << "token \"" << c.token << "\"";
    EXPECT_EQ(At(docs[5], "stringData token").Scalar(), c.token);
  }
}

// Whatever a value holds, each place receives it exactly as given: the
// responder's env values once the kubelet has expanded them, the annotation as
// it stands; the collector's env values and the Secret's token, which only the
// collector's config reads, in the collector's form (CollectorEnvValue).
TEST(RenderManifest, ValuesReachTheContainersExactly) {
  const std::string values[] = {
      "",
      "  blanks at both ends  ",
      "double \"quoted\" and 'single'",
      "back\\slash \\\" \\n \\x41",
      "line\nbreaks\r\nand\ttab",
      std::string("nul\0and\x01\x1b\x1f", 10) + "del\x7f",
      "unicode \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
      "# not a comment: {not: a map} [nor, a list] & * ! | > % @ `",
      "$(OU) ${env:OU} %s",
      "$",
      "$$",
      "$$$",
      "a$",
      "$(K8S_NODE_NAME)",
      "team$$a$(K8S_CLUSTER_NAME)b",
      "$(",
      "$(OU",
      "$()",
      "$$(OU)",
      "$(UNDEFINED)",
      "$)$($$)",
  };
  const std::string config = At(YAML::LoadAll(std::string(installer::K8sHostManifest))[4], "data config.yaml").Scalar();
  for (const auto& value : values) {
    SCOPED_TRACE(::testing::PrintToString(value));
    const auto docs = RenderDocs({value, value, value, value});
    ASSERT_EQ(docs.size(), 7u);
    const std::string collector_form = installer::CollectorEnvValue(value);
    EXPECT_EQ(KubeletExpands(At(docs[6], kCollectorEnv + "1 value").Scalar()), collector_form);
    EXPECT_EQ(KubeletExpands(At(docs[6], kCollectorEnv + "2 value").Scalar()),
              "https://" + installer::CollectorEnvTail(value));
    EXPECT_EQ(KubeletExpands(At(docs[6], kCollectorEnv + "3 value").Scalar()), collector_form);
    EXPECT_EQ(KubeletExpands(At(docs[6], kResponderEnv + "1 value").Scalar()), value);
    EXPECT_EQ(KubeletExpands(At(docs[6], kResponderEnv + "2 value").Scalar()), value);
    EXPECT_EQ(At(docs[5], "stringData token").Scalar(), collector_form);
    EXPECT_TRUE(std::regex_match(At(docs[6], kAnnotation).Scalar(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(At(docs[4], "data config.yaml").Scalar(), config);
  }
}

TEST(RenderManifest, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const std::string rendered =
      installer::RenderManifest(installer::K8sHostManifest, {"g", "q\"b\\s\n\t\x7f \xc3\xa9 ok", "c", "t"}).value();
  EXPECT_NE(rendered.find("value: \"q\\\"b\\\\s\\x0a\\x09\\x7f \xc3\xa9 ok\"\n"), std::string::npos);
}

// The collector's env values and the Secret's token take the collector's
// form; the kubelet's doubling of $ comes on top in env values only; the
// responder reads its env values as they are, and the annotation is the
// digest of the token as given.
TEST(RenderManifest, GivesTheCollectorsFormOnlyToWhatTheCollectorReads) {
  const std::string rendered =
      installer::RenderManifest(installer::K8sHostManifest, {"g$: x", "$(OU)", "123", "t$(OU)$$"}).value();
  const auto docs = YAML::LoadAll(rendered);
  ASSERT_EQ(docs.size(), 7u);
  EXPECT_EQ(At(docs[6], kCollectorEnv + "2 value").Scalar(), "https://$${yaml:}g$$$$:$${yaml:} x");
  EXPECT_EQ(At(docs[6], kCollectorEnv + "3 value").Scalar(), "$${yaml:}$$$$(OU)");
  EXPECT_EQ(At(docs[6], kCollectorEnv + "1 value").Scalar(), "$${yaml:}123");
  EXPECT_EQ(At(docs[6], kResponderEnv + "2 value").Scalar(), "$$(OU)");
  EXPECT_EQ(At(docs[6], kResponderEnv + "1 value").Scalar(), "123");
  EXPECT_EQ(At(docs[5], "stringData token").Scalar(), "${yaml:}t$$(OU)$$$$");
  EXPECT_EQ(At(docs[6], kAnnotation).Scalar(), "9d6932a9d876a8c5b781fa5629169a1ece72d017cdac8d57308beb77191dd87f");
  // Plain text keeps its form, with every $ doubled once for the collector
  // and once more for the kubelet.
  const auto plain = RenderDocs({"gw:4318", "a$b", "c$$d", "tok$"});
  EXPECT_EQ(At(plain[6], kCollectorEnv + "2 value").Scalar(), "https://gw:4318");
  EXPECT_EQ(At(plain[6], kCollectorEnv + "3 value").Scalar(), "a$$$$b");
  EXPECT_EQ(At(plain[6], kCollectorEnv + "1 value").Scalar(), "c$$$$$$$$d");
  EXPECT_EQ(At(plain[6], kResponderEnv + "2 value").Scalar(), "a$$b");
  EXPECT_EQ(At(plain[6], kResponderEnv + "1 value").Scalar(), "c$$$$d");
  EXPECT_EQ(At(plain[5], "stringData token").Scalar(), "tok$$");
}

// The template says which values the collector's config reads: a line that
// ends with the marker comment gets the collector's form, wherever it stands
// and however it is indented; any other line the plain one, even inside the
// collector's container.
TEST(RenderManifest, TakesTheCollectorsFormFromTheMarkerAlone) {
  const std::string layout =
      "containers:\n"
      "- name: vdr-node-agent\n"
      "  env:\n"
      "  - {name: OU, value: \"OU_PLACEHOLDER\"}  # collector form\n"
      "  - {name: PLAIN, value: \"OU_PLACEHOLDER\"}\n"
      "- name: other\n"
      "  env:\n"
      "      - name: CLUSTER\n"
      "        value: \"CLUSTER_NAME_PLACEHOLDER\"  # collector form\n"
      "      - name: ENDPOINT\n"
      "        value: \"https://GATEWAY_IP_PLACEHOLDER\"  # collector form\n"
      "      - name: AFTER\n"
      "        value: \"OU_PLACEHOLDER\"  # not the collector form\n";
  const std::string rendered = installer::RenderManifest(layout, {"g: x", "123", "true", "t"}).value();
  const YAML::Node doc = YAML::Load(rendered);
  EXPECT_EQ(At(doc, "containers 0 env 0 value").Scalar(), "$${yaml:}123");
  EXPECT_EQ(At(doc, "containers 0 env 1 value").Scalar(), "123");
  EXPECT_EQ(At(doc, "containers 1 env 0 value").Scalar(), "$${yaml:}true");
  EXPECT_EQ(At(doc, "containers 1 env 1 value").Scalar(), "https://$${yaml:}g:$${yaml:} x");
  EXPECT_EQ(At(doc, "containers 1 env 2 value").Scalar(), "123");
}

// Each class of code point that YAML does not take as it stands in a quoted
// scalar, with its neighbours that it does, and how each is written.
TEST(RenderManifest, EscapesWhatYamlDoesNotCarryAsItStands) {
  const struct {
    char32_t code;
    std::string written;
  } cases[] = {
      {0x00, "\\x00"},
      {0x1F, "\\x1f"},
      {0x20, " "},
      {0x7E, "~"},
      {0x7F, "\\x7f"},
      {0x80, "\\x80"},
      {0x84, "\\x84"},
      {0x85, "\\N"},
      {0x86, "\\x86"},
      {0x9F, "\\x9f"},
      {0xA0, Utf8(0xA0)},
      {0x2027, Utf8(0x2027)},
      {0x2028, "\\L"},
      {0x2029, "\\P"},
      {0x202A, Utf8(0x202A)},
      {0xD7FF, Utf8(0xD7FF)},
      {0xE000, Utf8(0xE000)},
      {0xFEFF, "\\ufeff"},
      {0xFFFD, Utf8(0xFFFD)},
      {0xFFFE, "\\ufffe"},
      {0xFFFF, "\\uffff"},
      {0x10000, Utf8(0x10000)},
      {0x1FFFE, Utf8(0x1FFFE)},
      {0x10FFFF, Utf8(0x10FFFF)},
  };
  for (const auto& c : cases) {
    const std::string value = "<" + Utf8(c.code) + ">";
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.code));
    const std::string rendered = installer::RenderManifest(installer::K8sHostManifest, {"g", "o", value, "t"}).value();
    EXPECT_NE(rendered.find("value: \"<" + c.written + ">\"\n"), std::string::npos);
    EXPECT_EQ(At(YAML::LoadAll(rendered)[6], kResponderEnv + "1 value").Scalar(), AsYamlCppReadsIt(value));
  }
}

// Every code point, in runs of 4096 to a value: the manifest holds only what
// YAML takes as it stands, and each value reads back exactly.
TEST(RenderManifest, EveryCodePointReadsBackExactly) {
  for (char32_t first = 0; first <= 0x10FFFF; first += 4096) {
    std::string value;
    for (char32_t code = first; code < first + 4096; ++code) {
      if (code < 0xD800 || code > 0xDFFF) value += Utf8(code);
    }
    SCOPED_TRACE(::testing::Message() << "from U+" << std::hex << static_cast<unsigned>(first));
    const std::string rendered =
        installer::RenderManifest(installer::K8sHostManifest, {"g", "o", value, value}).value();
    const std::u32string codes = CodePoints(rendered);
    const auto stray = std::find_if_not(codes.begin(), codes.end(), StandsAsItIs);
    EXPECT_EQ(stray, codes.end()) << "U+" << std::hex << static_cast<unsigned>(*stray) << " as it stands";
    const auto docs = YAML::LoadAll(rendered);
    ASSERT_EQ(docs.size(), 7u);
    const std::string read = AsYamlCppReadsIt(value);
    const std::string collector_form = AsYamlCppReadsIt(installer::CollectorEnvValue(value));
    EXPECT_EQ(KubeletExpands(At(docs[6], kCollectorEnv + "1 value").Scalar()), collector_form);
    EXPECT_EQ(KubeletExpands(At(docs[6], kResponderEnv + "1 value").Scalar()), read);
    EXPECT_EQ(At(docs[5], "stringData token").Scalar(), collector_form);
  }
}

// A value that is not UTF-8 cannot be carried exactly, so nothing is rendered;
// the message names the value and the first bad byte, never the content.
TEST(RenderManifest, RefusesAValueThatIsNotUtf8) {
  const struct {
    std::string bytes;
    std::size_t at;  // 1-based, after "ok" and a valid "\xc3\xa9"
  } invalid[] = {
      {"\x80", 5},                  // a continuation byte alone
      {"\xc3", 5},                  // cut short at the end
      {"\xc3(", 5},                 // cut short by another character
      {"\xc0\xaf", 5},              // overlong
      {"\xe0\x80\xaf", 5},          // overlong, three bytes
      {"\xed\xa0\x80", 5},          // a surrogate
      {"\xf4\x90\x80\x80", 5},      // past U+10FFFF
      {"\xfe", 5},                  // never in UTF-8
      {"\xf0\x9f\x98\x80\xff", 9},  // after a valid four-byte sequence
  };
  const std::pair<std::string, std::string installer::ManifestValues::*> fields[] = {
      {"gateway", &installer::ManifestValues::gateway},
      {"organizational unit", &installer::ManifestValues::ou},
      {"cluster name", &installer::ManifestValues::cluster_name},
      {"gateway token", &installer::ManifestValues::token},
  };
  for (const auto& [name, field] : fields) {
    for (const auto& c : invalid) {
      installer::ManifestValues values{"gw", "ou", "cl", "tk"};
      values.*field = "ok\xc3\xa9" + c.bytes + "SECRET";
      SCOPED_TRACE(name + " " + ::testing::PrintToString(values.*field));
      const std::string expected = name + " is not valid UTF-8 (at byte " + std::to_string(c.at) + ")";
      const support::Status checked = installer::CheckManifestValues(values);
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(checked->message(), expected);
      const auto rendered = installer::RenderManifest(installer::K8sHostManifest, values);
      ASSERT_FALSE(rendered.ok());
      EXPECT_EQ(rendered.error().message(), expected);
    }
  }
  EXPECT_FALSE(installer::CheckManifestValues({"", "", "", ""}).has_value());
}

TEST(RenderManifest, ReplacesInTheFixedOrder) {
  const struct {
    installer::ManifestValues values;
    std::string doc_path;  // document index, then the path
    std::string expected;
  } cases[] = {
      // A later placeholder inside an earlier value is filled by the later step ...
      {{"gw-OU_PLACEHOLDER", "the-ou", "cl", "tk"}, "6 " + kCollectorEnv + "2 value", "https://gw-the-ou"},
      {{"gw", "OU_PLACEHOLDER", "cl", "tk"}, "6 " + kCollectorEnv + "2 value", "https://gw"},
      {{"gw", "ou-CLUSTER_NAME_PLACEHOLDER", "the-cl", "tk"}, "6 " + kCollectorEnv + "3 value", "ou-the-cl"},
      {{"gw-CLUSTER_NAME_PLACEHOLDER", "ou", "$cl", "tk"}, "6 " + kCollectorEnv + "2 value", "https://gw-$$$$cl"},
      {{"gw", "ou", "cl", "t$k"}, "5 stringData token", "t$$k"},
      {{"OU_PLACEHOLDER", "$CLUSTER_NAME_PLACEHOLDER", "$", "tk"},
       "6 " + kCollectorEnv + "2 value",
       "https://$$$$$$$$"},
      // ... but never the token's, which stays as it was given.
      {{"gw", "ou", "x-GATEWAY_TOKEN_PLACEHOLDER", "tok"},
       "6 " + kResponderEnv + "1 value",
       "x-GATEWAY_TOKEN_PLACEHOLDER"},
      {{"OU_PLACEHOLDER", "o\\u", "cl", "tk"}, "6 " + kCollectorEnv + "2 value", "https://$${yaml:}o\\u"},
      // ... an earlier one inside a later value stays as it was given.
      {{"gw", "GATEWAY_IP_PLACEHOLDER", "cl", "tk"}, "6 " + kCollectorEnv + "3 value", "GATEWAY_IP_PLACEHOLDER"},
      {{"gw", "ou", "OU_PLACEHOLDER", "tk"}, "6 " + kResponderEnv + "1 value", "OU_PLACEHOLDER"},
      {{"gw", "ou", "cl", "CLUSTER_NAME_PLACEHOLDER"}, "5 stringData token", "CLUSTER_NAME_PLACEHOLDER"},
      {{"TOKEN_SHA256_PLACEHOLDER", "ou", "cl", "tk"},
       "6 " + kCollectorEnv + "2 value",
       "https://TOKEN_SHA256_PLACEHOLDER"},
  };
  for (const auto& c : cases) {
    const auto docs = RenderDocs(c.values);
    ASSERT_EQ(docs.size(), 7u);
    const std::size_t space = c.doc_path.find(' ');
    EXPECT_EQ(At(docs[std::stoul(c.doc_path.substr(0, space))], c.doc_path.substr(space + 1)).Scalar(), c.expected)
        << c.values.gateway << " | " << c.values.ou << " | " << c.values.cluster_name << " | " << c.values.token;
  }
}

// The token goes into the Secret and nowhere else, whichever value holds its
// placeholder's text (a cluster name, a detected context name, an OU, a
// gateway): those values stand in plain env values of both containers.
TEST(RenderManifest, TheTokenReachesTheSecretOnly) {
  const std::string token = "the-secret-token";
  const std::string held = "x-GATEWAY_TOKEN_PLACEHOLDER";
  const installer::ManifestValues cases[] = {
      {held, "ou", "cl", token},
      {"gw", held, "cl", token},
      {"gw", "ou", held, token},
      {"gw-OU_PLACEHOLDER", "o-CLUSTER_NAME_PLACEHOLDER", held, token},
  };
  for (const auto& values : cases) {
    const std::string rendered = installer::RenderManifest(installer::K8sHostManifest, values).value();
    std::size_t found = 0;
    for (std::size_t at = rendered.find(token); at != std::string::npos; at = rendered.find(token, at + 1)) ++found;
    EXPECT_EQ(found, 1u) << values.gateway << " | " << values.ou << " | " << values.cluster_name;
    const auto docs = YAML::LoadAll(rendered);
    ASSERT_EQ(docs.size(), 7u);
    EXPECT_EQ(At(docs[5], "stringData token").Scalar(), token);
    // The value holding the placeholder's text keeps it as it was given.
    EXPECT_NE(rendered.find("x-GATEWAY_TOKEN_PLACEHOLDER"), std::string::npos);
  }
}

}  // namespace
