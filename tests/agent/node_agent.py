"""The agent's pod on the real node of a local cluster that this module starts for
itself: e2e/cluster/up with VELDRA_REAL_NODE=1 in a state directory of its own, the
local gateway (gateway-up for the API-key exchange, gateway-otlp-up for the data) on
this machine's address that the pods route to, and the installer run as an operator
runs it. The kubelet, containerd and runc run the pod; this side reads the containers'
processes from the host's /proc (found through their cgroups, which are named by the
container ids), reaches the pod's ports at its own address on the node's bridge and
changes its network inside the pod's network namespace.

    with NodeAgent(binary, token_accepted=...) as agent:
        agent.install(ou, cluster)
        agent.pids("vdr-node-agent"), agent.url(13133, "/"), agent.logs("vdr-node-agent")
"""

import glob
import json
import os
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CLUSTER = os.path.join(REPO, "e2e", "cluster")
sys.path.insert(0, CLUSTER)
from delivery import Failed  # noqa: E402,F401 (the cases raise it as node_agent.Failed too)
from host_view import checked, run  # noqa: E402
from cluster_guard import down_when_gone  # noqa: E402

# The real node's name; VELDRA_REAL_NODE_NAME gives it another (e2e/cluster/node-up reads it too).
NODE = os.environ.get("VELDRA_REAL_NODE_NAME") or "real-node"
NAMESPACE = "veldra-collector-agent"
TOKEN_PATH = "/api/savrelle/v1/api-keys/token"
NODE_TOOLS = ["containerd", "runc", "docker-registry", "umoci", "skopeo", "nsenter", "unshare", "iptables"]


def find_collectors():
    """The directory of the collectors e2e/collector/build.sh built, or None before it has."""
    result = run([os.path.join(REPO, "e2e", "collector", "build.sh"), "--cached-only"])
    return result.stdout.strip() if result.returncode == 0 else None


def missing_tools():
    """The node's tools this machine lacks (scripts/lib.sh NODE_PACKAGES installs them)."""
    return [t for t in NODE_TOOLS if not any(os.access(os.path.join(d, t), os.X_OK)
                                             for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin"])]


def cgroup_dirs(name):
    """The node's cgroup root in every hierarchy (one under cgroup v2)."""
    return [d for d in glob.glob(f"/sys/fs/cgroup/{name}") + glob.glob(f"/sys/fs/cgroup/*/{name}")
            if os.path.isdir(d)]


def parent_pid(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        return int(f.read().rsplit(b")", 1)[1].split()[1])


class NodeAgent:
    """One cluster with its real node, its gateway and the agent's pod on that node; all
    of it comes down on close (e2e/cluster/down, which leaves nothing of the node)."""

    def __init__(self, binary, token_accepted=None, keep=False):
        self.binary = binary
        self.state = tempfile.mkdtemp(prefix="veldra-agent-node-")
        self.keep = keep
        if not keep:
            down_when_gone(self.state)
        # The token the installer gets from the gateway, and the one the gateway's OTLP
        # receiver accepts: another one plays a token that was revoked.
        self.token = "agent-" + uuid.uuid4().hex
        self.token_accepted = token_accepted(self.token) if token_accepted else self.token
        self.kubectl = ["kubectl", "--kubeconfig", os.path.join(self.state, "admin.kubeconfig"),
                        "--request-timeout=60s"]
        self.received = os.path.join(self.state, "gateway", "received.jsonl")
        self.ca = os.path.join(self.state, "gateway", "pki", "ca.crt")
        self.gateway = None
        self.cgroup = None
        self.ip = None

    def __enter__(self):
        try:
            self.up()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()

    def up(self):
        started = time.monotonic()
        up = run([os.path.join(CLUSTER, "up"), self.state], env=dict(os.environ, VELDRA_REAL_NODE="1"), timeout=600)
        if up.returncode != 0:
            raise Failed("the cluster did not start:\n" + up.stderr[-3000:])
        with open(os.path.join(self.state, "node", "owned")) as f:
            self.cgroup = dict(line.strip().split("=", 1) for line in f if "=" in line)["CGROUP"]
        self.gateway = checked([os.path.join(CLUSTER, "gateway-up"), self.state]).strip()
        otlp = checked([os.path.join(CLUSTER, "gateway-otlp-up"), self.state], input=self.token_accepted + "\n").strip()
        forward = {"forward": otlp, "forward_ca": self.ca}
        with open(os.path.join(self.state, "gateway", "script.json"), "w") as f:
            json.dump({TOKEN_PATH: {"body": json.dumps({"token": self.token})}, "/v1/metrics": forward,
                       "/v1/logs": forward}, f)
        with open(os.path.join(self.state, "node", "busybox")) as f:
            busybox = f.read().strip()
        print(f"cluster with its real node and the gateway at {self.gateway} up in "
              f"{time.monotonic() - started:.0f} s ({self.state}); busybox:latest is {busybox}", flush=True)

    def install(self, ou, cluster):
        """Runs the installer as an operator would; returns its output."""
        env = dict(os.environ, KUBECONFIG=os.path.join(self.state, "admin.kubeconfig"), SSL_CERT_FILE=self.ca)
        started = time.monotonic()
        result = run([self.binary, "--gateway", self.gateway, "--ou", ou, "--cluster-name", cluster,
                      "--api-key-id", "agent-id", "--api-key-secret", "agent-secret"], env=env, timeout=400)
        if result.returncode != 0 or "DaemonSet ready" not in result.stdout:
            raise Failed(f"the installer exited {result.returncode}:\n{result.stdout}{result.stderr}")
        print(f"installed in {time.monotonic() - started:.0f} s", flush=True)
        return result.stdout

    def close(self):
        if self.keep:
            print(f"cluster kept: {self.state} (e2e/cluster/down {self.state})", flush=True)
            return
        down = run([os.path.join(CLUSTER, "down"), self.state], timeout=300)
        if down.returncode != 0:
            print(f"e2e/cluster/down {self.state} failed: {down.stderr}", flush=True)

    # ------------------------------------------------------------ the pod as the API shows it

    def pod(self):
        pods = json.loads(checked(self.kubectl + ["get", "pods", "-n", NAMESPACE, "--field-selector",
                                                  "spec.nodeName=" + NODE, "-o", "json"]))["items"]
        if len(pods) != 1:
            raise Failed(f"not one agent pod on {NODE}: {[p['metadata']['name'] for p in pods]}")
        return pods[0]

    def statuses(self):
        """{container: its status} of the agent's pod."""
        return {c["name"]: c for c in self.pod()["status"].get("containerStatuses", [])}

    def container_ids(self):
        return {name: s["containerID"].split("://", 1)[1] for name, s in self.statuses().items()
                if s.get("containerID")}

    def pod_ip(self):
        """The pod's address, which it keeps while it lives (its containers restart in the
        same sandbox): asked once, so that a read of its ports takes no kubectl call."""
        if self.ip is None:
            self.ip = self.pod()["status"]["podIP"]
        return self.ip

    def forget_pod(self):
        """After the pod was made again: its address is asked anew."""
        self.ip = None

    def url(self, port, path):
        """The pod's port as the pod network offers it: its own address on the node's bridge."""
        return f"http://{self.pod_ip()}:{port}{path}"

    def logs(self, container, previous=False):
        result = run(self.kubectl + ["logs", "-n", NAMESPACE, self.pod()["metadata"]["name"], "-c", container]
                     + (["--previous"] if previous else []))
        return result.stdout if result.returncode == 0 else ""

    def in_node_namespace(self, argv):
        """argv run in the node's mount namespace, where its kubelet and containers live."""
        with open(os.path.join(self.state, "pids", "node-namespace.pid")) as f:
            return ["nsenter", f"--mount=/proc/{f.read().strip()}/ns/mnt", "--"] + argv

    def exec(self, container, argv, timeout=60):
        """Runs argv in `container` of the agent's pod as kubectl exec does; returns the completed process."""
        return self.exec_in(NAMESPACE, self.pod()["metadata"]["name"], container, argv, timeout)

    def exec_in(self, namespace, pod, container, argv, timeout=60):
        """Runs argv in `container` of any pod as kubectl exec does; returns the completed process."""
        return run(self.kubectl + ["exec", "-n", namespace, pod, "-c", container, "--"] + argv, timeout=timeout)

    # ------------------------------------------------------------ the containers on the host

    def pids(self, container, container_id=None):
        """The host's pids of a container's processes, from its cgroup below the node's root."""
        container_id = container_id or self.container_ids()[container]
        for root in cgroup_dirs(self.cgroup):
            for path, dirs, _ in os.walk(root):
                for d in dirs:
                    if container_id in d:
                        try:
                            with open(os.path.join(path, d, "cgroup.procs")) as f:
                                pids = [int(p) for p in f.read().split()]
                        except FileNotFoundError:
                            continue
                        if pids:
                            return pids
        return []

    def main_pid(self, container):
        """The container's first process: the one of its processes whose parent is outside it
        (runc's shim)."""
        pids = self.pids(container)
        for pid in pids:
            try:
                if parent_pid(pid) not in pids:
                    return pid
            except FileNotFoundError:
                continue
        raise Failed(f"no process of {container} found on the host")

    def cgroup_of(self, container, controller):
        """The directory of the container's cgroup for `controller` (cgroup v1: memory,
        cpuacct), or its one directory under cgroup v2, where `controller` is ignored."""
        container_id = self.container_ids()[container]
        unified = os.path.exists("/sys/fs/cgroup/cgroup.controllers")
        for root in cgroup_dirs(self.cgroup):
            if not unified and os.path.basename(os.path.dirname(root)) != controller:
                continue
            for path, dirs, _ in os.walk(root):
                if container_id in dirs:
                    return os.path.join(path, container_id)
                found = [d for d in dirs if container_id in d]
                if found:
                    return os.path.join(path, found[0])
        raise Failed(f"no {controller} cgroup of {container} below /{self.cgroup}")

    def in_netns(self, pid, argv):
        """Runs argv in the network namespace of process `pid` (a process of the pod); returns
        its output."""
        return checked(["nsenter", f"--net=/proc/{pid}/ns/net", "--"] + argv)

    def container_path(self, container, path):
        """`path` as container `container` sees it, reached from the host."""
        return f"/proc/{self.main_pid(container)}/root{path}"


def wait_for(what, seconds, probe, interval=1):
    """Calls probe until it returns something true, which it returns; Failed after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        found = probe()
        if found:
            return found
        if time.monotonic() > deadline:
            raise Failed(f"{what}: not within {seconds} s")
        time.sleep(interval)


def http_get(url):
    """(status, body) of a GET of `url`; (None, the error) when nothing answered."""
    try:
        with urllib.request.urlopen(url, timeout=5) as response:
            return response.status, response.read().decode(errors="replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(errors="replace")
    except OSError as error:
        return None, str(error)
