// Renders the agent's manifest with the installer's own rendering and lays out
// what a kubelet would need to run its pod on this machine, so the end-to-end
// test runs exactly the configuration and programs the cluster would get.
//
// Usage: veldra_agent_pod OUT_DIR NODE_NAME < values
// where values holds four lines: gateway, organizational unit, cluster name,
// token (the token on stdin keeps it out of the process table).
//
// OUT_DIR receives k8s-host-agent.yaml (the rendered manifest), one directory
// per configMap volume under configmaps/, and pod.json: the pod's security
// context, the containers in order with command, args, resolved environment,
// resource requests and limits and security context, and every volume mount
// with its source and propagation.

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "installer/manifest/k8s_host_manifest.h"
#include "installer/manifest/manifest_render.h"
#include "testlib/kubelet_expansion.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Failure {
  std::string message;
};

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw Failure{"cannot write " + path.string()};
}

std::vector<std::string> stringList(const YAML::Node& node) {
  std::vector<std::string> out;
  if (node) {
    for (const auto& item : node) out.push_back(item.as<std::string>());
  }
  return out;
}

// The objects of the rendered stream, by kind and name.
class Objects {
 public:
  explicit Objects(const std::string& text) {
    for (const auto& doc : YAML::LoadAll(text)) {
      if (doc["kind"]) by_kind_name_[{doc["kind"].as<std::string>(), doc["metadata"]["name"].as<std::string>()}] = doc;
    }
  }

  YAML::Node Get(const std::string& kind, const std::string& name) const {
    const auto found = by_kind_name_.find({kind, name});
    if (found == by_kind_name_.end()) throw Failure{"the manifest has no " + kind + " " + name};
    return found->second;
  }

  YAML::Node Only(const std::string& kind) const {
    std::optional<YAML::Node> only;
    for (const auto& [key, doc] : by_kind_name_) {
      if (key.first != kind) continue;
      if (only) throw Failure{"the manifest has more than one " + kind};
      only = doc;
    }
    if (!only) throw Failure{"the manifest has no " + kind};
    return *only;
  }

 private:
  std::map<std::pair<std::string, std::string>, YAML::Node> by_kind_name_;
};

std::string base64Decode(const std::string& in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (length < 0) throw Failure{"a Secret's data is not base64"};
  // EVP_DecodeBlock counts the padding as data.
  const auto padding = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(length - padding));
  return out;
}

// What the kubelet puts in one variable: a literal expanded with the
// variables defined before it, the node name for the pod's spec.nodeName field, or
// a key of a Secret of the manifest.
std::string envValue(const YAML::Node& var, const Objects& objects, const std::string& node_name,
                     const std::map<std::string, std::string, std::less<>>& defined) {
  if (var["value"]) return testlib::KubeletExpand(var["value"].as<std::string>(), defined);
  const auto from = var["valueFrom"];
  if (from && from["fieldRef"]) {
    const auto field = from["fieldRef"]["fieldPath"].as<std::string>();
    if (field != "spec.nodeName") throw Failure{"unsupported fieldRef " + field};
    return node_name;
  }
  if (from && from["secretKeyRef"]) {
    const auto secret = objects.Get("Secret", from["secretKeyRef"]["name"].as<std::string>());
    const auto key = from["secretKeyRef"]["key"].as<std::string>();
    if (secret["stringData"] && secret["stringData"][key]) return secret["stringData"][key].as<std::string>();
    if (secret["data"] && secret["data"][key]) return base64Decode(secret["data"][key].as<std::string>());
    throw Failure{"the Secret has no key " + key};
  }
  return "";
}

// A YAML value as JSON, scalars typed as Kubernetes reads them: a quoted
// scalar stays a string, so that "10001" is not taken for a user id.
json yamlToJson(const YAML::Node& node) {
  if (node.IsMap()) {
    json out = json::object();
    for (const auto& entry : node) out[entry.first.as<std::string>()] = yamlToJson(entry.second);
    return out;
  }
  if (node.IsSequence()) {
    json out = json::array();
    for (const auto& item : node) out.push_back(yamlToJson(item));
    return out;
  }
  if (!node.IsScalar()) return nullptr;
  const auto& text = node.Scalar();
  if (node.Tag() == "!") return text;
  if (text == "true" || text == "false") return text == "true";
  if (!text.empty() && text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) == std::string::npos &&
      text != "-") {
    return std::stoll(text);
  }
  return text;
}

// The container's resource requests and limits as the manifest writes them
// ("200m", "400Mi"), by kind and resource.
json resourcesOf(const YAML::Node& container) {
  json out = json::object();
  const auto resources = container["resources"];
  if (!resources) return out;
  for (const char* kind : {"requests", "limits"}) {
    const auto amounts = resources[kind];
    if (!amounts) continue;
    for (const auto& amount : amounts) out[kind][amount.first.as<std::string>()] = amount.second.as<std::string>();
  }
  return out;
}

json describePod(const Objects& objects, const std::string& node_name, const fs::path& out_dir) {
  const auto pod = objects.Only("DaemonSet")["spec"]["template"]["spec"];
  std::map<std::string, json> volumes;
  for (const auto& volume : pod["volumes"]) {
    const auto name = volume["name"].as<std::string>();
    if (volume["configMap"]) {
      const auto map = objects.Get("ConfigMap", volume["configMap"]["name"].as<std::string>());
      const auto dir = out_dir / "configmaps" / name;
      fs::create_directories(dir);
      for (const auto& entry : map["data"])
        writeFile(dir / entry.first.as<std::string>(), entry.second.as<std::string>());
      volumes[name] = {{"kind", "configMap"}, {"source", dir.string()}};
    } else if (volume["hostPath"]) {
      volumes[name] = {{"kind", "hostPath"}, {"source", volume["hostPath"]["path"].as<std::string>()}};
    } else if (volume["emptyDir"]) {
      volumes[name] = {{"kind", "emptyDir"}};
    } else {
      throw Failure{"unsupported volume " + name};
    }
  }

  json containers = json::array();
  json mounts = json::array();
  for (const auto& container : pod["containers"]) {
    json env = json::array();
    std::map<std::string, std::string, std::less<>> defined;
    for (const auto& var : container["env"]) {
      const auto name = var["name"].as<std::string>();
      defined[name] = envValue(var, objects, node_name, defined);
      env.push_back({{"name", name}, {"value", defined[name]}});
    }
    containers.push_back({{"name", container["name"].as<std::string>()},
                          {"image", container["image"].as<std::string>()},
                          {"command", stringList(container["command"])},
                          {"args", stringList(container["args"])},
                          {"env", env},
                          {"resources", resourcesOf(container)},
                          {"securityContext",
                           container["securityContext"] ? yamlToJson(container["securityContext"]) : json::object()}});
    for (const auto& mount : container["volumeMounts"]) {
      const auto volume = mount["name"].as<std::string>();
      if (!volumes.contains(volume)) throw Failure{"mount of an undeclared volume " + volume};
      json described = volumes[volume];
      described["container"] = container["name"].as<std::string>();
      described["volume"] = volume;
      described["path"] = mount["mountPath"].as<std::string>();
      described["readOnly"] = mount["readOnly"] && mount["readOnly"].as<bool>();
      described["mountPropagation"] = mount["mountPropagation"] ? mount["mountPropagation"].as<std::string>() : "None";
      // Fields the harness does not apply must not pass unnoticed.
      for (const auto& field : mount) {
        const auto key = field.first.as<std::string>();
        if (key != "name" && key != "mountPath" && key != "readOnly" && key != "mountPropagation")
          throw Failure{std::string("unsupported volumeMounts field ").append(key).append(" of ").append(volume)};
      }
      mounts.push_back(described);
    }
  }
  return {{"securityContext", pod["securityContext"] ? yamlToJson(pod["securityContext"]) : json::object()},
          {"hostPID", pod["hostPID"] && pod["hostPID"].as<bool>()},
          {"containers", containers},
          {"mounts", mounts}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: veldra_agent_pod OUT_DIR NODE_NAME < gateway, ou, cluster name and token, one a line\n";
    return 2;
  }
  const fs::path out_dir = argv[1];
  installer::ManifestValues values;
  for (auto* field : {&values.gateway, &values.ou, &values.cluster_name, &values.token}) {
    if (!std::getline(std::cin, *field)) {
      std::cerr << "veldra_agent_pod: expected four lines on standard input\n";
      return 2;
    }
  }
  try {
    const auto result = installer::RenderManifest(installer::K8sHostManifest, values);
    if (!result) throw Failure{result.error().message()};
    const std::string& rendered = result.value();
    writeFile(out_dir / "k8s-host-agent.yaml", rendered);
    writeFile(out_dir / "pod.json", describePod(Objects(rendered), argv[2], out_dir).dump(2) + "\n");
  } catch (const Failure& failure) {
    std::cerr << "veldra_agent_pod: " << failure.message << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "veldra_agent_pod: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
