#!/usr/bin/env python3
"""The agent on the local cluster's real node (e2e/cluster/up with VELDRA_REAL_NODE=1):
the installer deploys as it always does; on the real node the kubelet creates the pod
through containerd and runc, from images pulled from the cluster's registry, the pod
passes its readiness probe and counts in the installer's wait; the real containers run
confined as the pod says; the gateway, reached at this machine's address from the pod
network with its certificate verified, receives the node's data; kubectl logs and exec
reach the kubelet; and e2e/cluster/down leaves nothing of the node behind, after a
start that failed half way too. The cluster name and organizational unit hold `$(NAME)`
references, `$`, `$$` and `${...}`, which the kubelet and the collector's configuration
loader would change: they must reach the responder's environment and the gateway byte for
byte, and the token must be the one the gateway accepts. The pod mounts no service-account
token. A second pod on the node holds connections to the identity responder open for the
whole run: the identity metric must arrive all the same.

    e2e/cluster/test_real_node.py BINARY

Needs root, the node's packages (scripts/lib.sh NODE_PACKAGES) and the collectors of
e2e/collector/build.sh (exit status 77 otherwise).
"""

import glob
import ipaddress
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "agent"))
import security_context  # noqa: E402
from node_agent import find_collectors  # noqa: E402
from otlp_received import Received, attrs, data_points  # noqa: E402
from cluster_guard import down_when_gone  # noqa: E402
from host_view import checked, mounts_of, run, status  # noqa: E402

SKIP = 77
BINARY = None
NODE = "real-node"
# What the kubelet would expand in an env value (K8S_NODE_NAME precedes both in each container),
# a lone `$`, and what the collector's configuration loader would change: `$$`, the expansion of
# `${...}` (the token into the cluster name, an unknown scheme that stops the collector), a value
# that YAML reads as a mapping. The token holds a `$$` and a `${...}` too.
CLUSTER_NAME = "real-node:$$-${env:GATEWAY_TOKEN}-$(K8S_NODE_NAME)-$"
OU = "12345: $(K8S_NODE_NAME)-$-${nosuch:x}"
TOKEN_PREFIX = "real-node-test-$${env:OU}-"
# The forms the collector's environment holds them in, which its configuration loader reads back
# as given: every `$` doubled, and the empty `${yaml:}` in front and after each `:`.
COLLECTOR_FORMS = {
    CLUSTER_NAME: "${yaml:}real-node:${yaml:}$$$$-$${env:${yaml:}GATEWAY_TOKEN}-$$(K8S_NODE_NAME)-$$",
    OU: "${yaml:}12345:${yaml:} $$(K8S_NODE_NAME)-$$-$${nosuch:${yaml:}x}",
    TOKEN_PREFIX: "${yaml:}real-node-test-$$$${env:${yaml:}OU}-",
}
NAMESPACE = "veldra-collector-agent"
TOKEN_MOUNT = "/var/run/secrets/kubernetes.io/serviceaccount"
RESPONDER_PORT = 9999
# Connections the second pod holds to the responder. Each never closes on its own and sends a
# header line a second without ever ending the request head: a responder that serves one
# connection at a time is held for good; ours answers after its 64-line head limit and closes,
# and the holder connects again. They start 10 s apart, so their reconnections do not coincide.
HOLDERS = 4
TOKEN_PATH = "/api/savrelle/v1/api-keys/token"
# Host metrics and sweeps every 30 s, the identity metric every 60 s, batches of up to 30 s.
DATA_DEADLINE_S = 300
# What the kubelet sets on a machine unless it is so: the node must leave the machine's as they are.
SYSCTLS = ["vm/overcommit_memory", "vm/panic_on_oom", "kernel/panic", "kernel/panic_on_oops",
           "kernel/keys/root_maxkeys", "kernel/keys/root_maxbytes"]
NODE_TOOLS = ["containerd", "runc", "docker-registry", "umoci", "skopeo", "nsenter", "unshare", "iptables-save"]


def sysctls():
    values = {}
    for name in SYSCTLS:
        with open("/proc/sys/" + name) as f:
            values[name] = f.read().strip()
    return values


def environ(pid):
    """The environment a process was started with, or None when it is gone."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            entries = f.read().split(b"\0")
    except (FileNotFoundError, ProcessLookupError):
        return None
    if entries == [b""]:
        return None  # a zombie's environment reads empty
    return dict(e.decode().split("=", 1) for e in entries if b"=" in e)


def address_of_proc_net(hex_address):
    """The address of /proc/net/tcp{,6}'s hex form (32-bit words in host order); an IPv4-mapped
    IPv6 address as its IPv4 address."""
    raw = b"".join(bytes.fromhex(hex_address[i:i + 8])[::-1] for i in range(0, len(hex_address), 8))
    address = ipaddress.ip_address(raw)
    return str(getattr(address, "ipv4_mapped", None) or address)


def connections_to(pid, port, remote_ip):
    """Established TCP connections to local PORT from REMOTE_IP in the network namespace of PID.
    A listener on the unspecified IPv6 address holds its IPv4 peers in tcp6, as mapped addresses."""
    count = 0
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, remote, state = fields[1], fields[2], fields[3]
                if (state == "01" and int(local.split(":")[1], 16) == port
                        and address_of_proc_net(remote.split(":")[0]) == remote_ip):
                    count += 1
    return count


def holder_pod(target_ip):
    """A busybox pod on the real node that keeps HOLDERS connections to the responder open."""
    # nc -e hands the connection to the program as its stdin and stdout: the program writes the
    # lines and keeps the connection whatever the other side does, until a write fails.
    # The loop ends when a write fails, whether SIGPIPE ends the shell or, where it is ignored,
    # echo returns the error, so that the holder connects again.
    lines = "n=0; while echo X-Hold-$n; do n=$((n + 1)); sleep 1; done"
    hold = ("for i in $(seq 1 %d); do (sleep $(( (i - 1) * 10 )); while :; do nc %s %d -e /bin/sh -c '%s'; "
            "sleep 1; done) & done; wait" % (HOLDERS, target_ip, RESPONDER_PORT, lines))
    return {
        "apiVersion": "v1", "kind": "Pod",
        "metadata": {"name": "responder-holder", "namespace": "default"},
        "spec": {"nodeName": NODE, "automountServiceAccountToken": False, "terminationGracePeriodSeconds": 0,
                 "containers": [{"name": "hold", "image": "busybox:latest", "command": ["/bin/sh", "-c", hold],
                                 "resources": {"requests": {"cpu": "10m", "memory": "16Mi"},
                                               "limits": {"cpu": "100m", "memory": "32Mi"}}}]},
    }


def net_devices(text):
    """The device names of a /proc/net/dev."""
    return {line.split(":", 1)[0].strip() for line in text.splitlines()[2:] if ":" in line}


def owned(state):
    """What node-up took on the machine for the cluster in STATE (its node/owned file)."""
    with open(os.path.join(state, "node", "owned")) as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


def cgroup_dirs(name):
    """The node's cgroup root in every hierarchy."""
    return [d for d in glob.glob("/sys/fs/cgroup/%s" % name) + glob.glob("/sys/fs/cgroup/*/%s" % name)
            if os.path.isdir(d)]


def container_pids(cgroup_root, container_id):
    """The host's pids of a container, from its cgroup (named by its id) below the node's root."""
    for root in cgroup_dirs(cgroup_root):
        for path, dirs, _ in os.walk(root):
            for d in dirs:
                if container_id in d:
                    with open(os.path.join(path, d, "cgroup.procs")) as f:
                        pids = [int(p) for p in f.read().split()]
                    if pids:
                        return pids
    return []


def processes_naming(text):
    found = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                if text.encode() in f.read():
                    found.append(cmdline.split("/")[2])
        except OSError:
            pass
    return found


def leftovers(state, took):
    """What of a cluster's node is still on the machine after down."""
    left = []
    if processes_naming(state + "/"):
        left.append("processes naming the state dir: %s" % processes_naming(state + "/"))
    if run(["ip", "link", "show", took["BRIDGE"]]).returncode == 0:
        left.append("the bridge " + took["BRIDGE"])
    if run(["ip", "-4", "route", "show", took["SUBNET"]]).stdout.strip():
        left.append("a route to " + took["SUBNET"])
    if cgroup_dirs(took["CGROUP"]):
        left.append("cgroups %s" % cgroup_dirs(took["CGROUP"]))
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split()[4] for line in f if state in line]
    if mounts:
        left.append("mounts %s" % mounts)
    rules = [r for r in checked(["iptables-save"]).splitlines()
             if took["BRIDGE"] in r or took["SUBNET"] in r or took["NETWORK"] in r]
    if rules:
        left.append("iptables rules %s" % rules)
    if os.path.exists(state):
        left.append("the state dir")
    return left


class RealNode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="veldra-real-node-")
        down_when_gone(cls.state)
        cls.addClassCleanup(lambda: run([os.path.join(HERE, "down"), cls.state]))
        cls.sysctls = sysctls()
        started = time.monotonic()
        up = run([os.path.join(HERE, "up"), cls.state], env=dict(os.environ, VELDRA_REAL_NODE="1"))
        if up.returncode != 0:
            raise AssertionError("cluster did not start:\n" + up.stderr)
        print("cluster with its real node up in %.0f s" % (time.monotonic() - started), file=sys.stderr)
        cls.took = owned(cls.state)
        cls.kubectl = ["kubectl", "--kubeconfig", os.path.join(cls.state, "admin.kubeconfig"), "--request-timeout=60s"]
        cls.gateway = checked([os.path.join(HERE, "gateway-up"), cls.state]).strip()
        suffix = os.urandom(8).hex()
        token = TOKEN_PREFIX + suffix
        # The gateway's collector reads the token it accepts through the same configuration loader.
        otlp = checked([os.path.join(HERE, "gateway-otlp-up"), cls.state],
                       input=COLLECTOR_FORMS[TOKEN_PREFIX] + suffix + "\n").strip()
        ca = os.path.join(cls.state, "gateway", "pki", "ca.crt")
        forward = {"forward": otlp, "forward_ca": ca}
        with open(os.path.join(cls.state, "gateway", "script.json"), "w") as f:
            json.dump({TOKEN_PATH: {"body": json.dumps({"token": token})}, "/v1/metrics": forward,
                       "/v1/logs": forward}, f)
        env = dict(os.environ, KUBECONFIG=os.path.join(cls.state, "admin.kubeconfig"), SSL_CERT_FILE=ca)
        cls.install = run([BINARY, "--gateway", cls.gateway, "--ou", OU, "--cluster-name", CLUSTER_NAME,
                           "--api-key-id", "real-id", "--api-key-secret", "real-secret"], env=env, timeout=400)
        # The holder starts once the agent's pod is up, and holds until down stops the node. A
        # failure here is test_4's; test_1 shows what the installer said.
        cls.holder, cls.holder_failure = None, "the installer failed"
        if cls.install.returncode == 0:
            try:
                agent = cls.pod_on_node()
                checked(cls.kubectl + ["create", "-f", "-"], input=json.dumps(holder_pod(agent["status"]["podIP"])))
                checked(cls.kubectl + ["wait", "-n", "default", "pod/responder-holder", "--for=condition=Ready",
                                       "--timeout=120s"])
                cls.holder = json.loads(checked(cls.kubectl + ["get", "-n", "default", "pod/responder-holder",
                                                               "-o", "json"]))
            except AssertionError as failure:
                cls.holder_failure = str(failure)

    @classmethod
    def pod_on_node(cls):
        pods = json.loads(checked(cls.kubectl + ["get", "pods", "-n", NAMESPACE, "--field-selector",
                                                 "spec.nodeName=" + NODE, "-o", "json"]))["items"]
        if len(pods) != 1:
            raise AssertionError("not one agent pod on %s: %s" % (NODE, [p["metadata"]["name"] for p in pods]))
        return pods[0]

    def container_ids(self, pod):
        return {c["name"]: c["containerID"].split("://", 1)[1] for c in pod["status"]["containerStatuses"]}

    def pod(self):
        return self.pod_on_node()

    def test_1_the_installer_counts_the_real_pod_ready(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout + self.install.stderr)
        # Three simulated nodes and the real one.
        self.assertIn("Host monitoring DaemonSet ready: 4/4 pods", self.install.stdout)
        node = json.loads(checked(self.kubectl + ["get", "node", NODE, "-o", "json"]))
        self.assertNotIn("kwok.x-k8s.io/node", node["metadata"].get("annotations", {}))
        self.assertTrue(node["status"]["nodeInfo"]["containerRuntimeVersion"].startswith("containerd://"))
        pod = self.pod()
        self.assertEqual(pod["status"]["phase"], "Running")
        self.assertTrue(all(c["ready"] for c in pod["status"]["containerStatuses"]), pod["status"])
        self.assertTrue(all(c["containerID"].startswith("containerd://") for c in pod["status"]["containerStatuses"]))
        # From the pod network: an address of the bridge's subnet, not the node's.
        self.assertNotEqual(pod["status"]["podIP"], pod["status"]["hostIP"])
        self.assertEqual(self.gateway.rsplit(":", 1)[0], pod["status"]["hostIP"])
        # The kubelet ran and left the machine's kernel settings alone.
        self.assertEqual(sysctls(), self.sysctls)

    def test_2_the_real_containers_run_confined_as_the_pod_says(self):
        pod = self.pod()
        spec = pod["spec"]
        ids = self.container_ids(pod)
        self.assertEqual(sorted(ids), ["custom-metrics", "process-metrics-logger", "vdr-node-agent"])
        # No service-account token: neither a volume for it nor a mount in any container.
        self.assertIs(spec.get("automountServiceAccountToken"), False)
        self.assertEqual([v["name"] for v in spec["volumes"] if "projected" in v], [])
        for c in spec["containers"]:
            name = c["name"]
            want = security_context.confinement({"securityContext": spec.get("securityContext")}, c)
            with self.subTest(container=name):
                pids = container_pids(self.took["CGROUP"], ids[name])
                self.assertTrue(pids, "no process of %s in the node's cgroups" % name)
                for pid in pids:
                    fields = status(pid)
                    self.assertEqual([int(x) for x in fields["Uid"]], [want["uid"]] * 4)
                    self.assertEqual([int(x) for x in fields["Gid"]], [want["gid"]] * 4)
                    self.assertEqual([int(x) for x in fields["Groups"]], want["groups"])
                    bounding = sum(1 << n for n in want["capabilities"])
                    self.assertEqual(int(fields["CapBnd"][0], 16), bounding)
                    for field in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
                        self.assertEqual(int(fields[field][0], 16), 0, field)
                    self.assertEqual(fields["NoNewPrivs"], ["1"])
                    self.assertEqual(fields["Seccomp"], ["2"])
                seen = mounts_of(pids[0])
                self.assertIn("ro", seen["/"])
                tokens = [m for m in seen if m.startswith(TOKEN_MOUNT) or m.startswith(TOKEN_MOUNT[len("/var"):])]
                self.assertEqual(tokens, [], "a service-account token mounted in %s" % name)
                for m in c.get("volumeMounts", []):
                    self.assertIn(m["mountPath"], seen)
                    volume = next(v for v in spec["volumes"] if v["name"] == m["name"])
                    self.assertEqual("ro" in seen[m["mountPath"]], bool(m.get("readOnly")) or "configMap" in volume
                                     or "projected" in volume, m["mountPath"])

    def test_2b_values_with_dollar_signs_reach_the_containers_as_given(self):
        pod = self.pod()
        ids = self.container_ids(pod)
        # The stored object holds each `$` doubled, which the kubelet turns back into one; the
        # collector's container gets the values in the form its configuration loader reads back.
        daemonset = json.loads(checked(self.kubectl + ["get", "ds", "-n", NAMESPACE, "vdr-node-agent", "-o", "json"]))
        for name, form in (("vdr-node-agent", COLLECTOR_FORMS.get), ("custom-metrics", lambda value: value)):
            with self.subTest(container=name):
                stored = {e["name"]: e.get("value") for c in daemonset["spec"]["template"]["spec"]["containers"]
                          if c["name"] == name for e in c.get("env", [])}
                self.assertEqual(stored["K8S_CLUSTER_NAME"], form(CLUSTER_NAME).replace("$", "$$"))
                self.assertEqual(stored["OU"], form(OU).replace("$", "$$"))
                seen = [e for e in map(environ, container_pids(self.took["CGROUP"], ids[name])) if e is not None]
                self.assertTrue(seen, "no process of %s left to read" % name)
                for env in seen:
                    # The collector gets the node's name behind the empty reference, which its
                    # configuration loader expands to nothing; the responder gets it as it is.
                    node = "${yaml:}" + NODE if name == "vdr-node-agent" else NODE
                    self.assertEqual((env.get("K8S_NODE_NAME"), env.get("K8S_CLUSTER_NAME"), env.get("OU")),
                                     (node, form(CLUSTER_NAME), form(OU)))

    def test_3_logs_and_exec_reach_the_kubelet(self):
        name = self.pod()["metadata"]["name"]
        logs = checked(self.kubectl + ["logs", "-n", NAMESPACE, name, "-c", "vdr-node-agent"])
        self.assertIn("Everything is ready", logs)
        out = checked(self.kubectl + ["exec", "-n", NAMESPACE, name, "-c", "custom-metrics", "--",
                                      "id", "-u"])
        self.assertEqual(out.strip(), "65534")

    def identity_points(self, received):
        """(time in ns, its labels) of each identity metric's point from the real node."""
        return [(int(p.get("timeUnixNano", 0)), a) for _, _, m in received.metric_resources if m["name"] == "hostname"
                for p in data_points(m) for a in [attrs(p.get("attributes"))] if a.get("name") == NODE]

    def test_4_the_gateway_receives_the_real_nodes_data(self):
        self.assertIsNotNone(self.holder, "the holder pod did not start: %s" % self.holder_failure)
        holder_ip = self.holder["status"]["podIP"]
        responder = container_pids(self.took["CGROUP"], self.container_ids(self.pod())["custom-metrics"])[0]
        # Every signal arrives, and an identity point scraped while the holder held its connections.
        held_since = None
        held = []
        deadline = time.monotonic() + DATA_DEADLINE_S
        while True:
            holding = connections_to(responder, RESPONDER_PORT, holder_ip)
            if held_since is None and holding == HOLDERS:
                held_since = time.time_ns()
            if held_since is not None:
                held.append(holding)
            complete = run([os.path.join(HERE, "gateway-received"), "--complete", self.state]).returncode == 0
            received = Received(os.path.join(self.state, "gateway", "received.jsonl"))
            scraped_while_held = held_since is not None and any(
                t > held_since for t, _ in self.identity_points(received))
            if complete and scraped_while_held:
                break
            self.assertLess(time.monotonic(), deadline, "not every signal arrived (identity scraped while held: %s,"
                            " connections held: %s):\n%s" % (scraped_while_held, held,
                                                             run([os.path.join(HERE, "gateway-received"),
                                                                  self.state]).stdout))
            time.sleep(5)
        print("connections the holder pod held to the responder, every 5 s while waiting: %s" % held, file=sys.stderr)
        # Held all along: a holder is away a few seconds at most when the responder has closed its
        # connection, and the holders are never away together.
        self.assertGreaterEqual(min(held), HOLDERS // 2, held)
        identity = {(a.get("name"), a.get("entity_id"), a.get("ou")) for _, a in self.identity_points(received)}
        self.assertEqual(identity, {(NODE, CLUSTER_NAME, OU)})
        # The resource attributes of every signal from the real node, metrics and logs alike.
        resources = {(r.get("entity_id"), r.get("ou")) for r, _, _ in received.metric_resources
                     if r.get("hostname") == NODE}
        resources |= {(r.get("entity_id"), r.get("ou")) for r, _ in received.log_resources
                      if r.get("hostname") == NODE}
        self.assertEqual(resources, {(CLUSTER_NAME, OU)})
        shown = checked([os.path.join(HERE, "gateway-received"), self.state])
        print(shown, file=sys.stderr)
        self.assertIn("Host metrics from node %s (cluster %s, ou %s)" % (NODE, CLUSTER_NAME, OU), shown)
        # The network scraper describes the pod's own network namespace (hostNetwork is false):
        # its devices are those the pod sees, not this machine's.
        devices = {a.get("device") for r, _, m in received.metric_resources
                   if m["name"] == "system.network.io" and r.get("hostname") == NODE
                   for a in (attrs(p.get("attributes")) for p in data_points(m))}
        name = self.pod()["metadata"]["name"]
        in_pod = net_devices(checked(self.kubectl + ["exec", "-n", NAMESPACE, name, "-c",
                                                     "custom-metrics", "--", "cat", "/proc/net/dev"]))
        with open("/proc/net/dev") as f:
            on_machine = net_devices(f.read())
        print("network scraper's devices on %s: %s; the pod's: %s; the machine's: %s"
              % (NODE, sorted(devices), sorted(in_pod), sorted(on_machine)), file=sys.stderr)
        self.assertEqual(devices, in_pod)
        self.assertNotEqual(devices, on_machine)

    def test_5_down_leaves_nothing_of_the_node(self):
        took = dict(self.took)
        checked([os.path.join(HERE, "down"), self.state])
        self.assertEqual(leftovers(self.state, took), [])


class FailedStart(unittest.TestCase):
    def test_down_after_a_start_whose_kubelet_fails_leaves_nothing(self):
        state = tempfile.mkdtemp(prefix="veldra-real-node-failed-")
        down_when_gone(state)
        self.addCleanup(lambda: run([os.path.join(HERE, "down"), state]))
        bin_dir = checked([os.path.join(HERE, "build-tools")]).strip()
        broken = tempfile.mkdtemp(prefix="veldra-broken-bin-")
        self.addCleanup(shutil.rmtree, broken)
        for name in os.listdir(bin_dir):
            os.symlink(os.path.join(bin_dir, name), os.path.join(broken, name))
        os.unlink(os.path.join(broken, "kubelet"))
        with open(os.path.join(broken, "kubelet"), "w") as f:
            f.write("#!/bin/sh\necho 'a kubelet that fails' >&2\nexit 1\n")
        os.chmod(os.path.join(broken, "kubelet"), 0o755)
        up = run([os.path.join(HERE, "up"), state], env=dict(os.environ, VELDRA_REAL_NODE="1", VELDRA_K8S_BIN=broken))
        self.assertNotEqual(up.returncode, 0)
        self.assertIn("start failed", up.stderr)
        took = owned(state)
        # up's own cleanup (down --keep) already stopped the node; down removes the rest.
        checked([os.path.join(HERE, "down"), state])
        self.assertEqual(leftovers(state, took), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    missing = [t for t in NODE_TOOLS if shutil.which(t) is None and not os.path.exists("/usr/sbin/" + t)]
    if os.geteuid() != 0 or find_collectors() is None or missing:
        print("SKIPPED: needs root, the collectors (e2e/collector/build.sh) and %s" % (missing or "the node's tools"))
        sys.exit(SKIP)
    unittest.main(verbosity=2)
