#!/usr/bin/env python3
"""End-to-end tests: the built installer, the real kubectl, a real control plane.

Starts a local cluster (e2e/cluster/up: etcd, kube-apiserver, controller-manager,
scheduler, KWOK with three fake nodes and, where this machine can run it, one real
node: a kubelet with containerd and runc) and the local HTTPS gateway, then runs
the installer binary against them as an operator would and reads the result back
from the API server. What the cases expect is counted from the cluster's nodes;
on the real node they also look at the containers its runtime holds.

    e2e/cluster/test_installer.py BINARY [unittest arguments, e.g. the class: Installer]

The cases of one run share its cluster; those of class Installer run in order
and build on each other (deploy, deploy again, new token, ...). The other classes
(PodSecurity, Removal, Values) each stand alone, so CTest runs every class as a
test of its own, each with its own cluster, side by side. Which Kubernetes
binaries the cluster runs is e2e/cluster/up's to say (its environment passes
through). What the installer does with the cluster's answers after a wait that
gave up (the report, the stall reasons, a server that went away) is proven in
process on answers recorded from this cluster (e2e/cluster/record-answers);
here one full-length wait remains (Installer.test_5). With VELDRA_E2E_KEEP=1 the
cluster stays up afterwards (its state dir is printed; stop it with
e2e/cluster/down DIR).
"""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from installer_runs import InstallerRun, json_objects
from cluster_guard import down_when_gone

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TEMPLATE = os.path.join(ROOT, "src", "installer", "manifest", "k8s_host_manifest.yaml")
BINARY = None

NAMESPACE = "veldra-collector-agent"
NAME = "vdr-node-agent"
SELECTOR = "app=vdr-node-agent"
# The cluster's nodes, each of which runs one pod of the agent (read at the start).
NODES = set()
REAL_NODE = "real-node"
CONTEXT = "e2e-cluster-west"
OU = "3f2c9a4e-5b7d-4e1f-8a6c-0d9e8f7a6b5c"
# API key (client ID, secret) and the token the gateway gives for it.
KEYS = {
    "first": ("e2e-key-one", "e2e-secret-one", "token-one.e2e"),
    "second": ("e2e-key-two", "e2e-secret-two", "token-two.e2e"),
}
TOKEN_PATH = "/api/savrelle/v1/api-keys/token"
# How long the controllers may take to catch up (pods to go, to return):
# minutes on a machine busy with other clusters. A limit on the tests' own
# waits for the cluster, never a verdict on the installer.
RECOVERY_S = 600
READY_LINE = None  # "Host monitoring DaemonSet ready: N/N pods", N the cluster's nodes
SUCCESS_LINE = "[INFO] K8s node host monitoring agent deployed successfully!"

cluster = {}


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, **kwargs)


def kubectl(*args, kubeconfig=None, check=True):
    cmd = ["kubectl", "--kubeconfig", kubeconfig or cluster["kubeconfig"], "--request-timeout=20s", *args]
    result = run(cmd)
    if check and result.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(args), result.stderr))
    return result.stdout


def mismatches(live, expected, where):
    """Where the live object lacks a field the manifest sets, or holds another
    value. The server leaves out fields that are false, zero or empty."""
    if isinstance(expected, dict):
        if not isinstance(live, dict):
            return ["%s: %.200r is not a map" % (where, live)]
        found = []
        for key, value in expected.items():
            if key in live:
                found += mismatches(live[key], value, "%s.%s" % (where, key))
            elif value or value is None:
                found.append("%s.%s: missing" % (where, key))
        return found
    if isinstance(expected, list):
        if not isinstance(live, list) or len(live) != len(expected):
            return ["%s: %.200r is not a list of %d" % (where, live, len(expected))]
        found = []
        for i, (l, e) in enumerate(zip(live, expected)):
            found += mismatches(l, e, "%s[%d]" % (where, i))
        return found
    return [] if live == expected else ["%s: %.200r, expected %.200r" % (where, live, expected)]


def get_json(*args):
    return json.loads(kubectl("get", *args, "-o", "json"))


def pods():
    return get_json("pods", "-n", NAMESPACE, "-l", SELECTOR)["items"]


def is_ready(pod):
    conditions = pod.get("status", {}).get("conditions", [])
    return any(c["type"] == "Ready" and c["status"] == "True" for c in conditions)


def wait_until(what, predicate, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.5)
    raise AssertionError("timed out waiting for " + what)


def ready_pods():
    return len([p for p in pods() if is_ready(p)])


def remove_daemonset():
    """Deletes the DaemonSet and waits until its pods are gone, for a case that
    needs a fresh one. The real node's kubelet gives a pod up to its grace
    period (30 s) to stop; only the pods' going matters here, so their deletion
    is asked for with a grace period of 1 s."""
    kubectl("delete", "daemonset", NAME, "-n", NAMESPACE, "--ignore-not-found", "--wait=true")
    kubectl("delete", "pods", "-n", NAMESPACE, "-l", SELECTOR, "--ignore-not-found", "--grace-period=1",
            "--wait=false")
    wait_until("the agent's pods to go", lambda: not pods(), seconds=RECOVERY_S)


def memory_bytes(quantity):
    """A memory quantity as the API server writes a node's (a number of bytes,
    or of Ki, Mi, Gi or Ti)."""
    for suffix, shift in (("Ki", 10), ("Mi", 20), ("Gi", 30), ("Ti", 40)):
        if quantity.endswith(suffix):
            return int(quantity[:-len(suffix)]) << shift
    return int(quantity)


FILLER = "e2e-no-room-filler"


def fill_real_node(work):
    """Runs on the real node a pod of other work that asks for all its memory
    but 256 MiB (less than the agent's pod asks for), once its kubelet has
    admitted it. A simulated node is given less memory as a kubelet would post
    it; the real node's kubelet posts its own, and its own labels, every few
    seconds, so there only other work can take the agent's place."""
    allocatable = memory_bytes(get_json("node", REAL_NODE)["status"]["allocatable"]["memory"])
    pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": FILLER, "namespace": "default"},
           "spec": {"nodeName": REAL_NODE, "terminationGracePeriodSeconds": 1,
                    "containers": [{"name": "filler", "image": "busybox:latest", "command": ["sleep", "3600"],
                                    "resources": {"requests": {"memory": str(allocatable - (256 << 20))}}}]}}
    path = os.path.join(work, "filler.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(pod, f)
    kubectl("create", "-f", path)
    wait_until("the real node to run the filler pod",
               lambda: get_json("pod", FILLER, "-n", "default")["status"].get("phase") == "Running", seconds=120)


def unfill_real_node():
    kubectl("delete", "pod", FILLER, "-n", "default", "--ignore-not-found", "--wait=false")


def real_node():
    return REAL_NODE in NODES


def containerd(*args):
    """ctr against the real node's containerd, in the namespace of the kubelet's containers."""
    sock = os.path.join(cluster["state"], "node", "containerd", "containerd.sock")
    result = run(["ctr", "--address", sock, "--namespace", "k8s.io", *args])
    if result.returncode != 0:
        raise AssertionError("ctr %s failed: %s" % (" ".join(args), result.stderr))
    return result.stdout


def pod_containers(uid):
    """The IDs of the containers (the sandbox included) that containerd holds for a pod."""
    return containerd("containers", "ls", "-q", 'labels."io.kubernetes.pod.uid"==' + uid).split()


def running_tasks(container_ids):
    """Those of the containers whose process runs."""
    rows = [line.split() for line in containerd("tasks", "ls").splitlines()[1:]]
    return [row[0] for row in rows if row and row[0] in container_ids and row[-1] == "RUNNING"]


def setUpModule():
    cluster["state"] = tempfile.mkdtemp(prefix="veldra-e2e-")
    # VELDRA_E2E_KEEP=1 keeps the cluster for a look.
    if not os.environ.get("VELDRA_E2E_KEEP"):
        down_when_gone(cluster["state"])
    up = run([os.path.join(HERE, "up"), cluster["state"]])
    if up.returncode != 0:
        raise RuntimeError("cluster did not start:\n" + up.stderr + component_logs())
    cluster["kubeconfig"] = os.path.join(cluster["state"], "admin.kubeconfig")
    global READY_LINE
    NODES.update(kubectl("get", "nodes", "-o", "jsonpath={.items[*].metadata.name}").split())
    READY_LINE = "Host monitoring DaemonSet ready: %d/%d pods" % (len(NODES), len(NODES))
    print("nodes: %s" % ", ".join(sorted(NODES)), file=sys.stderr)
    gateway = run([os.path.join(HERE, "gateway-up"), cluster["state"]])
    if gateway.returncode != 0:
        raise RuntimeError("gateway did not start:\n" + gateway.stderr)
    cluster["gateway"] = gateway.stdout.strip()
    cluster["gateway_dir"] = os.path.join(cluster["state"], "gateway")


def gateway_requests():
    """The requests the gateway has read, oldest first."""
    path = os.path.join(cluster["gateway_dir"], "requests.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def component_logs():
    """The last lines of each component's log, for a start that failed."""
    logs = os.path.join(cluster["state"], "logs")
    text = ""
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
            text += "\n--- %s\n%s" % (name, "".join(f.readlines()[-20:]))
    return text


def tearDownModule():
    state = cluster.get("state")
    if not state:
        return
    if os.environ.get("VELDRA_E2E_KEEP"):
        print("cluster left running in " + state, file=sys.stderr)
        return
    subprocess.run([os.path.join(HERE, "down"), state], check=False)


class OperatorTestCase(unittest.TestCase):
    """What the scenarios share: the operator's home with the kubeconfig under
    a context name of its own, and the installer run as the operator would."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # Inside the cluster's state dir, so that down removes it in any case.
        cls.work = tempfile.mkdtemp(prefix="run-", dir=cluster["state"])
        # The operator's home: the kubeconfig is found there, under a context
        # name of its own, which the installer takes as the cluster name.
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(os.path.join(cls.home, ".kube"))
        config = os.path.join(cls.home, ".kube", "config")
        shutil.copy(cluster["kubeconfig"], config)
        kubectl("config", "rename-context", "veldra-local", CONTEXT, kubeconfig=config)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def operator_env(self, home=None):
        """The operator's environment for one run, with a TMPDIR of its own;
        returns (env, TMPDIR)."""
        tmpdir = tempfile.mkdtemp(dir=self.work, prefix="tmp-")
        env = {
            "PATH": os.environ["PATH"],
            "HOME": home or self.home,
            "TMPDIR": tmpdir,
            "SSL_CERT_FILE": os.path.join(cluster["gateway_dir"], "pki", "ca.crt"),
        }
        return env, tmpdir

    def api_key_run(self, key, *extra):
        """The command of a run with an API key, the gateway scripted to hand
        out the key's token; returns (command, env, TMPDIR)."""
        env, tmpdir = self.operator_env()
        client_id, secret, token = KEYS[key]
        with open(os.path.join(cluster["gateway_dir"], "script.json"), "w", encoding="utf-8") as f:
            json.dump({TOKEN_PATH: {"body": json.dumps({"token": token})}}, f)
        cmd = [BINARY, "--gateway", cluster["gateway"], "--ou", OU,
               "--api-key-id", client_id, "--api-key-secret", secret, *extra]
        return cmd, env, tmpdir

    def install(self, key, *extra, timeout=300):
        """Runs the installer with an API key; returns (result, TMPDIR)."""
        cmd, env, tmpdir = self.api_key_run(key, *extra)
        return run(cmd, env=env, timeout=timeout), tmpdir

    def start_install(self, key):
        """Starts the installer with an API key in the background; returns
        (InstallerRun, TMPDIR)."""
        cmd, env, tmpdir = self.api_key_run(key)
        return InstallerRun(cmd, env), tmpdir

    def assertDeployed(self, result, tmpdir):
        context = "exit %d\nstdout:\n%s\nstderr:\n%s" % (result.returncode, result.stdout, result.stderr)
        self.assertEqual(result.returncode, 0, context)
        self.assertIn("\n" + READY_LINE + "\n", result.stdout, context)
        self.assertTrue(result.stdout.rstrip("\n").endswith(SUCCESS_LINE), context)
        self.assertEqual(os.listdir(tmpdir), [], "the installer left files in TMPDIR")

    def rendered_objects(self, key):
        """The manifest as this run should have rendered it, parsed by kubectl itself."""
        token = KEYS[key][2]
        with open(TEMPLATE, encoding="utf-8") as f:
            text = f.read()
        for placeholder, value in [
            ("TOKEN_SHA256_PLACEHOLDER", hashlib.sha256(token.encode()).hexdigest()),
            ("GATEWAY_IP_PLACEHOLDER", cluster["gateway"]),
            ("OU_PLACEHOLDER", OU),
            ("CLUSTER_NAME_PLACEHOLDER", CONTEXT),
            ("GATEWAY_TOKEN_PLACEHOLDER", token),
        ]:
            text = text.replace(placeholder, value)
        path = os.path.join(self.work, "expected.yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        try:
            objects, rest = json_objects(kubectl("create", "--dry-run=client", "-o", "json", "-f", path))
        finally:
            os.remove(path)
        self.assertEqual(rest, "")
        return objects

    def live(self, obj):
        meta = obj["metadata"]
        args = [obj["kind"].lower(), meta["name"]]
        if "namespace" in meta:
            args += ["-n", meta["namespace"]]
        return get_json(*args)


class Installer(OperatorTestCase):
    """The installer against the local cluster, one scenario after the other."""

    def object_versions(self):
        """resourceVersion of every object of the agent, generation for the DaemonSet."""
        versions = {}
        for obj in self.rendered_objects("first"):
            live = self.live(obj)
            field = "generation" if obj["kind"] == "DaemonSet" else "resourceVersion"
            versions[obj["kind"]] = live["metadata"][field]
        return versions

    def assertAgentRuns(self, key):
        """The cluster holds the run's objects and one ready pod per node."""
        token = KEYS[key][2]
        objects = self.rendered_objects(key)
        self.assertEqual([o["kind"] for o in objects],
                         ["Namespace", "ServiceAccount", "ClusterRole", "ClusterRoleBinding",
                          "ConfigMap", "Secret", "DaemonSet"])
        for obj in objects:
            live = self.live(obj)
            expected = dict(obj)
            if obj["kind"] == "Secret":
                # The server keeps stringData as base64 data.
                expected.pop("stringData")
                expected["data"] = {k: base64.b64encode(v.encode()).decode()
                                    for k, v in obj["stringData"].items()}
            self.assertEqual(mismatches(live, expected, "%s/%s" % (obj["kind"], obj["metadata"]["name"])), [])

        # The collector's token comes from the Secret and is the gateway's token.
        ds = get_json("daemonset", NAME, "-n", NAMESPACE)
        collector = ds["spec"]["template"]["spec"]["containers"][0]
        ref = next(e for e in collector["env"] if e["name"] == "GATEWAY_TOKEN")["valueFrom"]["secretKeyRef"]
        secret = get_json("secret", ref["name"], "-n", NAMESPACE)
        self.assertEqual(base64.b64decode(secret["data"][ref["key"]]).decode(), token)

        running = pods()
        self.assertEqual(sorted(p["spec"]["nodeName"] for p in running), sorted(NODES))
        for pod in running:
            self.assertEqual(pod["status"]["phase"], "Running", pod["metadata"]["name"])
            self.assertTrue(is_ready(pod), pod["metadata"]["name"])
        status = ds["status"]
        self.assertEqual((status["desiredNumberScheduled"], status["numberReady"],
                          status["updatedNumberScheduled"]), (len(NODES),) * 3)
        if real_node():
            # On the real node the three containers run under containerd, each
            # with its process.
            pod = next(p for p in running if p["spec"]["nodeName"] == REAL_NODE)
            ids = [c["containerID"] for c in pod["status"]["containerStatuses"]]
            self.assertTrue(all(i.startswith("containerd://") for i in ids), ids)
            self.assertEqual(len(running_tasks([i[len("containerd://"):] for i in ids])), 3, ids)
        return {p["spec"]["nodeName"]: p["metadata"]["uid"] for p in running}

    def test_1_deploys_with_an_api_key(self):
        result, tmpdir = self.install("first")
        self.assertDeployed(result, tmpdir)
        # The last exchange (the real node's pod may have sent data to the gateway since).
        exchange = [r for r in gateway_requests() if r["path"] == TOKEN_PATH][-1]
        self.assertEqual((exchange["method"], exchange["path"]), ("POST", TOKEN_PATH))
        self.assertEqual(json.loads(base64.b64decode(exchange["body"])),
                         {"client_id": KEYS["first"][0], "client_secret": KEYS["first"][1]})
        self.assertIn("Detected cluster name: %s\n" % CONTEXT, result.stdout)
        self.assertNotIn(KEYS["first"][1], result.stdout + result.stderr)
        self.assertNotIn(KEYS["first"][2], result.stdout + result.stderr)
        type(self).uids = self.assertAgentRuns("first")

    def test_1b_the_agents_account_reads_nodes_but_not_their_proxy(self):
        # get on nodes/proxy would open the kubelet's exec and attach endpoints on
        # every node. In can-i, "nodes/proxy" would name a node called proxy: the
        # subresource is asked for with --subresource. The administrator's "yes"
        # shows that the question can be answered yes.
        account = "system:serviceaccount:%s:%s" % (NAMESPACE, NAME)
        cases = [
            (account, "get", "nodes", None, "yes"),
            (account, "list", "nodes", None, "yes"),
            (account, "get", "nodes", "proxy", "no"),
            (account, "list", "nodes", "proxy", "no"),
            (account, "create", "nodes", "proxy", "no"),
            (account, "get", "pods", None, "no"),
            (None, "get", "nodes", "proxy", "yes"),
        ]
        for who, verb, resource, subresource, expected in cases:
            args = ["auth", "can-i", verb, resource]
            if subresource:
                args.append("--subresource=" + subresource)
            if who:
                args.append("--as=" + who)
            with self.subTest(who=who or "admin", verb=verb, resource=resource, subresource=subresource):
                answer = kubectl(*args, check=False).strip()
                print("can-i %s %s%s as %s: %s" % (verb, resource, "/" + subresource if subresource else "",
                                                  who or "admin", answer), file=sys.stderr)
                self.assertEqual(answer, expected)

    def test_2_same_command_again_changes_nothing(self):
        before = self.object_versions()
        result, tmpdir = self.install("first")
        self.assertDeployed(result, tmpdir)
        self.assertEqual(self.object_versions(), before)
        self.assertEqual(self.assertAgentRuns("first"), self.uids)

    def test_2b_a_context_switch_during_the_run_leaves_it_on_its_cluster(self):
        # The operator's kubeconfig has a second context, for a cluster that
        # does not answer; another terminal switches to it while the token
        # exchange is under way (the gateway takes four seconds). Every kubectl
        # run after the first keeps to the context current when the run began:
        # the apply and the polls reach this cluster, and nothing changes.
        home = os.path.join(self.work, "home-two-contexts")
        os.makedirs(os.path.join(home, ".kube"))
        config = os.path.join(home, ".kube", "config")
        shutil.copy(os.path.join(self.home, ".kube", "config"), config)
        user = kubectl("config", "view", "-o", "jsonpath={.contexts[0].context.user}", kubeconfig=config)
        kubectl("config", "set-cluster", "e2e-east", "--server=https://127.0.0.1:1", kubeconfig=config)
        kubectl("config", "set-context", "e2e-cluster-east", "--cluster=e2e-east", "--user=" + user, kubeconfig=config)
        before = self.object_versions()
        cmd, env, tmpdir = self.api_key_run("first")
        env["HOME"] = home
        with open(os.path.join(cluster["gateway_dir"], "script.json"), "w", encoding="utf-8") as f:
            json.dump({TOKEN_PATH: {"body": json.dumps({"token": KEYS["first"][2]}), "delay": 4}}, f)
        installer = InstallerRun(cmd, env)
        installer.wait_for_line("Detected cluster name: %s" % CONTEXT, seconds=60)
        kubectl("config", "use-context", "e2e-cluster-east", kubeconfig=config)
        status, stdout, stderr = installer.finish(300)
        self.assertEqual(kubectl("config", "current-context", kubeconfig=config), "e2e-cluster-east\n")
        self.assertDeployed(subprocess.CompletedProcess(cmd, status, stdout, stderr), tmpdir)
        # (The port alone: the delivery check names the simulated nodes' kubelets at 127.0.0.1:10250.)
        self.assertNotRegex(stdout + stderr, r"127\.0\.0\.1:1(?![0-9])")
        self.assertEqual(self.object_versions(), before)

    def test_3_new_token_replaces_the_pods_node_by_node(self):
        watch = PodWatch()
        try:
            result, tmpdir = self.install("second")
            self.assertDeployed(result, tmpdir)
            uids = self.assertAgentRuns("second")
            # Let the watch catch up with the state just read.
            wait_until("the watch to see the new pods", lambda: watch.ready_uids() == set(uids.values()))
        finally:
            watch.stop()
        for node in NODES:
            self.assertNotEqual(uids[node], self.uids[node], "pod on %s was not replaced" % node)
        # Never more than one node without a ready agent, and each node went
        # through that on its own turn.
        self.assertEqual(min(watch.ready_nodes_history), len(NODES) - 1, watch.ready_nodes_history)
        type(self).uids = uids

    def test_4_failing_apply_leaves_no_temp_dir(self):
        restricted = os.path.join(cluster["state"], "restricted.kubeconfig")
        before = self.object_versions()
        # The same values as the last run, so that only what the user may not
        # touch differs: its context would otherwise change the cluster name.
        result, tmpdir = self.install("second", "--kubeconfig", restricted, "--cluster-name", CONTEXT)
        context = "stdout:\n%s\nstderr:\n%s" % (result.stdout, result.stderr)
        self.assertEqual(result.returncode, 1, context)
        self.assertTrue(result.stderr.rstrip("\n").endswith(
            "[ERROR] Deployment failed: failed to apply manifests: exit status 1"), context)
        # kubectl's own explanation went to the terminal: the server refused.
        self.assertIn('clusterroles.rbac.authorization.k8s.io "vdr-node-agent" is forbidden', result.stderr)
        self.assertEqual(os.listdir(tmpdir), [])
        self.assertEqual(self.object_versions(), before)

    def test_5_no_node_can_take_the_pods(self):
        # The agent runs on Linux nodes only; make every simulated node something
        # else. The real node's kubelet puts its own label back within seconds:
        # there, with a fresh DaemonSet, other work takes the agent's room.
        simulated = sorted(NODES - {REAL_NODE})
        if real_node():
            remove_daemonset()
            fill_real_node(self.work)
        kubectl("label", "nodes", *simulated, "--overwrite", "kubernetes.io/os=windows")
        try:
            wait_until("the agent's pods to go", lambda: not [p for p in pods() if p["spec"].get("nodeName")],
                       seconds=RECOVERY_S)
            started = time.monotonic()
            result, tmpdir = self.install("second")
            elapsed = time.monotonic() - started
        finally:
            kubectl("label", "nodes", *simulated, "--overwrite", "kubernetes.io/os=linux")
            if real_node():
                unfill_real_node()
        context = "stdout:\n%s\nstderr:\n%s" % (result.stdout, result.stderr)
        self.assertEqual(result.returncode, 0, context)
        self.assertIn("Waiting for host monitoring DaemonSet to be ready...\n" + "." * 24 + "\n", result.stdout)
        self.assertIn("Warning: Host monitoring DaemonSet not fully ready: "
                      "host monitoring DaemonSet not fully ready after 120s\n", result.stdout)
        self.assertIn("Host Monitoring Deployment Status", result.stdout)
        self.assertNotIn(READY_LINE, result.stdout)
        self.assertTrue(result.stdout.rstrip("\n").endswith(SUCCESS_LINE), context)
        self.assertGreaterEqual(elapsed, 120)
        self.assertEqual(os.listdir(tmpdir), [])
        # Back on Linux nodes, the DaemonSet puts its pods back.
        wait_until("the agent's pods to return", lambda: ready_pods() == len(NODES), seconds=RECOVERY_S)


POD_SECURITY_ENFORCE = "pod-security.kubernetes.io/enforce"


class PodSecurity(OperatorTestCase):
    """A namespace whose Pod Security level is below what the agent needs: what
    the operator gets from a run, and the documented command that grants the
    level. It runs after the scenarios of Installer and leaves the agent ready
    and its namespace without a Pod Security label, as it found them."""

    def operator(self, command):
        """Runs a command as the operator types it, with the kubeconfig of the deployment."""
        done = run(["sh", "-c", command], env={"PATH": os.environ["PATH"], "HOME": self.home}, timeout=120)
        self.assertEqual(done.returncode, 0, "%s\n%s%s" % (command, done.stdout, done.stderr))

    def test_baseline_refuses_the_pods_and_the_grant_lets_them_in(self):
        # The label needs the namespace; when this class runs alone there is none yet.
        if kubectl("get", "namespace", NAMESPACE, "--ignore-not-found", "-o", "name") == "":
            kubectl("create", "namespace", NAMESPACE, "--save-config")
        # Admission judges pods as they are created, so the pods already
        # running must go: a fresh DaemonSet.
        remove_daemonset()
        kubectl("label", "namespace", NAMESPACE, "--overwrite", POD_SECURITY_ENFORCE + "=baseline")
        try:
            # The run is stopped once its apply is done: what it reports after
            # its wait, on the server's answers in this state, is proven in
            # process (deploy_on_recorded_answers_test.cpp, PodSecurity...).
            installer, tmpdir = self.start_install("second")
            installer.wait_for_line("Host monitoring manifests applied successfully", seconds=120)
            installer.proc.send_signal(signal.SIGINT)
            status, stdout, stderr = installer.finish(60)
            context = "exit %d\nstdout:\n%s\nstderr:\n%s" % (status, stdout, stderr)
            self.assertEqual(status, -signal.SIGINT, context)

            # kubectl's own warning as the DaemonSet is applied; the apply goes through.
            violation = [line for line in stderr.splitlines()
                         if line.startswith('Warning: would violate PodSecurity "baseline:latest": ')]
            self.assertEqual(len(violation), 1, context)
            self.assertIn("host namespaces (hostPID=true)", violation[0])
            self.assertIn("hostPath volumes (", violation[0])
            self.assertIn("daemonset.apps/%s created\n" % NAME, stdout)
            self.assertEqual(os.listdir(tmpdir), [], "the installer left files in TMPDIR")
            # The admission refuses every pod of the DaemonSet.
            wait_until("the admission's refusal", lambda: "violates PodSecurity" in kubectl(
                "get", "events", "-n", NAMESPACE, "--field-selector", "reason=FailedCreate"))
            self.assertEqual(pods(), [])
            print("apply: %s" % violation[0], file=sys.stderr)

            # The documented command grants the level; the refused pods are
            # created once the DaemonSet is restarted.
            grant = documented_pod_security_grant()
            self.operator(grant)
            granted = time.monotonic()
            self.operator("kubectl rollout restart daemonset %s -n %s" % (NAME, NAMESPACE))
            wait_until("the agent's pods to be ready once granted",
                       lambda: ready_pods() == len(NODES), seconds=120)
            print("%s: %d ready pods %.1f s later" % (grant, len(NODES), time.monotonic() - granted), file=sys.stderr)
        finally:
            kubectl("label", "namespace", NAMESPACE, POD_SECURITY_ENFORCE + "-")


def documented_commands(readme_heading, manual_section, what):
    """The commands of the first shell block under a heading of README.md;
    the manual page's example under its section must give the same."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        section = f.read().split("\n## %s\n" % readme_heading, 1)[1]
    block = section.split("```sh\n", 1)[1].split("```", 1)[0]
    commands = [line for line in block.splitlines() if line.strip() and not line.lstrip().startswith("#")]
    with open(os.path.join(ROOT, "packaging", "veldra-node-agent.1"), encoding="utf-8") as f:
        section = f.read().split('\n.SH "%s"\n' % manual_section, 1)[1].split("\n.SH ", 1)[0]
    example = section.split("\n.EX\n", 1)[1].split("\n.EE\n", 1)[0].replace("\\-", "-")
    if example.splitlines() != commands:
        raise AssertionError("README.md %s with %r, the manual page with %r" % (what, commands, example.splitlines()))
    return commands


def documented_pod_security_grant():
    """The command that grants the agent's namespace its Pod Security level, as
    README.md and the manual page give it."""
    commands = documented_commands("Pod Security", "POD SECURITY", "grants the Pod Security level")
    if len(commands) != 1:
        raise AssertionError("README.md grants the Pod Security level with %r, not one command" % commands)
    if commands[0] != "kubectl label namespace %s %s=privileged --overwrite" % (NAMESPACE, POD_SECURITY_ENFORCE):
        raise AssertionError("the documented grant is not the label the agent needs: %r" % commands[0])
    return commands[0]


def documented_removal():
    """The commands that remove the agent, as README.md and the manual page give them."""
    return documented_commands("Removing the agent", "REMOVING THE AGENT", "removes the agent")


class Removal(OperatorTestCase):
    """The documented removal. It runs after the scenarios of Installer (unittest
    takes the classes in order of their names), deploys afresh, runs the
    commands that README.md and the manual page give, and finds nothing of the
    agent left in the cluster, nor of its pod on the real node in that node's
    container runtime."""

    def test_documented_commands_leave_nothing_of_the_agent(self):
        commands = documented_removal()
        result, tmpdir = self.install("first")
        self.assertDeployed(result, tmpdir)
        objects = self.rendered_objects("first")
        for obj in objects:
            self.live(obj)
        real_pod = next((p for p in pods() if p["spec"]["nodeName"] == REAL_NODE), None)
        if real_node():
            self.assertIsNotNone(real_pod, "no pod of the agent on " + REAL_NODE)
            containers = pod_containers(real_pod["metadata"]["uid"])
            self.assertEqual(len(running_tasks(containers)), 4, containers)  # the sandbox and three containers

        # As the operator would type them, with the kubeconfig of the deployment.
        env = {"PATH": os.environ["PATH"], "HOME": self.home}
        for command in commands:
            done = run(["sh", "-c", command], env=env, timeout=300)
            self.assertEqual(done.returncode, 0, "%s\n%s%s" % (command, done.stdout, done.stderr))

        # Every object of the manifest is gone, the namespace included (kubectl
        # delete waits until it is finalized)...
        for obj in objects:
            meta = obj["metadata"]
            args = [obj["kind"].lower(), meta["name"], "--ignore-not-found", "-o", "name"]
            if "namespace" in meta:
                args += ["-n", meta["namespace"]]
            self.assertEqual(kubectl("get", *args), "", "%s %s is left" % (obj["kind"], meta["name"]))
        # ...and so is everything else that carries the agent's label, in any
        # namespace and of any kind the server lists (pods, controller revisions...).
        kinds = kubectl("api-resources", "--verbs=list", "-o", "name").split()
        self.assertIn("clusterroles.rbac.authorization.k8s.io", kinds)
        self.assertEqual(kubectl("get", ",".join(kinds), "--all-namespaces", "-l", SELECTOR, "-o", "name"), "")
        if real_node():
            # The namespace went once the kubelet had stopped the pod's
            # containers; its garbage collection, once a minute, removes them.
            self.assertEqual(running_tasks(containers), [])
            uid = real_pod["metadata"]["uid"]
            started = time.monotonic()
            wait_until("the real node's runtime to remove the pod's containers", lambda: not pod_containers(uid),
                       seconds=180)
            print("the real pod's containers removed %.0f s after the namespace" % (time.monotonic() - started),
                  file=sys.stderr)


class Values(OperatorTestCase):
    """Values that YAML does not carry as they stand (C0 and C1 controls, NEL,
    the line and paragraph separators, U+FEFF, U+FFFE, U+FFFF, quotes and
    backslashes) reach the API server byte for byte: each row deploys, then the
    Secret's token and the cluster name in both containers of the DaemonSet are
    read back. A value that is not UTF-8 is refused with nothing applied. Runs
    after Removal (unittest takes the classes in order of their names)."""

    def deploy(self, *args, home=None):
        """Runs the installer with these further arguments (str or bytes); returns
        (exit status, stdout, stderr, TMPDIR), the outputs decoded leniently."""
        env, tmpdir = self.operator_env(home)
        cmd = [BINARY, "--gateway", cluster["gateway"], "--ou", OU, *args]
        done = subprocess.run(cmd, env=env, capture_output=True, timeout=300)
        return (done.returncode, done.stdout.decode("utf-8", "backslashreplace"),
                done.stderr.decode("utf-8", "backslashreplace"), tmpdir)

    def assertReadBack(self, cluster_name, token):
        # The collector reads its copy of the cluster name and the Secret's token through its
        # configuration: the installer writes what is not plain text there behind an empty
        # `${yaml:}`, which the configuration removes (src/installer/manifest/collector_env_value.cpp
        # has the whole rule; these values hold no `$` or `:`, which it changes too).
        def collector_form(value):
            self.assertFalse("$" in value or ":" in value, value)
            return value if re.fullmatch(r"[A-Za-z][A-Za-z0-9._-]*", value) else "${yaml:}" + value

        secret = get_json("secret", NAME + "-token", "-n", NAMESPACE)
        self.assertEqual(base64.b64decode(secret["data"]["token"]), collector_form(token).encode())
        ds = get_json("daemonset", NAME, "-n", NAMESPACE)
        names = [e["value"].encode() for c in ds["spec"]["template"]["spec"]["containers"]
                 for e in c.get("env", []) if e["name"] == "K8S_CLUSTER_NAME"]
        # The kubelet's `$$` comes on top in the collector's env value.
        self.assertEqual(names, [collector_form(cluster_name).replace("$", "$$").encode(), cluster_name.encode()])

    def versions(self):
        secret = get_json("secret", NAME + "-token", "-n", NAMESPACE)
        ds = get_json("daemonset", NAME, "-n", NAMESPACE)
        return secret["metadata"]["resourceVersion"], ds["metadata"]["generation"]

    def test_values_read_back_byte_for_byte(self):
        # (what the row shows, cluster name, token, how the token is given)
        rows = [
            ("C1 controls and NEL", "c1-\x80\x84\x85\x86\x9f-end", "tok-\x85\x80\x9f-en", "--token"),
            ("separators", "a\u2028b\u2029c", "\u2028\u2029", "--token"),
            ("byte order mark and non-characters", "\ufeffstart\ufffe\uffff", "\ufeff\uffff\ufffe", "--token"),
            # A token carries no control but the tab (below: refused).
            ("C0 controls, DEL, quotes, blanks at both ends",
             " \x01\t\x1b\"q\" \\x41 \x7f ", "\t\"\\ ", "--token"),
            ("a token from the gateway", "exchanged", "tok-\x85-\u2028-\ufffe-\x9b", "exchange"),
        ]
        for what, cluster_name, token, how in rows:
            with self.subTest(what):
                if how == "exchange":
                    with open(os.path.join(cluster["gateway_dir"], "script.json"), "w", encoding="utf-8") as f:
                        json.dump({TOKEN_PATH: {"body": json.dumps({"token": token})}}, f)
                    args = ["--api-key-id", "e2e-values", "--api-key-secret", "e2e-values-secret"]
                else:
                    args = ["--token", token.encode()]
                code, out, err, tmpdir = self.deploy("--cluster-name", cluster_name.encode(), *args)
                self.assertDeployed(subprocess.CompletedProcess([], code, out, err), tmpdir)
                self.assertReadBack(cluster_name, token)

        # A context name is detected as kubectl prints it. (kubectl's own
        # kubeconfig round trip folds the NEL to a space, and it cannot write
        # a C1 control other than NEL at all; the rest survives.)
        home = os.path.join(self.work, "home-odd-context")
        os.makedirs(os.path.join(home, ".kube"))
        config = os.path.join(home, ".kube", "config")
        shutil.copy(cluster["kubeconfig"], config)
        kubectl("config", "rename-context", "veldra-local", "ctx-\x85-\u2028-\ufeff", kubeconfig=config)
        context = kubectl("config", "current-context", kubeconfig=config)[:-1]
        self.assertEqual(context[-3:], "\u2028-\ufeff")
        code, out, err, tmpdir = self.deploy("--token", "t", home=home)
        self.assertDeployed(subprocess.CompletedProcess([], code, out, err), tmpdir)
        # Shown escaped for the terminal; the manifest gets it byte for byte.
        shown = context.replace("\u2028", "\\u2028").replace("\ufeff", "\\ufeff")
        self.assertIn("Detected cluster name: %s\n" % shown, out)
        self.assertReadBack(context, "t")

        # Not UTF-8, or a token that no container can carry (runc refuses a
        # NUL in the environment, Go's HTTP client a control in a header):
        # refused before anything is applied.
        before = self.versions()
        uncarried = "holds a control character (at byte 4), which no container's environment or HTTP header can carry"
        for args, exchanged, error in [
            (["--cluster-name", b"bad-\xff", "--token", "t2"], None, "cluster name is not valid UTF-8 (at byte 5)"),
            (["--cluster-name", "ok", "--token", b"t2\xed\xa0\x80"], None,
             "gateway token is not valid UTF-8 (at byte 3)"),
            (["--cluster-name", "ok", "--token", "t2-\x1b]52;c;eA==\x07"], None, "gateway token " + uncarried),
            (["--cluster-name", "ok"], "nul\x00-tok",
             "failed to exchange API key for token: gateway token " + uncarried),
        ]:
            if exchanged is not None:
                with open(os.path.join(cluster["gateway_dir"], "script.json"), "w", encoding="utf-8") as f:
                    json.dump({TOKEN_PATH: {"body": json.dumps({"token": exchanged})}}, f)
                args += ["--api-key-id", "e2e-values", "--api-key-secret", "e2e-values-secret"]
            code, out, err, tmpdir = self.deploy(*args)
            self.assertEqual((code, err), (1, "[ERROR] Deployment failed: %s\n" % error), out)
            self.assertNotIn("Applying", out)
            self.assertEqual(os.listdir(tmpdir), [])
        self.assertEqual(self.versions(), before)
        self.assertReadBack(context, "t")


class PodWatch:
    """Follows the agent's pods through a kubectl watch and records, after each
    event, how many nodes have a ready pod that is not being deleted."""

    def __init__(self):
        self.pods = {}
        self.ready_nodes_history = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            ["kubectl", "--kubeconfig", cluster["kubeconfig"], "get", "pods", "-n", NAMESPACE,
             "-l", SELECTOR, "--watch", "--output-watch-events", "-o", "json"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.thread = threading.Thread(target=self.follow, daemon=True)
        self.thread.start()
        wait_until("the watch to list the pods", lambda: len(self.ready_uids()) == len(NODES))
        with self.lock:
            self.ready_nodes_history = [len(NODES)]

    def follow(self):
        buffer = ""
        for line in self.proc.stdout:
            events, buffer = json_objects(buffer + line)
            for event in events:
                self.apply(event)

    def apply(self, event):
        pod = event["object"]
        uid = pod["metadata"]["uid"]
        with self.lock:
            if event["type"] == "DELETED":
                self.pods.pop(uid, None)
            else:
                self.pods[uid] = pod
            nodes = {p["spec"].get("nodeName") for p in self.pods.values()
                     if is_ready(p) and not p["metadata"].get("deletionTimestamp")}
            self.ready_nodes_history.append(len(nodes & NODES))

    def ready_uids(self):
        with self.lock:
            return {uid for uid, p in self.pods.items()
                    if is_ready(p) and not p["metadata"].get("deletionTimestamp")}

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.thread.join(timeout=10)
        self.proc.stdout.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
