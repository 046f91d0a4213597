#!/usr/bin/env python3
"""The agent on nodes of every kind that a cluster may hold: the installer's wait
counts exactly the nodes that can run the agent.

Starts a local cluster without the real node (e2e/cluster/up, VELDRA_REAL_NODE=0:
three KWOK nodes), adds simulated nodes as an EKS Fargate node, a virtual kubelet
and a kubelet that cannot measure its disk would post them, runs the built
installer against it as an operator would, and reads back where the pods went.

    e2e/cluster/test_node_kinds.py BINARY
"""

import json
import os
import subprocess
import sys
import tempfile

from cluster_guard import down_when_gone

HERE = os.path.dirname(os.path.abspath(__file__))
NAMESPACE = "veldra-collector-agent"
SUCCESS_LINE = "[INFO] K8s node host monitoring agent deployed successfully!"


def kwok_node(name, labels, resources):
    return {"apiVersion": "v1", "kind": "Node",
            "metadata": {"name": name, "annotations": {"kwok.x-k8s.io/node": "fake"},
                         "labels": {"kubernetes.io/hostname": name, "kubernetes.io/os": "linux",
                                    "kubernetes.io/arch": "amd64", **labels}},
            "status": {"allocatable": resources, "capacity": resources}}


MEASURED = {"cpu": "1k", "memory": "1Ti", "pods": "1M", "ephemeral-storage": "1Ti"}
# A kubelet that cannot find its disk's device posts no ephemeral storage at all.
UNMEASURED = {"cpu": "1k", "memory": "1Ti", "pods": "1M"}
# (name, labels, resources, whether the agent belongs there)
ADDED = [
    ("kwok-fargate", {"eks.amazonaws.com/compute-type": "fargate", "type": "kwok"}, MEASURED, False),
    ("kwok-virtual-kubelet", {"type": "virtual-kubelet"}, MEASURED, False),
    ("kwok-no-ephemeral-storage", {"type": "kwok"}, UNMEASURED, True),
]


def pod_target(pod):
    """The node that the DaemonSet made `pod` for (its affinity's field match)."""
    terms = pod["spec"]["affinity"]["nodeAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"]
    return ",".join(v for term in terms["nodeSelectorTerms"] for f in term.get("matchFields", [])
                    for v in f.get("values", []))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    state = tempfile.mkdtemp(prefix="veldra-node-kinds-")
    down_when_gone(state)
    env = dict(os.environ, VELDRA_REAL_NODE="0")
    try:
        up = subprocess.run([os.path.join(HERE, "up"), state], env=env, capture_output=True, text=True)
        if up.returncode != 0:
            print(up.stderr)
            return 1
        kubeconfig = os.path.join(state, "admin.kubeconfig")

        def kubectl(*args, stdin=None):
            return subprocess.run(["kubectl", "--kubeconfig", kubeconfig, *args], input=stdin, capture_output=True,
                                  text=True, check=True).stdout

        nodes = {"items": [kwok_node(name, labels, resources) for name, labels, resources, _ in ADDED],
                 "apiVersion": "v1", "kind": "List"}
        kubectl("apply", "-f", "-", stdin=json.dumps(nodes))
        # KWOK keeps the status it was given; a node without ephemeral storage must post none.
        posted = json.loads(kubectl("get", "node", "kwok-no-ephemeral-storage", "-o", "json"))["status"]
        assert "ephemeral-storage" not in posted["allocatable"], posted["allocatable"]
        all_nodes = set(kubectl("get", "nodes", "-o", "jsonpath={.items[*].metadata.name}").split())
        excluded = {name for name, _, _, belongs in ADDED if not belongs}
        expected = all_nodes - excluded
        home = os.path.join(state, "home")
        os.makedirs(home)
        run = subprocess.run([binary, "--kubeconfig", kubeconfig, "--gateway", "gateway.invalid:4318", "--ou",
                              "3f2c9a4e-5b7d-4e1f-8a6c-0d9e8f7a6b5c", "--token", "node-kinds-token"],
                             env={"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": state},
                             capture_output=True, text=True, timeout=600)
        pods = json.loads(kubectl("get", "pods", "-n", NAMESPACE, "-o", "json"))["items"]
        # A pod the scheduler could place nowhere has no node: it is named by the node it was made for.
        placed = {p["spec"].get("nodeName") or "pending for " + pod_target(p) for p in pods}
        ready_line = "Host monitoring DaemonSet ready: %d/%d pods" % (len(expected), len(expected))
        problems = []
        if run.returncode != 0 or SUCCESS_LINE not in run.stdout or ready_line not in run.stdout:
            problems.append("the run did not end as a complete rollout over %d nodes (exit status %d):\n%s%s"
                            % (len(expected), run.returncode, run.stdout, run.stderr))
        if placed != expected:
            problems.append("pods on %s, wanted on %s" % (sorted(placed), sorted(expected)))
        print("nodes: %s; the agent on %s" % (", ".join(sorted(all_nodes)), ", ".join(sorted(placed))))
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    finally:
        subprocess.run([os.path.join(HERE, "down"), state], capture_output=True, check=False)


if __name__ == "__main__":
    sys.exit(main())
