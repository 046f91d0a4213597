// The embedded template, rendered and read back as data: what the pod may do
// on a node (its users, capabilities, mounts and the process logger's narrower
// view), what the role grants, how the pod's parts fit together, where the
// run's values go and that they stay there. Every other line is held by one
// golden rendering, k8s_host_manifest.golden.yaml, whose diff shows any change.
#include "installer/manifest/k8s_host_manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "installer/manifest/manifest_render.h"
#include "testlib/golden.h"
#include "testlib/yaml_tree.h"

namespace {

using testlib::At;
using testlib::Describe;
using testlib::Flow;

// Ordinary values, so that the golden file shows the layout, not the escaping.
const installer::ManifestValues kValues{"gw.example.test:4318", "6f1c2a3e-1b2c-4d5e-8f90-123456789abc", "prod-east",
                                        "abc"};

enum Doc { kNamespace, kServiceAccount, kClusterRole, kBinding, kConfigMap, kSecret, kDaemonSet };

std::string Render(const installer::ManifestValues& values) {
  return installer::RenderManifest(installer::K8sHostManifest, values).value();
}

const std::string& Rendered() {
  static const std::string text = Render(kValues);
  return text;
}

std::vector<YAML::Node> Documents(std::string_view text) { return YAML::LoadAll(std::string(text)); }

YAML::Node Config(const std::vector<YAML::Node>& docs) {
  return YAML::Load(At(docs.at(kConfigMap), "data config.yaml").Scalar());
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

// A line of the manifest, and whether a sidecar's program holds it.
struct Line {
  std::string text;
  bool in_program = false;
};

std::vector<Line> Classify(const std::string& text) {
  std::vector<Line> out;
  std::size_t opener_indent = 0;
  bool in_block = false, program = false;
  for (const auto& text_line : Lines(text)) {
    if (in_block && !text_line.empty() && Indent(text_line) <= opener_indent) in_block = false;
    out.push_back({text_line, in_block && program});
    if (!in_block && text_line.ends_with("|")) {
      opener_indent = Indent(text_line);
      in_block = true;
      program = text_line.substr(opener_indent) == "- |";
    }
  }
  return out;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Any change to the rendered text shows here as a diff; once it is meant,
// VELDRA_UPDATE_GOLDEN=1 writes the file anew for review (CONTRIBUTING.md).
TEST(K8sHostManifest, RendersAsTheGoldenFile) {
  testlib::ExpectMatchesGolden(
      Rendered(), std::string(VELDRA_TEST_DATA) + "/unit/installer/manifest/k8s_host_manifest.golden.yaml");
}

// One apply creates the namespace before what goes into it; outside it stand
// only the role and its binding, so that the README's two removal commands
// (the namespace, then clusterrolebinding,clusterrole vdr-node-agent) leave
// nothing of the agent behind.
TEST(K8sHostManifest, EverythingButTheClusterWideAccessLivesInTheAgentsNamespace) {
  const auto docs = Documents(Rendered());
  ASSERT_EQ(docs.size(), 7u);
  EXPECT_EQ(docs[0]["kind"].Scalar(), "Namespace");
  EXPECT_EQ(At(docs[0], "metadata name").Scalar(), "veldra-collector-agent");
  std::set<std::string> cluster_wide;
  for (std::size_t i = 1; i < docs.size(); ++i) {
    const std::string object = At(docs[i], "kind").Scalar() + "/" + At(docs[i], "metadata name").Scalar();
    if (docs[i]["metadata"]["namespace"]) {
      EXPECT_EQ(docs[i]["metadata"]["namespace"].Scalar(), "veldra-collector-agent") << object;
    } else {
      cluster_wide.insert(object);
    }
  }
  EXPECT_EQ(cluster_wide, (std::set<std::string>{"ClusterRole/vdr-node-agent", "ClusterRoleBinding/vdr-node-agent"}));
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
  ASSERT_EQ(role["kind"].Scalar(), "ClusterRole");
  // Keys beyond these (nonResourceURLs, resourceNames) would grant what Grants does not list.
  EXPECT_EQ(Describe(role["rules"]), "[{apiGroups, resources, verbs}]");
  EXPECT_EQ(Grants(role), (std::set<std::string>{"/nodes:get", "/nodes:list"}));
  const std::string role_group = role["apiVersion"].Scalar().substr(0, role["apiVersion"].Scalar().find('/'));
  const YAML::Node& binding = docs[kBinding];
  EXPECT_EQ(Flow(binding["roleRef"]),
            "{apiGroup: " + role_group + ", kind: ClusterRole, name: " + role["metadata"]["name"].Scalar() + "}");
  EXPECT_EQ(Flow(binding["subjects"]), "[{kind: ServiceAccount, name: " + account["metadata"]["name"].Scalar() +
                                           ", namespace: " + account["metadata"]["namespace"].Scalar() + "}]");
  EXPECT_EQ(At(docs[kDaemonSet], "spec template spec serviceAccountName").Scalar(),
            account["metadata"]["name"].Scalar());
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

// Each container runs as its own user, never root, with nothing more than an
// unprivileged process has: no capabilities, no way to gain privileges, a
// root filesystem it cannot change; the pod under the runtime's default
// seccomp filter. The collector's user is the one its published image
// declares; the sidecars run as nobody.
TEST(AgentPod, EachContainerRunsAsItsUserWithoutPrivileges) {
  const struct {
    const char* container;
    const char* user;  // runAsUser, and runAsGroup the same
  } cases[] = {
      {"vdr-node-agent", "10001"},
      {"custom-metrics", "65534"},
      {"process-metrics-logger", "65534"},
  };
  const Pod pod(Documents(Rendered()));
  ASSERT_EQ(pod.spec["containers"].size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    std::string expected = "{runAsNonRoot: true, runAsUser: ";
    expected.append(c.user).append(", runAsGroup: ").append(c.user);
    expected += ", allowPrivilegeEscalation: false, readOnlyRootFilesystem: true, capabilities: {drop: [ALL]}}";
    EXPECT_EQ(Flow(Named(pod.spec["containers"], c.container)["securityContext"]), expected);
  }
  EXPECT_EQ(Flow(pod.spec["securityContext"]), "{seccompProfile: {type: RuntimeDefault}}");
  // Nothing else in the pod that would share more of the node or run apart from the three.
  const YAML::Node& spec = pod.spec;
  EXPECT_EQ(Flow(spec["hostNetwork"]), "false");
  for (const char* key : {"hostIPC", "hostUsers", "initContainers", "ephemeralContainers", "shareProcessNamespace"}) {
    EXPECT_FALSE(spec[key]) << key;
  }
}

// The node's files reach the pod read-only and only where they are read: the
// collector's host metrics need the node's whole tree with every mount under
// it (hence HostToContainer), the process logger the process table alone.
TEST(AgentPod, HostPathsAreReadOnlyAndTheLoggerSeesTheProcessTableAlone) {
  const auto docs = Documents(Rendered());
  ASSERT_EQ(docs.size(), 7u);
  const Pod pod(docs);

  std::map<std::string, std::string> host_paths;
  for (const auto& volume : pod.spec["volumes"]) {
    if (volume["hostPath"]) host_paths[volume["name"].Scalar()] = volume["hostPath"]["path"].Scalar();
  }
  EXPECT_EQ(host_paths, (std::map<std::string, std::string>{{"hostfs", "/"}, {"host-proc", "/proc"}}));

  std::map<std::string, std::set<std::string>> host_mounts;  // container -> "volume at path"
  for (const auto& container : pod.spec["containers"]) {
    for (const auto& mount : container["volumeMounts"]) {
      const std::string volume = mount["name"].Scalar();
      if (!host_paths.contains(volume)) continue;
      host_mounts[container["name"].Scalar()].insert(volume + " at " + mount["mountPath"].Scalar());
      EXPECT_EQ(Flow(mount["readOnly"]), "true") << container["name"].Scalar() << " " << volume;
    }
  }
  EXPECT_EQ(host_mounts, (std::map<std::string, std::set<std::string>>{
                             {"vdr-node-agent", {"hostfs at /hostfs"}},
                             {"process-metrics-logger", {"host-proc at /hostfs/proc"}},
                         }));
  EXPECT_EQ(Named(pod.collector["volumeMounts"], "hostfs")["mountPropagation"].Scalar(), "HostToContainer");

  // What each reads lies under its mount: the collector's root path, and the
  // logger's process table, the one place of the node its program names.
  EXPECT_EQ(At(Config(docs), "receivers hostmetrics root_path").Scalar(), Pod::mountPath(pod.collector, "hostfs"));
  const std::string program = Pod::program(pod.logger);
  EXPECT_NE(program.find("proc=" + Pod::mountPath(pod.logger, "host-proc") + "\n"), std::string::npos);
  EXPECT_EQ(Count(program, "/hostfs"), 1u);
}

// The installer polls the DaemonSet vdr-node-agent in the agent's namespace
// and lists its pods by the label app=vdr-node-agent: the DaemonSet looks
// after exactly the pods that carry that label.
TEST(DaemonSet, OwnsThePodsTheInstallerLists) {
  const auto docs = Documents(Rendered());
  ASSERT_EQ(docs.size(), 7u);
  const YAML::Node& daemon_set = docs[kDaemonSet];
  EXPECT_EQ(Flow(daemon_set["metadata"]["name"]), "vdr-node-agent");
  EXPECT_EQ(Flow(At(daemon_set, "spec selector")), "{matchLabels: {app: vdr-node-agent}}");
  EXPECT_EQ(Flow(At(daemon_set, "spec template metadata labels")), "{app: vdr-node-agent}");
}

// Each container finds what it reads where another part puts it: the
// configuration file, the process log, the ports, the token and the
// variables its program reads.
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
  EXPECT_NE(Pod::program(pod.responder).find("nc -ll -p " + PortOf(target) + " -e "), std::string::npos);

  // The token, from the Secret's one key.
  const YAML::Node token = Named(pod.collector["env"], "GATEWAY_TOKEN")["valueFrom"]["secretKeyRef"];
  EXPECT_EQ(token["name"].Scalar(), docs[kSecret]["metadata"]["name"].Scalar());
  EXPECT_TRUE(docs[kSecret]["stringData"][token["key"].Scalar()]) << token["key"].Scalar();

  // The sidecars' programs read exactly the variables their containers set.
  EXPECT_EQ(ProgramReads(Pod::program(pod.responder)), Pod::variables(pod.responder));
  EXPECT_EQ(ProgramReads(Pod::program(pod.logger)), Pod::variables(pod.logger));
}

// No container calls the Kubernetes API, so none gets the account's token.
TEST(AgentPod, MountsNoServiceAccountToken) {
  const Pod pod(Documents(Rendered()));
  EXPECT_EQ(Flow(pod.spec["automountServiceAccountToken"]), "false");
  for (const auto& container : pod.spec["containers"]) {
    for (const auto& mount : container["volumeMounts"]) {
      EXPECT_NE(mount["mountPath"].Scalar(), "/var/run/secrets/kubernetes.io/serviceaccount");
    }
  }
}

// The kubelet expands $(NAME) and $$ in a container's command and args too:
// the programs must hold neither, so that each runs as the sidecar tests run it.
TEST(AgentPod, CommandsAreLeftAsWrittenByTheKubelet) {
  const Pod pod(Documents(Rendered()));
  const std::regex reference(R"(\$\$|\$\([A-Za-z_][A-Za-z0-9_.-]*\))");
  for (const auto& container : pod.spec["containers"]) {
    for (const char* field : {"command", "args"}) {
      for (const auto& item : container[field]) {
        std::smatch found;
        EXPECT_FALSE(std::regex_search(item.Scalar(), found, reference))
            << container["name"].Scalar() << " " << field << " holds " << found.str();
      }
    }
  }
}

// Mebibytes of a quantity written in Mi, or 0.
std::uint64_t Mebibytes(const YAML::Node& quantity) {
  const std::string& text = quantity.Scalar();
  if (text == "0") return 0;
  EXPECT_TRUE(text.ends_with("Mi")) << text;
  return std::stoull(text.substr(0, text.size() - 2));
}

// The process log's volume holds what the logger's cap lets the log reach,
// twice (a dropped log that the collector still reads beside the new one),
// and the containers' storage limits hold that volume and their own logs,
// which the kubelet keeps to five files of 10 MiB by default. No container
// asks for storage: a node whose kubelet reports none must still take the
// pod, and a request left out would be taken to be the limit.
TEST(AgentPod, StorageLimitsHoldTheCappedProcessLog) {
  const Pod pod(Documents(Rendered()));
  std::smatch cap;
  const std::string program = Pod::program(pod.logger);
  ASSERT_TRUE(std::regex_search(program, cap, std::regex(R"(-gt ([0-9]+) \])")));
  // Past the cap by one sweep at most: 10,000 records of up to 300 bytes.
  const std::uint64_t log_mib = (std::stoull(cap[1]) + std::uint64_t{10000} * 300 + (1U << 20) - 1) >> 20;
  const std::uint64_t volume = Mebibytes(Named(pod.spec["volumes"], "process-logs")["emptyDir"]["sizeLimit"]);
  EXPECT_GE(volume, 2 * log_mib);
  constexpr std::uint64_t kContainerLogMib = std::uint64_t{5} * 10;
  std::uint64_t limits = 0;
  for (const auto& container : pod.spec["containers"]) {
    SCOPED_TRACE(container["name"].Scalar());
    const YAML::Node resources = container["resources"];
    ASSERT_TRUE(resources["requests"]["ephemeral-storage"]);
    EXPECT_EQ(resources["requests"]["ephemeral-storage"].Scalar(), "0");
    const std::uint64_t limit = Mebibytes(resources["limits"]["ephemeral-storage"]);
    EXPECT_GE(limit, kContainerLogMib);
    limits += limit;
  }
  // The writer of the volume is limited to no less than the volume.
  EXPECT_GE(Mebibytes(pod.logger["resources"]["limits"]["ephemeral-storage"]), volume);
  // The kubelet evicts a pod whose volumes and containers use more than the sum of its limits.
  EXPECT_GE(limits, volume + pod.spec["containers"].size() * kContainerLogMib);
}

// Whether one node selector term takes a node with `labels`, as the
// scheduler reads In and NotIn (a missing label is not in any set).
bool TermTakes(const YAML::Node& term, const std::map<std::string, std::string>& labels) {
  for (const auto& expression : term["matchExpressions"]) {
    const auto label = labels.find(expression["key"].Scalar());
    bool listed = false;
    for (const auto& value : expression["values"]) listed |= label != labels.end() && label->second == value.Scalar();
    const std::string& op = expression["operator"].Scalar();
    EXPECT_TRUE(op == "In" || op == "NotIn") << op;
    if ((op == "In") != listed) return false;
  }
  return true;
}

// The pod goes to every Linux node but those where no DaemonSet pod can run
// (EKS Fargate, virtual kubelets), whatever else their labels say.
TEST(AgentPod, GoesToEveryLinuxNodeThatCanRunIt) {
  const Pod pod(Documents(Rendered()));
  const YAML::Node terms =
      pod.spec["affinity"]["nodeAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"]["nodeSelectorTerms"];
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(Describe(pod.spec["affinity"]), "{nodeAffinity}");
  const struct {
    std::map<std::string, std::string> labels;
    bool takes;
  } nodes[] = {
      {{{"kubernetes.io/os", "linux"}}, true},
      {{{"kubernetes.io/os", "linux"}, {"type", "kwok"}, {"eks.amazonaws.com/compute-type", "ec2"}}, true},
      {{{"kubernetes.io/os", "linux"}, {"eks.amazonaws.com/compute-type", "hybrid"}}, true},
      {{{"kubernetes.io/os", "linux"}, {"eks.amazonaws.com/compute-type", "fargate"}}, false},
      {{{"kubernetes.io/os", "linux"}, {"type", "virtual-kubelet"}}, false},
      {{{"kubernetes.io/os", "windows"}}, false},
      {{}, false},
  };
  for (const auto& node : nodes) {
    SCOPED_TRACE(::testing::PrintToString(node.labels));
    EXPECT_EQ(TermTakes(terms[0], node.labels), node.takes);
  }
}

// The filesystem scraper reports the node's own mounts and leaves out the
// kubelet's and the container runtime's (workloads' volumes, images' layers,
// pods' shm), which the collector could not read anyway.
TEST(CollectorConfig, FilesystemsAreTheNodesOwn) {
  const YAML::Node filesystem = Config(Documents(Rendered()))["receivers"]["hostmetrics"]["scrapers"]["filesystem"];
  const YAML::Node mounts = filesystem["exclude_mount_points"];
  ASSERT_EQ(mounts["match_type"].Scalar(), "regexp");
  const auto excluded = [&](const std::string& mount_point) {
    for (const auto& pattern : mounts["mount_points"]) {
      if (std::regex_search(mount_point, std::regex(pattern.Scalar()))) return true;
    }
    return false;
  };
  for (const char* kept : {"/", "/boot", "/boot/efi", "/home", "/var", "/var/lib", "/var/lib/etcd", "/data",
                           "/mnt/disks/ssd0", "/srv/var/lib/kubelet-backup"}) {
    EXPECT_FALSE(excluded(kept)) << kept;
  }
  for (const char* left_out :
       {"/var/lib/kubelet/pods/5c1e/volumes/kubernetes.io~csi/pvc-1/mount",
        "/var/lib/kubelet/plugins/kubernetes.io/csi/ebs.csi.aws.com/0a1b/globalmount",
        "/var/lib/kubelet/pods/5c1e/volume-subpaths/cfg/app/0",
        "/run/containerd/io.containerd.grpc.v1.cri/sandboxes/ab/shm",
        "/var/lib/containerd/io.containerd.snapshotter.v1.overlayfs/snapshots/1/fs",
        "/var/lib/docker/overlay2/x/merged", "/run/k3s/containerd/io.containerd.runtime.v2.task/k8s.io/ab/rootfs",
        "/dev/shm", "/proc/sys/fs/binfmt_misc", "/sys/fs/cgroup", "/snap/core/1"}) {
    EXPECT_TRUE(excluded(left_out)) << left_out;
  }
  std::set<std::string> types;
  for (const auto& type : filesystem["exclude_fs_types"]["fs_types"]) types.insert(type.Scalar());
  EXPECT_EQ(filesystem["exclude_fs_types"]["match_type"].Scalar(), "strict");
  for (const char* type : {"overlay", "proc", "sysfs", "cgroup2", "nsfs", "squashfs", "tracefs", "devtmpfs"}) {
    EXPECT_TRUE(types.contains(type)) << type;
  }
  for (const char* type : {"ext4", "xfs", "btrfs", "vfat", "tmpfs", "nfs4"}) EXPECT_FALSE(types.contains(type)) << type;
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
  // and the pod's field that K8S_NODE_NAME is made from.
  collector_env.erase("NODE_NAME_FIELD");
  EXPECT_EQ(collector_env, expected);
}

// Each placeholder of the template stands in a double-quoted scalar (so that
// any value can be escaped into it), only where its value goes, and no
// rendering leaves one behind.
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
    EXPECT_EQ(Count(text, placeholder), places.size()) << placeholder;
    EXPECT_EQ(Rendered().find(placeholder), std::string::npos) << placeholder;
  }
  // The lines whose values the collector's config reads, and only those, say
  // so to the renderer.
  std::set<std::string> marked;
  for (const auto& line : Lines(text)) {
    if (line.find("PLACEHOLDER") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(: "[^"]*PLACEHOLDER"(  # collector form)?$)"))) << line;
      if (line.ends_with("# collector form")) marked.insert(line.substr(line.find('"')));
    }
  }
  EXPECT_EQ(marked,
            (std::set<std::string>{
                "\"GATEWAY_TOKEN_PLACEHOLDER\"  # collector form", "\"CLUSTER_NAME_PLACEHOLDER\"  # collector form",
                "\"https://GATEWAY_IP_PLACEHOLDER\"  # collector form", "\"OU_PLACEHOLDER\"  # collector form"}));
  EXPECT_EQ(Count(text, "# collector form"), 4u);
}

// Whatever the values hold, they change their own scalars and nothing else:
// no key, entry or document more or less than in the ordinary rendering.
TEST(K8sHostManifest, ValuesChangeOnlyTheirOwnScalars) {
  const std::string hostile = "x\" y\n  injected: true\n# \\\" ' {a: b} [c] &d *e !f |\n---\nz\\";
  const auto ordinary = Documents(Rendered());
  const auto docs = Documents(Render({hostile, hostile, hostile, hostile}));
  ASSERT_EQ(docs.size(), ordinary.size());
  const auto template_docs = Documents(installer::K8sHostManifest);
  for (std::size_t doc = 0; doc < docs.size(); ++doc) {
    SCOPED_TRACE("document " + std::to_string(doc));
    std::set<std::string> value_places;
    for (const auto& [path, node] : testlib::ScalarLeaves(template_docs[doc])) {
      if (node.Scalar().find("PLACEHOLDER") != std::string::npos) value_places.insert(path);
    }
    const auto leaves = testlib::ScalarLeaves(docs[doc]);
    const auto ordinary_leaves = testlib::ScalarLeaves(ordinary[doc]);
    std::vector<std::string> paths, ordinary_paths;
    std::set<std::string> changed;
    for (const auto& [path, node] : leaves) paths.push_back(path);
    for (const auto& [path, node] : ordinary_leaves) ordinary_paths.push_back(path);
    ASSERT_EQ(paths, ordinary_paths);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      if (leaves[i].second.Scalar() != ordinary_leaves[i].second.Scalar()) changed.insert(leaves[i].first);
    }
    EXPECT_EQ(changed, value_places);
  }
}

// Rules for the text that a reviewer of a golden diff could miss: ASCII only,
// no tabs, no trailing blanks, even indentation outside the programs, one
// empty line before each document's separator and a title comment after it.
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
      if (!lines[i].in_program) {
        EXPECT_EQ(Indent(line) % 2, 0u) << "line " << i + 1 << ": " << line;
      }
    }
    EXPECT_EQ(separators, 7u);
  }
}

}  // namespace
