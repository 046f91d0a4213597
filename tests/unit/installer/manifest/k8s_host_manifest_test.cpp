// The embedded template, rendered with ordinary values and read back as data:
// the objects the cluster receives, the collector configuration inside the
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

const installer::ManifestValues kValues{"gw.example.test:4318", "6f1c2a3e-1b2c-4d5e-8f90-123456789abc", "prod-east",
                                        "abc"};
// SHA-256 of "abc".
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

enum Doc { kNamespace, kServiceAccount, kClusterRole, kBinding, kConfigMap, kSecret, kDaemonSet };

const std::string& Rendered() {
  static const std::string text = installer::RenderManifest(installer::K8sHostManifest, kValues);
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

TEST(K8sHostManifest, AccessObjectsConfigMapAndSecretHoldExactlyTheirFields) {
  const auto docs = Documents(Rendered());
  ASSERT_EQ(docs.size(), 7u);
  ExpectFields(docs[kNamespace], {{"", "{apiVersion, kind, metadata}"}});
  ExpectFields(docs[kServiceAccount], {{"", "{apiVersion, kind, metadata}"}});
  ExpectFields(docs[kClusterRole], {
                                       {"", "{apiVersion, kind, metadata, rules}"},
                                       {"rules", "[{apiGroups, resources, verbs}]"},
                                       {"rules 0 apiGroups", "[\"\"]"},
                                       {"rules 0 resources", "[nodes]"},
                                       {"rules 0 verbs", "[get, list]"},
                                   });
  ExpectFields(docs[kBinding], {
                                   {"", "{apiVersion, kind, metadata, roleRef, subjects}"},
                                   {"roleRef", "{apiGroup, kind, name}"},
                                   {"roleRef apiGroup", "rbac.authorization.k8s.io"},
                                   {"roleRef kind", "ClusterRole"},
                                   {"roleRef name", "vdr-node-agent"},
                                   {"subjects", "[{kind, name, namespace}]"},
                                   {"subjects 0 kind", "ServiceAccount"},
                                   {"subjects 0 name", "vdr-node-agent"},
                                   {"subjects 0 namespace", "veldra-collector-agent"},
                               });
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

TEST(K8sHostManifest, DaemonSetFieldByField) {
  const auto docs = Documents(Rendered());
  ASSERT_EQ(docs.size(), 7u);
  const std::string pod = "spec template spec ";
  const std::string c0 = pod + "containers 0 ";
  const std::string c1 = pod + "containers 1 ";
  const std::string c2 = pod + "containers 2 ";
  ExpectFields(
      docs[kDaemonSet],
      {
          {"", "{apiVersion, kind, metadata, spec}"},
          {"spec", "{selector, updateStrategy, template}"},
          {"spec selector", "{matchLabels}"},
          {"spec selector matchLabels", "{app}"},
          {"spec selector matchLabels app", "vdr-node-agent"},
          {"spec updateStrategy", "{type, rollingUpdate}"},
          {"spec updateStrategy type", "RollingUpdate"},
          {"spec updateStrategy rollingUpdate", "{maxUnavailable}"},
          {"spec updateStrategy rollingUpdate maxUnavailable", "1"},
          {"spec template", "{metadata, spec}"},
          {"spec template metadata", "{labels, annotations}"},
          {"spec template metadata labels", "{app}"},
          {"spec template metadata labels app", "vdr-node-agent"},
          {"spec template metadata annotations", "{vdr-node-agent/token-sha256}"},
          {"spec template metadata annotations vdr-node-agent/token-sha256", kAbcDigest},
          {"spec template spec",
           "{serviceAccountName, hostPID, hostNetwork, dnsPolicy, nodeSelector, containers, "
           "volumes, tolerations}"},
          {pod + "serviceAccountName", "vdr-node-agent"},
          {pod + "hostPID", "true"},
          {pod + "hostNetwork", "false"},
          {pod + "dnsPolicy", "ClusterFirst"},
          {pod + "nodeSelector", "{kubernetes.io/os}"},
          {pod + "nodeSelector kubernetes.io/os", "linux"},
          {pod + "containers",
           "[{name, image, imagePullPolicy, args, env, ports, livenessProbe, readinessProbe, resources, volumeMounts}, "
           "{name, image, command, env, ports, resources}, {name, image, command, resources, volumeMounts}]"},
          // The collector.
          {c0 + "name", "vdr-node-agent"},
          {c0 + "image", "otel/opentelemetry-collector-contrib:0.113.0"},
          {c0 + "imagePullPolicy", "IfNotPresent"},
          {c0 + "args", "[--config=/conf/config.yaml]"},
          {c0 + "env", "[{name, valueFrom}, {name, value}, {name, value}, {name, value}, {name, valueFrom}]"},
          {c0 + "env 0 name", "K8S_NODE_NAME"},
          {c0 + "env 0 valueFrom", "{fieldRef}"},
          {c0 + "env 0 valueFrom fieldRef", "{fieldPath}"},
          {c0 + "env 0 valueFrom fieldRef fieldPath", "spec.nodeName"},
          {c0 + "env 1 name", "K8S_CLUSTER_NAME"},
          {c0 + "env 1 value", kValues.cluster_name},
          {c0 + "env 2 name", "GATEWAY_OTLP_ENDPOINT"},
          {c0 + "env 2 value", "https://" + kValues.gateway},
          {c0 + "env 3 name", "OU"},
          {c0 + "env 3 value", kValues.ou},
          {c0 + "env 4 name", "GATEWAY_TOKEN"},
          {c0 + "env 4 valueFrom", "{secretKeyRef}"},
          {c0 + "env 4 valueFrom secretKeyRef", "{name, key}"},
          {c0 + "env 4 valueFrom secretKeyRef name", "vdr-node-agent-token"},
          {c0 + "env 4 valueFrom secretKeyRef key", "token"},
          {c0 + "ports", "[{name, containerPort, protocol}, {name, containerPort, protocol}]"},
          {c0 + "ports 0 name", "metrics"},
          {c0 + "ports 0 containerPort", "8888"},
          {c0 + "ports 0 protocol", "TCP"},
          {c0 + "ports 1 name", "health"},
          {c0 + "ports 1 containerPort", "13133"},
          {c0 + "ports 1 protocol", "TCP"},
          {c0 + "livenessProbe", "{httpGet, initialDelaySeconds, periodSeconds}"},
          {c0 + "livenessProbe httpGet", "{path, port}"},
          {c0 + "livenessProbe httpGet path", "/"},
          {c0 + "livenessProbe httpGet port", "13133"},
          {c0 + "livenessProbe initialDelaySeconds", "30"},
          {c0 + "livenessProbe periodSeconds", "30"},
          {c0 + "readinessProbe", "{httpGet, initialDelaySeconds, periodSeconds}"},
          {c0 + "readinessProbe httpGet", "{path, port}"},
          {c0 + "readinessProbe httpGet path", "/"},
          {c0 + "readinessProbe httpGet port", "13133"},
          {c0 + "readinessProbe initialDelaySeconds", "10"},
          {c0 + "readinessProbe periodSeconds", "10"},
          {c0 + "resources", "{requests, limits}"},
          {c0 + "resources requests", "{cpu, memory}"},
          {c0 + "resources requests cpu", "200m"},
          {c0 + "resources requests memory", "400Mi"},
          {c0 + "resources limits", "{cpu, memory}"},
          {c0 + "resources limits cpu", "500m"},
          {c0 + "resources limits memory", "800Mi"},
          {c0 + "volumeMounts",
           "[{name, mountPath, readOnly}, {name, mountPath, readOnly, mountPropagation}, {name, mountPath}]"},
          {c0 + "volumeMounts 0 name", "config"},
          {c0 + "volumeMounts 0 mountPath", "/conf"},
          {c0 + "volumeMounts 0 readOnly", "true"},
          {c0 + "volumeMounts 1 name", "hostfs"},
          {c0 + "volumeMounts 1 mountPath", "/hostfs"},
          {c0 + "volumeMounts 1 readOnly", "true"},
          {c0 + "volumeMounts 1 mountPropagation", "HostToContainer"},
          {c0 + "volumeMounts 2 name", "process-logs"},
          {c0 + "volumeMounts 2 mountPath", "/var/log/otel-collector"},
          // The identity responder.
          {c1 + "name", "custom-metrics"},
          {c1 + "image", "busybox:latest"},
          {c1 + "command 0", "/bin/sh"},
          {c1 + "command 1", "-c"},
          {c1 + "env", "[{name, valueFrom}, {name, value}, {name, value}]"},
          {c1 + "env 0 name", "K8S_NODE_NAME"},
          {c1 + "env 0 valueFrom", "{fieldRef}"},
          {c1 + "env 0 valueFrom fieldRef", "{fieldPath}"},
          {c1 + "env 0 valueFrom fieldRef fieldPath", "spec.nodeName"},
          {c1 + "env 1 name", "K8S_CLUSTER_NAME"},
          {c1 + "env 1 value", kValues.cluster_name},
          {c1 + "env 2 name", "OU"},
          {c1 + "env 2 value", kValues.ou},
          {c1 + "ports", "[{name, containerPort, protocol}]"},
          {c1 + "ports 0 name", "custom-metrics"},
          {c1 + "ports 0 containerPort", "9999"},
          {c1 + "ports 0 protocol", "TCP"},
          {c1 + "resources", "{requests, limits}"},
          {c1 + "resources requests", "{cpu, memory}"},
          {c1 + "resources requests cpu", "10m"},
          {c1 + "resources requests memory", "16Mi"},
          {c1 + "resources limits", "{cpu, memory}"},
          {c1 + "resources limits cpu", "50m"},
          {c1 + "resources limits memory", "32Mi"},
          // The process logger.
          {c2 + "name", "process-metrics-logger"},
          {c2 + "image", "busybox:latest"},
          {c2 + "command 0", "/bin/sh"},
          {c2 + "command 1", "-c"},
          {c2 + "resources", "{requests, limits}"},
          {c2 + "resources requests", "{cpu, memory}"},
          {c2 + "resources requests cpu", "10m"},
          {c2 + "resources requests memory", "32Mi"},
          {c2 + "resources limits", "{cpu, memory}"},
          {c2 + "resources limits cpu", "100m"},
          {c2 + "resources limits memory", "64Mi"},
          {c2 + "volumeMounts", "[{name, mountPath, readOnly}, {name, mountPath}]"},
          {c2 + "volumeMounts 0 name", "hostfs"},
          {c2 + "volumeMounts 0 mountPath", "/hostfs"},
          {c2 + "volumeMounts 0 readOnly", "true"},
          {c2 + "volumeMounts 1 name", "process-logs"},
          {c2 + "volumeMounts 1 mountPath", "/var/log/otel-collector"},
          // Volumes and placement.
          {pod + "volumes", "[{name, configMap}, {name, hostPath}, {name, emptyDir}]"},
          {pod + "volumes 0 name", "config"},
          {pod + "volumes 0 configMap", "{name}"},
          {pod + "volumes 0 configMap name", "vdr-node-agent-config"},
          {pod + "volumes 1 name", "hostfs"},
          {pod + "volumes 1 hostPath", "{path}"},
          {pod + "volumes 1 hostPath path", "/"},
          {pod + "volumes 2 name", "process-logs"},
          {pod + "volumes 2 emptyDir", "{}"},
          {pod + "tolerations",
           "[{operator, effect}, {operator, effect}, {key, operator, effect}, {key, operator, effect}]"},
          {pod + "tolerations 0 operator", "Exists"},
          {pod + "tolerations 0 effect", "NoSchedule"},
          {pod + "tolerations 1 operator", "Exists"},
          {pod + "tolerations 1 effect", "NoExecute"},
          {pod + "tolerations 2 key", "node-role.kubernetes.io/control-plane"},
          {pod + "tolerations 2 operator", "Exists"},
          {pod + "tolerations 2 effect", "NoSchedule"},
          {pod + "tolerations 3 key", "node-role.kubernetes.io/master"},
          {pod + "tolerations 3 operator", "Exists"},
          {pod + "tolerations 3 effect", "NoSchedule"},
      });
  for (const auto& sidecar : {c1, c2}) {
    const YAML::Node command = At(docs[kDaemonSet], sidecar + "command");
    ASSERT_EQ(command.size(), 3u) << sidecar;
    EXPECT_TRUE(command[2].Scalar().ends_with("\n")) << sidecar << "program";
  }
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
  const std::string host = "receivers hostmetrics ";
  const std::string scrapers = host + "scrapers ";
  const std::string scrape = "receivers prometheus/custom config scrape_configs ";
  const std::string filelog = "receivers filelog/process ";
  const std::string otlp = "exporters otlphttp ";
  ExpectFields(
      config,
      {
          {"", "{extensions, receivers, processors, exporters, service}"},
          {"extensions", "{health_check, bearertokenauth}"},
          {"extensions health_check", "{endpoint}"},
          {"extensions health_check endpoint", "0.0.0.0:13133"},
          {"extensions bearertokenauth", "{token}"},
          {"extensions bearertokenauth token", "${env:GATEWAY_TOKEN}"},
          {"receivers", "{hostmetrics, prometheus/custom, filelog/process}"},
          {"receivers hostmetrics", "{collection_interval, root_path, scrapers}"},
          {host + "collection_interval", "30s"},
          {host + "root_path", "/hostfs"},
          {host + "scrapers", "{cpu, disk, load, filesystem, memory, network, paging, processes, process}"},
          {scrapers + "cpu", "{metrics}"},
          {scrapers + "cpu metrics", "{system.cpu.utilization}"},
          {scrapers + "disk", "~"},
          {scrapers + "load", "~"},
          {scrapers + "filesystem", "{metrics}"},
          {scrapers + "filesystem metrics", "{system.filesystem.utilization}"},
          {scrapers + "memory", "{metrics}"},
          {scrapers + "memory metrics", "{system.memory.utilization}"},
          {scrapers + "network", "~"},
          {scrapers + "paging", "~"},
          {scrapers + "processes", "~"},
          {scrapers + "process",
           "{mute_process_name_error, mute_process_exe_error, mute_process_io_error, mute_process_user_error, "
           "metrics}"},
          {scrapers + "process mute_process_name_error", "true"},
          {scrapers + "process mute_process_exe_error", "true"},
          {scrapers + "process mute_process_io_error", "true"},
          {scrapers + "process mute_process_user_error", "true"},
          {scrapers + "process metrics",
           "{process.cpu.utilization, process.memory.usage, process.memory.virtual, process.disk.io, process.threads}"},
          {"receivers prometheus/custom", "{config}"},
          {"receivers prometheus/custom config", "{scrape_configs}"},
          {scrape.substr(0, scrape.size() - 1), "[{job_name, scrape_interval, static_configs}]"},
          {scrape + "0 job_name", "custom-metrics"},
          {scrape + "0 scrape_interval", "60s"},
          {scrape + "0 static_configs", "[{targets}]"},
          {scrape + "0 static_configs 0 targets", "[localhost:9999]"},
          {"receivers filelog/process", "{include, start_at, operators}"},
          {filelog + "include", "[/var/log/otel-collector/process-metrics.log]"},
          {filelog + "start_at", "end"},
          {filelog + "operators", "[{type, timestamp}]"},
          {filelog + "operators 0 type", "json_parser"},
          {filelog + "operators 0 timestamp", "{parse_from, layout}"},
          {filelog + "operators 0 timestamp parse_from", "attributes.timestamp"},
          {filelog + "operators 0 timestamp layout", "%Y-%m-%dT%H:%M:%SZ"},
          {"processors", "{batch, memory_limiter, resource, resource/logs, resource/process}"},
          {"processors batch", "{send_batch_size, timeout}"},
          {"processors batch send_batch_size", "100"},
          {"processors batch timeout", "30s"},
          {"processors memory_limiter", "{check_interval, limit_mib, spike_limit_mib}"},
          {"processors memory_limiter check_interval", "5s"},
          {"processors memory_limiter limit_mib", "600"},
          {"processors memory_limiter spike_limit_mib", "200"},
          {"exporters", "{otlphttp}"},
          {"exporters otlphttp", "{endpoint, auth, timeout, retry_on_failure, sending_queue}"},
          {otlp + "endpoint", "${env:GATEWAY_OTLP_ENDPOINT}"},
          {otlp + "auth", "{authenticator}"},
          {otlp + "auth authenticator", "bearertokenauth"},
          {otlp + "timeout", "30s"},
          {otlp + "retry_on_failure", "{enabled, initial_interval, max_interval, max_elapsed_time}"},
          {otlp + "retry_on_failure enabled", "true"},
          {otlp + "retry_on_failure initial_interval", "5s"},
          {otlp + "retry_on_failure max_interval", "30s"},
          {otlp + "retry_on_failure max_elapsed_time", "5m"},
          {otlp + "sending_queue", "{enabled, num_consumers, queue_size}"},
          {otlp + "sending_queue enabled", "true"},
          {otlp + "sending_queue num_consumers", "4"},
          {otlp + "sending_queue queue_size", "2000"},
          {"service", "{telemetry, extensions, pipelines}"},
          {"service telemetry", "{metrics}"},
          {"service telemetry metrics", "{address}"},
          {"service telemetry metrics address", "0.0.0.0:8888"},
          {"service extensions", "[health_check, bearertokenauth]"},
          {"service pipelines", "{metrics, metrics/custom, logs/process}"},
          {"service pipelines metrics", "{receivers, processors, exporters}"},
          {"service pipelines metrics receivers", "[hostmetrics]"},
          {"service pipelines metrics processors", "[resource, batch, memory_limiter]"},
          {"service pipelines metrics exporters", "[otlphttp]"},
          {"service pipelines metrics/custom", "{receivers, processors, exporters}"},
          {"service pipelines metrics/custom receivers", "[prometheus/custom]"},
          {"service pipelines metrics/custom processors", "[resource, batch, memory_limiter]"},
          {"service pipelines metrics/custom exporters", "[otlphttp]"},
          {"service pipelines logs/process", "{receivers, processors, exporters}"},
          {"service pipelines logs/process receivers", "[filelog/process]"},
          {"service pipelines logs/process processors", "[resource/process, batch, memory_limiter]"},
          {"service pipelines logs/process exporters", "[otlphttp]"},
      });
  // Every metric named is switched on, and nothing else is said about it.
  for (const char* scraper : {"cpu", "filesystem", "memory", "process"}) {
    for (const auto& metric : At(config, scrapers + scraper + " metrics")) {
      EXPECT_EQ(Describe(metric.second), "{enabled}") << metric.first.Scalar();
      EXPECT_EQ(Describe(metric.second["enabled"]), "true") << metric.first.Scalar();
    }
  }
  const std::map<std::string, std::vector<std::string>> attributes = {
      {"resource",
       {"instance=${env:K8S_NODE_NAME}", "hostname=${env:K8S_NODE_NAME}", "job=otel-hostmetrics", "ou=${env:OU}",
        "entity_id=${env:K8S_CLUSTER_NAME}", "agent_type=k8s-node"}},
      {"resource/logs",
       {"hostname=${env:K8S_NODE_NAME}", "ou=${env:OU}", "job=otel-journalctl-logs",
        "entity_id=${env:K8S_CLUSTER_NAME}", "agent_type=k8s-node"}},
      {"resource/process",
       {"hostname=${env:K8S_NODE_NAME}", "ou=${env:OU}", "job=otel-process-metrics",
        "entity_id=${env:K8S_CLUSTER_NAME}", "log_type=process_metrics", "agent_type=k8s-node"}},
  };
  for (const auto& [processor, expected] : attributes) {
    const YAML::Node processor_node = At(config, "processors " + processor);
    EXPECT_EQ(Describe(processor_node), "{attributes}");
    std::vector<std::string> actual;
    for (const auto& entry : processor_node["attributes"]) {
      EXPECT_EQ(Describe(entry), "{key, value, action}") << processor;
      EXPECT_EQ(entry["action"].Scalar(), "upsert") << processor;
      actual.push_back(entry["key"].Scalar() + "=" + entry["value"].Scalar());
    }
    EXPECT_EQ(actual, expected) << processor;
  }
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
