// The embedded template, rendered with ordinary values and read back as data:
// the objects the cluster receives, what the role grants, how the pod's parts
// fit together, each setting, the collector configuration inside the
// ConfigMap, where the run's values go, and the form of the text itself.
#include "installer/manifest/k8s_host_manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "installer/manifest/manifest_render.h"
#include "testlib/yaml_tree.h"

namespace {

using testlib::At;
using testlib::Describe;
using testlib::Flow;

const installer::ManifestValues kValues{"gw.example.test:4318", "6f1c2a3e-1b2c-4d5e-8f90-123456789abc", "prod-east",
                                        "abc"};
// SHA-256 of "abc".
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

enum Doc { kNamespace, kServiceAccount, kClusterRole, kBinding, kConfigMap, kSecret, kDaemonSet };

const std::string& Rendered() {
  static const std::string text = installer::RenderManifest(installer::K8sHostManifest, kValues).value();
  return text;
}

std::vector<YAML::Node> Documents(std::string_view text) { return YAML::LoadAll(std::string(text)); }

YAML::Node Config(const std::vector<YAML::Node>& docs) {
  return YAML::Load(At(docs.at(kConfigMap), "data config.yaml").Scalar());
}

struct Field {
  std::string path;
  std::string expected;  // as Describe shows the node
};

void ExpectFields(const YAML::Node& root, const std::vector<Field>& fields) {
  for (const auto& field : fields) EXPECT_EQ(Describe(At(root, field.path)), field.expected) << "at " << field.path;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::size_t Indent(const std::string& line) {
  return line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' ');
}

std::string Trimmed(const std::string& line) { return line.substr(Indent(line)); }

// A line of the manifest, and which literal block, if any, holds it.
struct Line {
  std::string text;
  enum { kOutside, kConfig, kProgram } block = kOutside;
};

std::vector<Line> Classify(const std::string& text) {
  std::vector<Line> out;
  std::size_t opener_indent = 0;
  auto block = Line::kOutside;
  for (const auto& text_line : Lines(text)) {
    if (block != Line::kOutside && !text_line.empty() && Indent(text_line) <= opener_indent) block = Line::kOutside;
    out.push_back({text_line, block});
    if (block == Line::kOutside && text_line.ends_with("|")) {
      opener_indent = Indent(text_line);
      block = Trimmed(text_line) == "- |" ? Line::kProgram : Line::kConfig;
    }
  }
  return out;
}

TEST(K8sHostManifest, SevenDocumentsInOrderEachWithItsHead) {
  struct Head {
    std::string kind, api_version, name, ns, title;
    bool labeled;
  };
  const std::vector<Head> heads = {
      {"Namespace", "v1", "veldra-collector-agent", "", "Namespace for collector agents", false},
      {"ServiceAccount", "v1", "vdr-node-agent", "veldra-collector-agent", "ServiceAccount for host monitoring agent",
       true},
      {"ClusterRole", "rbac.authorization.k8s.io/v1", "vdr-node-agent", "",
       "ClusterRole - minimal permissions for host monitoring", true},
      {"ClusterRoleBinding", "rbac.authorization.k8s.io/v1", "vdr-node-agent", "", "ClusterRoleBinding", true},
      {"ConfigMap", "v1", "vdr-node-agent-config", "veldra-collector-agent",
       "ConfigMap with OTel collector configuration for host monitoring", true},
      {"Secret", "v1", "vdr-node-agent-token", "veldra-collector-agent",
       "Secret with the gateway token for the collector", true},
      {"DaemonSet", "apps/v1", "vdr-node-agent", "veldra-collector-agent",
       "DaemonSet for host monitoring on every node", true},
  };
  const auto docs = Documents(Rendered());
  ASSERT_EQ(docs.size(), heads.size());
  std::vector<std::string> titles;
  const auto lines = Lines(Rendered());
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "---") titles.push_back(lines[i + 1]);
  }
  ASSERT_EQ(titles.size(), heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const auto& head = heads[i];
    SCOPED_TRACE(head.kind);
    EXPECT_EQ(titles[i], "# " + head.title);
    EXPECT_TRUE(Describe(docs[i]).starts_with("{apiVersion, kind, metadata")) << Describe(docs[i]);
    ExpectFields(docs[i], {{"apiVersion", head.api_version}, {"kind", head.kind}, {"metadata name", head.name}});
    std::string metadata = "{name";
    if (!head.ns.empty()) {
      metadata += ", namespace";
      ExpectFields(docs[i], {{"metadata namespace", head.ns}});
    }
    if (head.labeled) {
      metadata += ", labels";
      ExpectFields(docs[i], {{"metadata labels", "{app}"}, {"metadata labels app", "vdr-node-agent"}});
    }
    ExpectFields(docs[i], {{"metadata", metadata + "}"}});
  }
}

TEST(K8sHostManifest, NamespaceConfigMapAndSecretHoldExactlyTheirFields) {
  const auto docs = Documents(Rendered());
  ASSERT_EQ(docs.size(), 7u);
  ExpectFields(docs[kNamespace], {{"", "{apiVersion, kind, metadata}"}});
  ExpectFields(docs[kConfigMap], {{"", "{apiVersion, kind, metadata, data}"}, {"data", "{config.yaml}"}});
  const std::string config = At(docs[kConfigMap], "data config.yaml").Scalar();
  EXPECT_TRUE(config.ends_with("\n") && !config.ends_with("\n\n"));
  ExpectFields(docs[kSecret], {
                                  {"", "{apiVersion, kind, metadata, type, stringData}"},
                                  {"type", "Opaque"},
                                  {"stringData", "{token}"},
                                  {"stringData token", kValues.token},
                              });
}

// Every "<API group>/<resource>:<verb>" that the rules of `role` grant.
std::set<std::string> Grants(const YAML::Node& role) {
  std::set<std::string> grants;
  for (const auto& rule : role["rules"]) {
    for (const auto& group : rule["apiGroups"]) {
      for (const auto& resource : rule["resources"]) {
        for (const auto& verb : rule["verbs"]) {
          grants.insert(group.Scalar() + "/" + resource.Scalar() + ":" + verb.Scalar());
        }
      }
    }
  }
  return grants;
}

// The role lets the agent's pods read Node objects, and nothing else: the
// binding gives it, cluster-wide, to the account the pods run under alone.
TEST(K8sHostManifest, ThePodsMayGetAndListNodesAndNothingElse) {
  const auto docs = Documents(Rendered());
  ASSERT_EQ(docs.size(), 7u);
  const YAML::Node& account = docs[kServiceAccount];
  const YAML::Node& role = docs[kClusterRole];
  ExpectFields(account, {{"", "{apiVersion, kind, metadata}"}});
  ExpectFields(role, {{"", "{apiVersion, kind, metadata, rules}"}, {"rules", "[{apiGroups, resources, verbs}]"}});
  EXPECT_EQ(Grants(role), (std::set<std::string>{"/nodes:get", "/nodes:list"}));
  const std::string role_group = role["apiVersion"].Scalar().substr(0, role["apiVersion"].Scalar().find('/'));
  ExpectFields(docs[kBinding], {
                                   {"", "{apiVersion, kind, metadata, roleRef, subjects}"},
                                   {"roleRef", "{apiGroup, kind, name}"},
                                   {"roleRef apiGroup", role_group},
                                   {"roleRef kind", role["kind"].Scalar()},
                                   {"roleRef name", role["metadata"]["name"].Scalar()},
                                   {"subjects", "[{kind, name, namespace}]"},
                                   {"subjects 0 kind", account["kind"].Scalar()},
                                   {"subjects 0 name", account["metadata"]["name"].Scalar()},
                                   {"subjects 0 namespace", account["metadata"]["namespace"].Scalar()},
                               });
  ExpectFields(docs[kDaemonSet], {{"metadata namespace", account["metadata"]["namespace"].Scalar()},
                                  {"spec template spec serviceAccountName", account["metadata"]["name"].Scalar()}});
}

// The entry of `list` whose name is `name`; a test failure and an empty map
// when there is none.
YAML::Node Named(const YAML::Node& list, const std::string& name) {
  for (const auto& entry : list) {
    if (entry["name"] && entry["name"].Scalar() == name) return entry;
  }
  ADD_FAILURE() << "nothing named " << name << " in " << Describe(list);
  return YAML::Node(YAML::NodeType::Map);
}

// "<port>" of "<host>:<port>".
std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// The shell variables in upper case that `program` reads: those its
// container must set, since its own variables are in lower case.
std::set<std::string> ProgramReads(const std::string& program) {
  std::set<std::string> names;
  const std::regex reference(R"(\$\{?([A-Z][A-Z0-9_]*))");
  for (auto it = std::sregex_iterator(program.begin(), program.end(), reference); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The DaemonSet's pod and its three containers.
struct Pod {
  explicit Pod(const std::vector<YAML::Node>& docs)
      : spec(At(docs.at(kDaemonSet), "spec template spec")),
        collector(Named(spec["containers"], "vdr-node-agent")),
        responder(Named(spec["containers"], "custom-metrics")),
        logger(Named(spec["containers"], "process-metrics-logger")) {}

  static std::string mountPath(const YAML::Node& container, const std::string& volume) {
    return Named(container["volumeMounts"], volume)["mountPath"].Scalar();
  }
  static std::string program(const YAML::Node& container) { return container["command"][2].Scalar(); }
  static std::set<std::string> variables(const YAML::Node& container) {
    std::set<std::string> names;
    for (const auto& var : container["env"]) names.insert(var["name"].Scalar());
    return names;
  }

  YAML::Node spec, collector, responder, logger;
};

// The DaemonSet looks after the pods that carry its label, which the
// installer's pod listing selects too; a new token changes the pod template.
TEST(DaemonSet, OwnsThePodsTheInstallerLists) {
  const auto docs = Documents(Rendered());
  ASSERT_EQ(docs.size(), 7u);
  const YAML::Node spec = docs[kDaemonSet]["spec"];
  EXPECT_EQ(Describe(docs[kDaemonSet]), "{apiVersion, kind, metadata, spec}");
  EXPECT_EQ(Describe(spec), "{selector, updateStrategy, template}");
  EXPECT_EQ(Flow(spec["selector"]), "{matchLabels: {app: vdr-node-agent}}");
  EXPECT_EQ(Flow(spec["selector"]["matchLabels"]), Flow(spec["template"]["metadata"]["labels"]));
  EXPECT_EQ(Flow(spec["updateStrategy"]), "{type: RollingUpdate, rollingUpdate: {maxUnavailable: 1}}");
  EXPECT_EQ(Describe(spec["template"]), "{metadata, spec}");
  EXPECT_EQ(
      Flow(spec["template"]["metadata"]),
      std::string("{labels: {app: vdr-node-agent}, annotations: {vdr-node-agent/token-sha256: ") + kAbcDigest + "}}");
}

// Each container finds what it reads where another part puts it: the
// configuration file, the node's root filesystem, the process log, the
// ports, the token and the variables its program reads.
TEST(DaemonSet, ContainersFindWhatTheyReadWhereItIsPut) {
  const auto docs = Documents(Rendered());
  ASSERT_EQ(docs.size(), 7u);
  const Pod pod(docs);
  const YAML::Node config = Config(docs);

  std::set<std::string> volumes, mounted;
  for (const auto& volume : pod.spec["volumes"]) volumes.insert(volume["name"].Scalar());
  for (const auto& container : pod.spec["containers"]) {
    for (const auto& mount : container["volumeMounts"]) mounted.insert(mount["name"].Scalar());
  }
  EXPECT_EQ(mounted, volumes);

  // The ConfigMap's one file, where the collector is told to read it.
  EXPECT_EQ(Named(pod.spec["volumes"], "config")["configMap"]["name"].Scalar(),
            docs[kConfigMap]["metadata"]["name"].Scalar());
  EXPECT_EQ(Describe(pod.collector["args"]), "[--config=" + Pod::mountPath(pod.collector, "config") + "/" +
                                                 docs[kConfigMap]["data"].begin()->first.Scalar() + "]");

  // The node's root filesystem, for the host metrics and the logger's process table.
  EXPECT_EQ(At(config, "receivers hostmetrics root_path").Scalar(), Pod::mountPath(pod.collector, "hostfs"));
  EXPECT_NE(Pod::program(pod.logger).find("proc=" + Pod::mountPath(pod.logger, "hostfs") + "/proc\n"),
            std::string::npos);

  // The process log: where the logger writes, the collector follows.
  const std::string log = Pod::mountPath(pod.logger, "process-logs") + "/process-metrics.log";
  EXPECT_EQ(Pod::mountPath(pod.collector, "process-logs"), Pod::mountPath(pod.logger, "process-logs"));
  EXPECT_NE(Pod::program(pod.logger).find("log=" + log + "\n"), std::string::npos) << log;
  EXPECT_EQ(Describe(At(config, "receivers filelog/process include")), "[" + log + "]");

  // The health check answers both probes; the ports are those the collector serves.
  const std::string health = PortOf(At(config, "extensions health_check endpoint").Scalar());
  EXPECT_EQ(pod.collector["livenessProbe"]["httpGet"]["port"].Scalar(), health);
  EXPECT_EQ(pod.collector["readinessProbe"]["httpGet"]["port"].Scalar(), health);
  EXPECT_EQ(Named(pod.collector["ports"], "health")["containerPort"].Scalar(), health);
  EXPECT_EQ(Named(pod.collector["ports"], "metrics")["containerPort"].Scalar(),
            PortOf(At(config, "service telemetry metrics address").Scalar()));

  // The responder listens where the collector scrapes, inside the pod.
  const std::string target =
      At(config, "receivers prometheus/custom config scrape_configs 0 static_configs 0 targets 0").Scalar();
  EXPECT_TRUE(target.starts_with("localhost:")) << target;
  EXPECT_EQ(Named(pod.responder["ports"], "custom-metrics")["containerPort"].Scalar(), PortOf(target));
  EXPECT_NE(Pod::program(pod.responder).find("| nc -l -p " + PortOf(target) + " "), std::string::npos);

  // The token, from the Secret's one key.
  const YAML::Node token = Named(pod.collector["env"], "GATEWAY_TOKEN")["valueFrom"]["secretKeyRef"];
  EXPECT_EQ(token["name"].Scalar(), docs[kSecret]["metadata"]["name"].Scalar());
  EXPECT_TRUE(docs[kSecret]["stringData"][token["key"].Scalar()]) << token["key"].Scalar();

  // The sidecars' programs read exactly the variables their containers set.
  EXPECT_EQ(ProgramReads(Pod::program(pod.responder)), Pod::variables(pod.responder));
  EXPECT_EQ(ProgramReads(Pod::program(pod.logger)), Pod::variables(pod.logger));
}

// A map's settings, one line each, "key: value" with the value whole (see
// Flow); a list gives one line per entry, a container its name alone, and a
// sidecar's program shows as <program>.
std::vector<std::string> Settings(const YAML::Node& map) {
  std::vector<std::string> out;
  for (const auto& entry : map) {
    const std::string key = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    if (key == "command") {
      EXPECT_TRUE(value[2].Scalar().ends_with("\n")) << "the program";
      out.push_back("command: [" + value[0].Scalar() + ", " + value[1].Scalar() + ", <program>]" +
                    (value.size() == 3 ? "" : " and more"));
    } else if (key == "containers") {
      for (const auto& container : value) out.push_back("container: " + container["name"].Scalar());
    } else if (value.IsSequence()) {
      for (const auto& item : value) out.push_back(key + ": " + Flow(item));
    } else {
      out.push_back(key + ": " + Flow(value));
    }
  }
  return out;
}

// The pod and each container, setting by setting.
TEST(DaemonSet, PodAndContainerSettings) {
  const Pod pod(Documents(Rendered()));
  const std::string control_plane_toleration =
      "tolerations: {key: node-role.kubernetes.io/control-plane, operator: Exists, effect: NoSchedule}";
  const std::string master_toleration =
      "tolerations: {key: node-role.kubernetes.io/master, operator: Exists, effect: NoSchedule}";
  EXPECT_EQ(Settings(pod.spec), (std::vector<std::string>{
                                    "serviceAccountName: vdr-node-agent",
                                    "hostPID: true",
                                    "hostNetwork: false",
                                    "dnsPolicy: ClusterFirst",
                                    "nodeSelector: {kubernetes.io/os: linux}",
                                    "container: vdr-node-agent",
                                    "container: custom-metrics",
                                    "container: process-metrics-logger",
                                    "volumes: {name: config, configMap: {name: vdr-node-agent-config}}",
                                    "volumes: {name: hostfs, hostPath: {path: /}}",
                                    "volumes: {name: process-logs, emptyDir: {}}",
                                    // Every node, control-plane nodes and nodes tainted NoExecute included.
                                    "tolerations: {operator: Exists, effect: NoSchedule}",
                                    "tolerations: {operator: Exists, effect: NoExecute}",
                                    control_plane_toleration,
                                    master_toleration,
                                }));
  const std::string node_name = "env: {name: K8S_NODE_NAME, valueFrom: {fieldRef: {fieldPath: spec.nodeName}}}";
  const std::string cluster_name = "env: {name: K8S_CLUSTER_NAME, value: " + kValues.cluster_name + "}";
  const std::string ou = "env: {name: OU, value: " + kValues.ou + "}";
  EXPECT_EQ(Settings(pod.collector),
            (std::vector<std::string>{
                "name: vdr-node-agent",
                "image: otel/opentelemetry-collector-contrib:0.113.0",
                "imagePullPolicy: IfNotPresent",
                "args: --config=/conf/config.yaml",
                node_name,
                cluster_name,
                "env: {name: GATEWAY_OTLP_ENDPOINT, value: https://" + kValues.gateway + "}",
                ou,
                "env: {name: GATEWAY_TOKEN, valueFrom: {secretKeyRef: {name: vdr-node-agent-token, key: token}}}",
                "ports: {name: metrics, containerPort: 8888, protocol: TCP}",
                "ports: {name: health, containerPort: 13133, protocol: TCP}",
                "livenessProbe: {httpGet: {path: /, port: 13133}, initialDelaySeconds: 30, periodSeconds: 30}",
                "readinessProbe: {httpGet: {path: /, port: 13133}, initialDelaySeconds: 10, periodSeconds: 10}",
                "resources: {requests: {cpu: 200m, memory: 400Mi}, limits: {cpu: 500m, memory: 800Mi}}",
                "volumeMounts: {name: config, mountPath: /conf, readOnly: true}",
                "volumeMounts: {name: hostfs, mountPath: /hostfs, readOnly: true, mountPropagation: HostToContainer}",
                "volumeMounts: {name: process-logs, mountPath: /var/log/otel-collector}",
            }));
  EXPECT_EQ(Settings(pod.responder),
            (std::vector<std::string>{
                "name: custom-metrics",
                "image: busybox:latest",
                "command: [/bin/sh, -c, <program>]",
                node_name,
                cluster_name,
                ou,
                "ports: {name: custom-metrics, containerPort: 9999, protocol: TCP}",
                "resources: {requests: {cpu: 10m, memory: 16Mi}, limits: {cpu: 50m, memory: 32Mi}}",
            }));
  EXPECT_EQ(Settings(pod.logger),
            (std::vector<std::string>{
                "name: process-metrics-logger",
                "image: busybox:latest",
                "command: [/bin/sh, -c, <program>]",
                "resources: {requests: {cpu: 10m, memory: 32Mi}, limits: {cpu: 100m, memory: 64Mi}}",
                "volumeMounts: {name: hostfs, mountPath: /hostfs, readOnly: true}",
                "volumeMounts: {name: process-logs, mountPath: /var/log/otel-collector}",
            }));
}

// Where a value's quoting or a list's style is part of the layout, and that
// nothing else is quoted or written in flow style.
TEST(K8sHostManifest, QuotingAndFlowStyleStandOnlyWhereTheLayoutPutsThem) {
  const auto docs = Documents(installer::K8sHostManifest);
  ASSERT_EQ(docs.size(), 7u);
  const std::string c0 = "spec template spec containers 0 ";
  const std::string c1 = "spec template spec containers 1 ";
  const std::map<int, std::set<std::string>> non_plain = {
      {kClusterRole, {"rules 0 apiGroups 0", "rules 0 verbs 0", "rules 0 verbs 1"}},
      {kConfigMap, {"data config.yaml"}},
      {kSecret, {"stringData token"}},
      {kDaemonSet,
       {"spec template metadata annotations vdr-node-agent/token-sha256", c0 + "env 1 value", c0 + "env 2 value",
        c0 + "env 3 value", c1 + "command 2", c1 + "env 1 value", c1 + "env 2 value",
        "spec template spec containers 2 command 2"}},
  };
  const std::map<int, std::set<std::string>> flow = {
      {kClusterRole, {"rules 0 apiGroups", "rules 0 verbs"}},
      {kDaemonSet, {"spec template spec volumes 2 emptyDir"}},
  };
  for (int doc = 0; doc < static_cast<int>(docs.size()); ++doc) {
    std::set<std::string> quoted;
    for (const auto& [path, node] : testlib::ScalarLeaves(docs[doc])) {
      if (node.Tag() != "?") quoted.insert(path);
    }
    EXPECT_EQ(quoted, non_plain.contains(doc) ? non_plain.at(doc) : std::set<std::string>{}) << "document " << doc;
    EXPECT_EQ(testlib::FlowPaths(docs[doc]), flow.contains(doc) ? flow.at(doc) : std::set<std::string>{})
        << "document " << doc;
  }
  // The scalars above that hold a run's value are double-quoted, so that any value can be escaped into them.
  for (const auto& line : Lines(std::string(installer::K8sHostManifest))) {
    if (line.find("PLACEHOLDER") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(: "[^"]*PLACEHOLDER"$)"))) << line;
    }
  }

  const YAML::Node config = Config(docs);
  std::set<std::string> quoted;
  for (const auto& [path, node] : testlib::ScalarLeaves(config)) {
    if (node.Tag() != "?") quoted.insert(path);
  }
  EXPECT_EQ(quoted, (std::set<std::string>{"extensions bearertokenauth token",
                                           "receivers prometheus/custom config scrape_configs 0 job_name",
                                           "receivers prometheus/custom config scrape_configs 0 static_configs 0 "
                                           "targets 0",
                                           "receivers filelog/process operators 0 timestamp layout"}));
  const std::set<std::string> config_text_lines = [&] {
    std::set<std::string> trimmed;
    for (const auto& line : Lines(At(docs[kConfigMap], "data config.yaml").Scalar())) trimmed.insert(Trimmed(line));
    return trimmed;
  }();
  for (const char* line : {R"(token: "${env:GATEWAY_TOKEN}")", "- job_name: 'custom-metrics'",
                           "- targets: ['localhost:9999']", "layout: '%Y-%m-%dT%H:%M:%SZ'"}) {
    EXPECT_TRUE(config_text_lines.contains(line)) << line;
  }
  std::set<std::string> pipeline_lists;
  for (const char* pipeline : {"metrics", "metrics/custom", "logs/process"}) {
    for (const char* kind : {"receivers", "processors", "exporters"}) {
      pipeline_lists.insert(std::string("service pipelines ") + pipeline + " " + kind);
    }
  }
  pipeline_lists.insert("service extensions");
  pipeline_lists.insert("receivers prometheus/custom config scrape_configs 0 static_configs 0 targets");
  EXPECT_EQ(testlib::FlowPaths(config), pipeline_lists);
}

TEST(CollectorConfig, SectionsComponentsAndSettings) {
  const YAML::Node config = Config(Documents(Rendered()));
  const auto enabled = [](const std::vector<std::string>& metrics) {
    std::string text;
    for (const auto& metric : metrics) text += (text.empty() ? "" : ", ") + metric + ": {enabled: true}";
    return "metrics: {" + text + "}";
  };
  EXPECT_EQ(Describe(config), "{extensions, receivers, processors, exporters, service}");
  EXPECT_EQ(Settings(config["extensions"]), (std::vector<std::string>{
                                                "health_check: {endpoint: 0.0.0.0:13133}",
                                                "bearertokenauth: {token: ${env:GATEWAY_TOKEN}}",
                                            }));
  EXPECT_EQ(Describe(config["receivers"]), "{hostmetrics, prometheus/custom, filelog/process}");
  EXPECT_EQ(Describe(config["receivers"]["hostmetrics"]), "{collection_interval, root_path, scrapers}");
  EXPECT_EQ(Settings(config["receivers"]["hostmetrics"]["scrapers"]),
            (std::vector<std::string>{
                "cpu: {" + enabled({"system.cpu.utilization"}) + "}",
                "disk: ~",
                "load: ~",
                "filesystem: {" + enabled({"system.filesystem.utilization"}) + "}",
                "memory: {" + enabled({"system.memory.utilization"}) + "}",
                "network: ~",
                "paging: ~",
                "processes: ~",
                "process: {mute_process_name_error: true, mute_process_exe_error: true, mute_process_io_error: true, "
                "mute_process_user_error: true, " +
                    enabled({"process.cpu.utilization", "process.memory.usage", "process.memory.virtual",
                             "process.disk.io", "process.threads"}) +
                    "}",
            }));
  EXPECT_EQ(At(config, "receivers hostmetrics collection_interval").Scalar(), "30s");
  EXPECT_EQ(At(config, "receivers hostmetrics root_path").Scalar(), "/hostfs");
  EXPECT_EQ(Flow(config["receivers"]["prometheus/custom"]),
            "{config: {scrape_configs: [{job_name: custom-metrics, scrape_interval: 60s, "
            "static_configs: [{targets: [localhost:9999]}]}]}}");
  EXPECT_EQ(Settings(config["receivers"]["filelog/process"]),
            (std::vector<std::string>{
                "include: /var/log/otel-collector/process-metrics.log",
                "start_at: end",
                "operators: {type: json_parser, timestamp: {parse_from: attributes.timestamp, "
                "layout: %Y-%m-%dT%H:%M:%SZ}}",
            }));
  EXPECT_EQ(Describe(config["processors"]), "{batch, memory_limiter, resource, resource/logs, resource/process}");
  EXPECT_EQ(Flow(config["processors"]["batch"]), "{send_batch_size: 100, timeout: 30s}");
  EXPECT_EQ(Flow(config["processors"]["memory_limiter"]), "{check_interval: 5s, limit_mib: 600, spike_limit_mib: 200}");
  const auto upsert = [](const std::string& key, const std::string& value) {
    return "attributes: {key: " + key + ", value: " + value + ", action: upsert}";
  };
  EXPECT_EQ(
      Settings(config["processors"]["resource"]),
      (std::vector<std::string>{upsert("instance", "${env:K8S_NODE_NAME}"), upsert("hostname", "${env:K8S_NODE_NAME}"),
                                upsert("job", "otel-hostmetrics"), upsert("ou", "${env:OU}"),
                                upsert("entity_id", "${env:K8S_CLUSTER_NAME}"), upsert("agent_type", "k8s-node")}));
  EXPECT_EQ(
      Settings(config["processors"]["resource/logs"]),
      (std::vector<std::string>{upsert("hostname", "${env:K8S_NODE_NAME}"), upsert("ou", "${env:OU}"),
                                upsert("job", "otel-journalctl-logs"), upsert("entity_id", "${env:K8S_CLUSTER_NAME}"),
                                upsert("agent_type", "k8s-node")}));
  EXPECT_EQ(
      Settings(config["processors"]["resource/process"]),
      (std::vector<std::string>{upsert("hostname", "${env:K8S_NODE_NAME}"), upsert("ou", "${env:OU}"),
                                upsert("job", "otel-process-metrics"), upsert("entity_id", "${env:K8S_CLUSTER_NAME}"),
                                upsert("log_type", "process_metrics"), upsert("agent_type", "k8s-node")}));
  EXPECT_EQ(Describe(config["exporters"]), "{otlphttp}");
  EXPECT_EQ(Settings(config["exporters"]["otlphttp"]),
            (std::vector<std::string>{
                "endpoint: ${env:GATEWAY_OTLP_ENDPOINT}",
                "auth: {authenticator: bearertokenauth}",
                "timeout: 30s",
                "retry_on_failure: {enabled: true, initial_interval: 5s, max_interval: 30s, max_elapsed_time: 5m}",
                "sending_queue: {enabled: true, num_consumers: 4, queue_size: 2000}",
            }));
  EXPECT_EQ(Describe(config["service"]), "{telemetry, extensions, pipelines}");
  EXPECT_EQ(Flow(config["service"]["telemetry"]), "{metrics: {address: 0.0.0.0:8888}}");
  EXPECT_EQ(Flow(config["service"]["extensions"]), "[health_check, bearertokenauth]");
  EXPECT_EQ(Settings(config["service"]["pipelines"]),
            (std::vector<std::string>{
                "metrics: {receivers: [hostmetrics], processors: [resource, batch, memory_limiter], "
                "exporters: [otlphttp]}",
                "metrics/custom: {receivers: [prometheus/custom], processors: [resource, batch, memory_limiter], "
                "exporters: [otlphttp]}",
                "logs/process: {receivers: [filelog/process], processors: [resource/process, batch, memory_limiter], "
                "exporters: [otlphttp]}",
            }));
}

TEST(CollectorConfig, EveryNamedComponentIsDefinedAndOnlyResourceLogsIsIdle) {
  const YAML::Node config = Config(Documents(Rendered()));
  std::map<std::string, std::set<std::string>> used;
  for (const auto& pipeline : config["service"]["pipelines"]) {
    for (const char* section : {"receivers", "processors", "exporters"}) {
      for (const auto& name : pipeline.second[section]) used[section].insert(name.Scalar());
    }
  }
  for (const auto& name : config["service"]["extensions"]) used["extensions"].insert(name.Scalar());
  std::map<std::string, std::set<std::string>> idle;
  for (const auto& [section, names] : used) {
    const YAML::Node defined = config[section];
    for (const auto& name : names) EXPECT_TRUE(defined[name]) << section << " " << name << " is used but not defined";
    for (const auto& entry : defined) {
      if (!names.contains(entry.first.Scalar())) idle[section].insert(entry.first.Scalar());
    }
  }
  EXPECT_EQ(idle, (std::map<std::string, std::set<std::string>>{{"processors", {"resource/logs"}}}));
}

// The configuration is the same text in every run: the run's values reach
// it only through the collector container's environment.
TEST(CollectorConfig, ReadsTheRunOnlyThroughTheCollectorsEnvironment) {
  const auto template_docs = Documents(installer::K8sHostManifest);
  const auto docs = Documents(Rendered());
  const std::string config = At(docs[kConfigMap], "data config.yaml").Scalar();
  EXPECT_EQ(config, At(template_docs[kConfigMap], "data config.yaml").Scalar());
  EXPECT_EQ(config.find("PLACEHOLDER"), std::string::npos);

  std::set<std::string> referenced;
  const std::regex reference(R"(\$\{env:([A-Za-z0-9_]+)\})");
  for (auto it = std::sregex_iterator(config.begin(), config.end(), reference); it != std::sregex_iterator(); ++it) {
    referenced.insert((*it)[1]);
  }
  std::set<std::string> collector_env;
  for (const auto& var : At(docs[kDaemonSet], "spec template spec containers 0 env")) {
    collector_env.insert(var["name"].Scalar());
  }
  const std::set<std::string> expected = {"GATEWAY_TOKEN", "GATEWAY_OTLP_ENDPOINT", "K8S_NODE_NAME", "OU",
                                          "K8S_CLUSTER_NAME"};
  EXPECT_EQ(referenced, expected);
  EXPECT_EQ(collector_env, expected);
}

TEST(K8sHostManifest, EachPlaceholderStandsOnlyWhereItsValueGoes) {
  const auto docs = Documents(installer::K8sHostManifest);
  ASSERT_EQ(docs.size(), 7u);
  const std::string c0 = "6 spec template spec containers 0 env ";
  const std::string c1 = "6 spec template spec containers 1 env ";
  const std::map<std::string, std::set<std::string>> expected = {
      {"GATEWAY_IP_PLACEHOLDER", {c0 + "2 value=https://GATEWAY_IP_PLACEHOLDER"}},
      {"OU_PLACEHOLDER", {c0 + "3 value=OU_PLACEHOLDER", c1 + "2 value=OU_PLACEHOLDER"}},
      {"CLUSTER_NAME_PLACEHOLDER", {c0 + "1 value=CLUSTER_NAME_PLACEHOLDER", c1 + "1 value=CLUSTER_NAME_PLACEHOLDER"}},
      {"GATEWAY_TOKEN_PLACEHOLDER", {"5 stringData token=GATEWAY_TOKEN_PLACEHOLDER"}},
      {"TOKEN_SHA256_PLACEHOLDER",
       {"6 spec template metadata annotations vdr-node-agent/token-sha256=TOKEN_SHA256_PLACEHOLDER"}},
  };
  const std::string text(installer::K8sHostManifest);
  for (const auto& [placeholder, places] : expected) {
    std::set<std::string> found;
    for (std::size_t doc = 0; doc < docs.size(); ++doc) {
      for (const auto& [path, node] : testlib::ScalarLeaves(docs[doc])) {
        if (node.Scalar().find(placeholder) != std::string::npos) {
          found.insert(std::to_string(doc) + " " + path + "=" + node.Scalar());
        }
      }
    }
    EXPECT_EQ(found, places);
    // Counted in the raw text as well, so that none hides in a comment.
    std::size_t count = 0;
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, places.size()) << placeholder;
    EXPECT_EQ(Rendered().find(placeholder), std::string::npos) << placeholder;
  }
}

TEST(K8sHostManifest, CommentsStandBeforeTheFieldsTheyIntroduce) {
  struct Comment {
    const char* text;
    const char* next;  // how the following line, at the same indentation, begins
  };
  const std::vector<Comment> comments = {
      // The collector configuration.
      {"# Host metrics - same scrapers as systemd agent", "hostmetrics:"},
      {"# Custom metrics for hostname identifier", "prometheus/custom:"},
      {"# Process metrics as logs - reads JSON process data from sidecar", "filelog/process:"},
      {"# Host metrics pipeline", "metrics:"},
      {"# Custom metrics pipeline (hostname identity)", "metrics/custom:"},
      {"# Process metrics as logs pipeline", "logs/process:"},
      // The DaemonSet.
      {"# Gateway JWT token for OIDC authentication - REPLACE THIS", "- name: GATEWAY_TOKEN"},
      {"# OTel collector configuration", "- name: config"},
      {"# Host root filesystem for hostmetrics", "- name: hostfs"},
      {"# Process metrics log from sidecar", "- name: process-logs"},
      {"# Sidecar: custom metrics server for hostname identity", "- name: custom-metrics"},
      {"# Sidecar: process metrics logger (same as systemd agent script)", "- name: process-metrics-logger"},
      {"# Configuration from ConfigMap", "- name: config"},
      {"# Host root filesystem", "- name: hostfs"},
      {"# Shared process metrics log between sidecar and collector", "- name: process-logs"},
      {"# Run on all nodes including control-plane/master", "- operator: Exists"},
  };
  const auto lines = Classify(std::string(installer::K8sHostManifest));
  std::size_t comment_lines = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].block == Line::kProgram || !Trimmed(lines[i].text).starts_with("#")) continue;
    ++comment_lines;
    if (i > 0 && lines[i - 1].text == "---") continue;  // a title
    const auto match = std::find_if(comments.begin(), comments.end(),
                                    [&](const Comment& c) { return Trimmed(lines[i].text) == c.text; });
    ASSERT_NE(match, comments.end()) << "unexpected comment: " << lines[i].text;
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(Indent(lines[i + 1].text), Indent(lines[i].text)) << match->text;
    EXPECT_TRUE(Trimmed(lines[i + 1].text).starts_with(match->next)) << match->text;
  }
  EXPECT_EQ(comment_lines, 7 + comments.size());
}

// Empty lines inside the configuration separate its sections, components,
// service groups and pipelines; the lines after them show which.
TEST(CollectorConfig, EmptyLinesSeparateSectionsComponentsAndPipelines) {
  const auto config = Lines(At(Documents(Rendered())[kConfigMap], "data config.yaml").Scalar());
  std::vector<std::string> after_empty;
  for (std::size_t i = 0; i + 1 < config.size(); ++i) {
    if (!config[i].empty()) continue;
    std::size_t next = i + 1;
    if (Trimmed(config[next]).starts_with("#")) ++next;
    after_empty.push_back(config[next]);
  }
  EXPECT_EQ(after_empty,
            (std::vector<std::string>{"receivers:", "  prometheus/custom:", "  filelog/process:", "processors:",
                                      "  memory_limiter:", "  resource:", "  resource/logs:", "  resource/process:",
                                      "exporters:", "service:", "  extensions: [health_check, bearertokenauth]",
                                      "  pipelines:", "    metrics/custom:", "    logs/process:"}));
}

TEST(K8sHostManifest, TextFollowsTheFormRules) {
  for (const std::string& text : {std::string(installer::K8sHostManifest), Rendered()}) {
    SCOPED_TRACE(&text == &Rendered() ? "rendered" : "template");
    for (const char c : text) {
      ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    }
    ASSERT_TRUE(text.starts_with("---\n# "));
    ASSERT_TRUE(text.ends_with("\n"));
    const auto lines = Classify(text);
    EXPECT_FALSE(lines.back().text.empty());
    EXPECT_NE(lines.back().text, "---");
    std::size_t separators = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i].text;
      if (line == "---") {
        ++separators;
        ASSERT_LT(i + 1, lines.size());
        EXPECT_TRUE(lines[i + 1].text.starts_with("# ")) << "line " << i + 2;
        if (i > 0) {
          EXPECT_TRUE(i >= 2 && lines[i - 1].text.empty() && !lines[i - 2].text.empty())
              << "one empty line before line " << i + 1;
        }
      }
      if (line.empty()) {
        EXPECT_TRUE(i + 1 < lines.size() && !lines[i + 1].text.empty()) << "two empty lines at " << i + 1;
        continue;
      }
      EXPECT_FALSE(line.ends_with(" ")) << "trailing blank at line " << i + 1;
      if (lines[i].block != Line::kProgram) {
        EXPECT_EQ(Indent(line) % 2, 0u) << "line " << i + 1 << ": " << line;
      }
    }
    EXPECT_EQ(separators, 7u);
  }
}

}  // namespace
