#!/usr/bin/env python3
"""The demo's agent end to end: the installer deploys to a local cluster whose
gateway takes OTLP (e2e/cluster/gateway-otlp-up), e2e/cluster/agent-up runs the
agent of one node for real from what the API server holds, the gateway receives
its data, and e2e/cluster/down leaves nothing of it running.

    e2e/cluster/test_demo_agent.py BINARY

Needs root and the collectors of e2e/collector/build.sh (exit status 77 otherwise).
"""

import json
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "agent"))
import container as containers  # noqa: E402
from pod_runtime import Received, attrs, data_points, find_collectors  # noqa: E402
from host_view import checked, mounts_of, run, status  # noqa: E402

SKIP = 77
BINARY = None
NODE = "kwok-worker"
CLUSTER_NAME = "demo-agent-test"
OU = "3f2c9a4e-0000-4000-8000-000000000000"
TOKEN_PATH = "/api/savrelle/v1/api-keys/token"
# Host metrics and sweeps every 30 s, the identity metric every 60 s, batches of up to 30 s.
DATA_DEADLINE_S = 240


def cgroup_pids(path):
    try:
        with open(os.path.join(path, "cgroup.procs")) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def live_pod(state, node):
    """The node's agent pod as the API server holds it."""
    pods = json.loads(checked(["kubectl", "--kubeconfig", os.path.join(state, "admin.kubeconfig"), "get", "pods",
                               "-A", "--field-selector", "spec.nodeName=" + node, "-l", "app=vdr-node-agent",
                               "-o", "json"]))["items"]
    return next(p for p in pods if not p["metadata"].get("deletionTimestamp"))


class DemoAgent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="veldra-demo-agent-")
        cls.addClassCleanup(lambda: run([os.path.join(HERE, "down"), cls.state]))
        # No real node: this is the agent run by e2e/cluster/agent-up on a simulated node, which
        # reaches the gateway on loopback through its relay; with a real node the gateway
        # listens on this machine's address instead.
        up = run([os.path.join(HERE, "up"), cls.state], env=dict(os.environ, VELDRA_REAL_NODE="0"))
        if up.returncode != 0:
            raise AssertionError("cluster did not start:\n" + up.stderr)
        gateway = checked([os.path.join(HERE, "gateway-up"), cls.state]).strip()
        token = "demo-test-" + os.urandom(8).hex()
        otlp = checked([os.path.join(HERE, "gateway-otlp-up"), cls.state], input=token + "\n").strip()
        ca = os.path.join(cls.state, "gateway", "pki", "ca.crt")
        forward = {"forward": otlp, "forward_ca": ca}
        with open(os.path.join(cls.state, "gateway", "script.json"), "w") as f:
            json.dump({TOKEN_PATH: {"body": json.dumps({"token": token})}, "/v1/metrics": forward,
                       "/v1/logs": forward}, f)
        env = dict(os.environ, KUBECONFIG=os.path.join(cls.state, "admin.kubeconfig"), SSL_CERT_FILE=ca)
        checked([BINARY, "--gateway", gateway, "--ou", OU, "--cluster-name", CLUSTER_NAME,
                 "--api-key-id", "demo-id", "--api-key-secret", "demo-secret"], env=env, timeout=300)

    def test_agent_runs_as_the_pod_says_sends_to_the_gateway_and_stops_with_the_cluster(self):
        checked([os.path.join(HERE, "agent-up"), self.state, NODE], timeout=180)
        with open(os.path.join(self.state, "cgroups")) as f:
            groups = [line.strip() for line in f if line.strip()]
        by_container = {}
        for path in groups:
            by_container.setdefault(os.path.basename(path), {})[path.split("/")[4]] = path
        self.assertEqual(sorted(by_container), ["custom-metrics", "process-metrics-logger", "vdr-node-agent"])

        # Users, capabilities, no_new_privs, seccomp, a read-only root and the volume
        # mounts as the live pod's securityContext and volumeMounts give them; the limits
        # as the manifest sets them.
        spec = live_pod(self.state, NODE)["spec"]
        limits = {  # container: (CPU quota per 100 ms period, memory limit)
            "vdr-node-agent": (50000, 800 * 2**20),
            "custom-metrics": (5000, 32 * 2**20),
            "process-metrics-logger": (10000, 64 * 2**20),
        }
        self.assertEqual(sorted(c["name"] for c in spec["containers"]), sorted(limits))
        for c in spec["containers"]:
            name = c["name"]
            quota, memory = limits[name]
            want = containers.confinement({"securityContext": spec.get("securityContext")}, c)
            with self.subTest(container=name):
                cpu, mem = by_container[name]["cpu"], by_container[name]["memory"]
                with open(os.path.join(cpu, "cpu.cfs_quota_us")) as f:
                    self.assertEqual(int(f.read()), quota)
                with open(os.path.join(mem, "memory.limit_in_bytes")) as f:
                    self.assertEqual(int(f.read()), memory)
                pids = cgroup_pids(cpu)
                self.assertTrue(pids, "nothing runs in the cgroup of " + name)
                self.assertEqual(sorted(cgroup_pids(mem)), sorted(pids))
                for pid in pids:
                    fields = status(pid)
                    self.assertEqual([int(x) for x in fields["Uid"]], [want["uid"]] * 4)
                    self.assertEqual([int(x) for x in fields["Gid"]], [want["gid"]] * 4)
                    self.assertEqual([int(x) for x in fields["Groups"]], want["groups"])
                    bounding = sum(1 << n for n in want["capabilities"])
                    self.assertEqual(int(fields["CapBnd"][0], 16), bounding)
                    self.assertEqual(int(fields["CapEff"][0], 16), bounding if want["uid"] == 0 else 0)
                    self.assertEqual(int(fields["CapAmb"][0], 16), 0)
                    self.assertEqual(fields["NoNewPrivs"], ["1" if want["no_new_privs"] else "0"])
                    self.assertEqual(fields["Seccomp"], ["2" if want["seccomp"] == "RuntimeDefault" else "0"])
                seen = mounts_of(pids[0])
                self.assertEqual("ro" in seen["/"], want["read_only_root"])
                for m in c.get("volumeMounts", []):
                    if m["name"].startswith("kube-api-access-"):
                        continue
                    self.assertIn(m["mountPath"], seen)
                    volume = next(v for v in spec["volumes"] if v["name"] == m["name"])
                    self.assertEqual("ro" in seen[m["mountPath"]], bool(m.get("readOnly")) or "configMap" in volume,
                                     m["mountPath"])
                # Nothing of the node beyond its volumes: no /hostfs/etc where only /proc is mounted.
                for path in seen:
                    if path.startswith("/hostfs"):
                        self.assertTrue(any(path == m["mountPath"] or path.startswith(m["mountPath"] + "/")
                                            for m in c.get("volumeMounts", [])), path)

        # The gateway receives every signal, with the node's and the run's identity.
        received_file = os.path.join(self.state, "gateway", "received.jsonl")
        deadline = time.monotonic() + DATA_DEADLINE_S
        while run([os.path.join(HERE, "gateway-received"), "--complete", self.state]).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "not every signal arrived:\n"
                            + run([os.path.join(HERE, "gateway-received"), self.state]).stdout)
            time.sleep(5)
        received = Received(received_file)
        identity = [attrs(p.get("attributes")) for _, _, m in received.metric_resources if m["name"] == "hostname"
                    for p in data_points(m)]
        self.assertEqual({(i["name"], i["entity_id"], i["ou"]) for i in identity}, {(NODE, CLUSTER_NAME, OU)})
        shown = checked([os.path.join(HERE, "gateway-received"), self.state])
        print(shown, file=sys.stderr)
        self.assertIn("Host metrics from node %s (cluster %s" % (NODE, CLUSTER_NAME), shown)

        # down stops it all: no process of the agent, its relay or the gateways, no cgroup.
        pids = [p for path in groups for p in cgroup_pids(path)]
        checked([os.path.join(HERE, "down"), self.state])
        for pid in pids:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                continue
            self.assertEqual(state, "Z", "process %d of the agent outlived down" % pid)
        for path in groups:
            self.assertFalse(os.path.exists(path), path + " outlived down")
        self.assertFalse(os.path.exists(self.state))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0 or find_collectors() is None:
        print("SKIPPED: needs root and the collectors (e2e/collector/build.sh)")
        sys.exit(SKIP)
    unittest.main(verbosity=2)
