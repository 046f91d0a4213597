// Rendering the template: the token digest, the escaping that keeps any
// value exact through YAML, and the order of the replacements.
#include "installer/manifest/manifest_render.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "installer/manifest/k8s_host_manifest.h"
#include "testlib/yaml_tree.h"

namespace {

using testlib::At;

const std::string kAnnotation = "spec template metadata annotations vdr-node-agent/token-sha256";
const std::string kCollectorEnv = "spec template spec containers 0 env ";
const std::string kResponderEnv = "spec template spec containers 1 env ";

std::vector<YAML::Node> RenderDocs(const installer::ManifestValues& values) {
  return YAML::LoadAll(installer::RenderManifest(installer::K8sHostManifest, values));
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

// Whatever a value holds, each place receives it exactly as given.
TEST(RenderManifest, ValuesRoundTripExactlyThroughYaml) {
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
  };
  const std::string config = At(YAML::LoadAll(std::string(installer::K8sHostManifest))[4], "data config.yaml").Scalar();
  for (const auto& value : values) {
    SCOPED_TRACE(::testing::PrintToString(value));
    const auto docs = RenderDocs({value, value, value, value});
    ASSERT_EQ(docs.size(), 7u);
    EXPECT_EQ(At(docs[6], kCollectorEnv + "1 value").Scalar(), value);
    EXPECT_EQ(At(docs[6], kCollectorEnv + "2 value").Scalar(), "https://" + value);
    EXPECT_EQ(At(docs[6], kCollectorEnv + "3 value").Scalar(), value);
    EXPECT_EQ(At(docs[6], kResponderEnv + "1 value").Scalar(), value);
    EXPECT_EQ(At(docs[6], kResponderEnv + "2 value").Scalar(), value);
    EXPECT_EQ(At(docs[5], "stringData token").Scalar(), value);
    EXPECT_TRUE(std::regex_match(At(docs[6], kAnnotation).Scalar(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(At(docs[4], "data config.yaml").Scalar(), config);
  }
}

TEST(RenderManifest, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const std::string rendered =
      installer::RenderManifest(installer::K8sHostManifest, {"g", "q\"b\\s\n\t\x7f \xc3\xa9 ok", "c", "t"});
  EXPECT_NE(rendered.find("value: \"q\\\"b\\\\s\\x0a\\x09\\x7f \xc3\xa9 ok\"\n"), std::string::npos);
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
      {{"gw", "ou\"OU", "x-GATEWAY_TOKEN_PLACEHOLDER", "tok\"en"}, "6 " + kCollectorEnv + "1 value", "x-tok\"en"},
      {{"OU_PLACEHOLDER", "o\\u", "cl", "tk"}, "6 " + kCollectorEnv + "2 value", "https://o\\u"},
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

}  // namespace
