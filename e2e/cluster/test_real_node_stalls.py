#!/usr/bin/env python3
"""Why the agent's pods stall, as the installer tells it after its wait, for the
reasons that only a real kubelet gives (e2e/cluster/up with VELDRA_REAL_NODE=1):
an image the node cannot pull, and a container that crashes at start. The three
simulated nodes' pods are ready whatever the image, so each reason must name
exactly the one pod of the real node, the node and the kubelet's own message, and
the run ends as any run whose wait gave up. One cluster start; each case begins
with a fresh DaemonSet, and the second case's output holds nothing of the first.

    e2e/cluster/test_real_node_stalls.py BINARY

Needs root, the node's packages (scripts/lib.sh NODE_PACKAGES) and the collectors
of e2e/collector/build.sh (exit status 77 otherwise). 5 to 8 minutes: each case
waits out the installer's two minutes.
"""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "agent"))
from node_agent import find_collectors  # noqa: E402
from host_view import checked, run  # noqa: E402

SKIP = 77
BINARY = None
NODE = "real-node"
NAMESPACE = "veldra-collector-agent"
NAME = "vdr-node-agent"
IMAGE = "otel/opentelemetry-collector-contrib"
TAG = "0.113.0"
TOKEN_PATH = "/api/savrelle/v1/api-keys/token"
# What the crashing image of node-images writes as its termination message.
CRASH_MESSAGE = "a test image that exits at start"
NODE_TOOLS = ["containerd", "runc", "docker-registry", "umoci", "skopeo", "nsenter", "unshare"]
TIMED_OUT = ("Warning: Host monitoring DaemonSet not fully ready: "
             "host monitoring DaemonSet not fully ready after 120s\n")
WARNINGS_HEADING = "Recent DaemonSet warnings (newest last):"
STALLS_HEADING = "Why the pods are not ready (pods affected, one example each):"
SUCCESS_LINE = "[INFO] K8s node host monitoring agent deployed successfully!"
# The reasons a kubelet gives an image it cannot pull: the pull's own, then the back-off's.
PULL_REASONS = ("ErrImagePull", "ImagePullBackOff")


class StallsOnTheRealNode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="veldra-real-node-stalls-")
        cls.addClassCleanup(lambda: run([os.path.join(HERE, "down"), cls.state]))
        started = time.monotonic()
        up = run([os.path.join(HERE, "up"), cls.state], env=dict(os.environ, VELDRA_REAL_NODE="1"))
        if up.returncode != 0:
            raise AssertionError("cluster did not start:\n" + up.stderr)
        print("cluster with its real node up in %.0f s" % (time.monotonic() - started), file=sys.stderr)
        cls.kubectl = ["kubectl", "--kubeconfig", os.path.join(cls.state, "admin.kubeconfig"), "--request-timeout=60s"]
        # The gateway answers the token exchange; the collector never gets to send anything.
        cls.gateway = checked([os.path.join(HERE, "gateway-up"), cls.state]).strip()
        with open(os.path.join(cls.state, "gateway", "script.json"), "w") as f:
            json.dump({TOKEN_PATH: {"body": json.dumps({"token": "stalls-test-" + os.urandom(8).hex()})}}, f)
        cls.env = dict(os.environ, KUBECONFIG=os.path.join(cls.state, "admin.kubeconfig"),
                       SSL_CERT_FILE=os.path.join(cls.state, "gateway", "pki", "ca.crt"))

    def install(self):
        """A run onto a fresh DaemonSet, so that each case's pod starts anew (the
        kubelet's back-off too)."""
        checked(self.kubectl + ["delete", "daemonset", NAME, "-n", NAMESPACE, "--ignore-not-found", "--wait=true"])
        deadline = time.monotonic() + 120
        while checked(self.kubectl + ["get", "pods", "-n", NAMESPACE, "-l", "app=" + NAME, "-o", "name"]).strip():
            self.assertLess(time.monotonic(), deadline, "the agent's pods of the last case did not go")
            time.sleep(1)
        started = time.monotonic()
        result = run([BINARY, "--gateway", self.gateway, "--ou", "3f2c9a4e-5b7d-4e1f-8a6c-0d9e8f7a6b5c",
                      "--cluster-name", "real-node-stalls", "--api-key-id", "stalls-id", "--api-key-secret",
                      "stalls-secret"], env=self.env, timeout=400)
        context = "exit %d\nstdout:\n%s\nstderr:\n%s" % (result.returncode, result.stdout, result.stderr)
        print("run of %.0f s, after the report:\n%s" % (time.monotonic() - started,
                                                          result.stdout.split(" -o wide\n\n", 1)[-1]), file=sys.stderr)
        return result, context

    def stall_lines(self, result, context):
        """The lines of the pods' reasons, after checking that the run ended as
        one whose wait gave up: exit 0 with the warning, the report with the
        real node's pod not ready, then the reasons and the last line, and no
        DaemonSet warnings (the DaemonSet made its pods without one)."""
        self.assertEqual(result.returncode, 0, context)
        self.assertIn(TIMED_OUT, result.stdout, context)
        self.assertNotIn("Host monitoring DaemonSet ready:", result.stdout, context)
        report = result.stdout.split("DaemonSet status:\n", 1)[1]
        row = next(line.split() for line in report.splitlines() if line.startswith(NAME + " "))
        self.assertEqual(row[1:4], ["4", "4", "3"], context)  # DESIRED CURRENT READY
        self.assertNotIn(WARNINGS_HEADING, result.stdout, context)
        self.assertIn("\n\n" + STALLS_HEADING + "\n", report, context)
        stalls, rest = report.split(STALLS_HEADING + "\n", 1)[1].split("\n\n", 1)
        # The delivery check follows: the real node's collector does not run
        # and the simulated nodes' cannot be reached, so it checks no pod.
        self.assertTrue(rest.startswith("Delivery to the gateway: no pod could be checked:\n  not checked: "), context)
        self.assertTrue(rest.endswith("\n\n" + SUCCESS_LINE + "\n"), context)
        return stalls.split("\n")

    def registry_tag(self):
        return os.path.join(self.state, "node", "registry", "docker", "registry", "v2", "repositories", IMAGE,
                            "_manifests", "tags", TAG)

    def test_1_an_image_the_node_cannot_pull(self):
        # The tag goes from the cluster's own registry; its blobs stay, as in a
        # registry that lost a tag. The node never pulled the image, so it must.
        shutil.rmtree(self.registry_tag())
        result, context = self.install()
        lines = self.stall_lines(result, context)
        # One reason, one pod: the real node's collector; its sidecars run.
        # The kubelet's message carries containerd's, which names the image and
        # says it is not there; the back-off's adds the pull's reason.
        reference = "docker.io/%s:%s" % (IMAGE, TAG)
        pulled = ('rpc error: code = NotFound desc = failed to pull and unpack image "%s": failed to resolve '
                  'reference "%s": %s: not found' % (reference, reference, reference))
        prefix = "  %%s (1 pod), on %s: container %s: " % (NODE, NAME)
        self.assertEqual(len(lines), 1, context)
        self.assertIn(lines[0], [prefix % "ErrImagePull" + pulled,
                                 prefix % "ImagePullBackOff" + 'Back-off pulling image "%s:%s": ErrImagePull: %s'
                                 % (IMAGE, TAG, pulled)], context)

    def test_2_a_container_that_crashes_at_start(self):
        # The name is there again, as an image whose entry point ends at once
        # with exit status 3 and a termination message; the manifest is the
        # installer's own.
        checked([os.path.join(HERE, "node-images"), "crashing", self.state])
        result, context = self.install()
        lines = self.stall_lines(result, context)
        # After two minutes the container is between restarts: waiting out a
        # back-off of 40 or 80 s (CrashLoopBackOff), or ended and not yet
        # waiting (Error); either way the line says how its last run ended.
        self.assertEqual(len(lines), 1, context)
        self.assertRegex(lines[0], r"^  (CrashLoopBackOff|Error) \(1 pod\), on %s: container %s exited with code 3 "
                                   r"\(Error\): %s$" % (NODE, NAME, re.escape(CRASH_MESSAGE)))
        # Nothing of the first case: neither its reason nor its message.
        self.assertNotRegex(result.stdout, "|".join(PULL_REASONS + ("not found",)), context)
        pod = json.loads(checked(self.kubectl + ["get", "pods", "-n", NAMESPACE, "--field-selector",
                                                 "spec.nodeName=" + NODE, "-o", "json"]))["items"][0]
        collector = next(c for c in pod["status"]["containerStatuses"] if c["name"] == NAME)
        self.assertGreaterEqual(collector["restartCount"], 2, collector)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    missing = [t for t in NODE_TOOLS if shutil.which(t) is None and not os.path.exists("/usr/sbin/" + t)]
    if os.geteuid() != 0 or find_collectors() is None or missing:
        print("SKIPPED: needs root, the collectors (e2e/collector/build.sh) and %s" % (missing or "the node's tools"))
        sys.exit(SKIP)
    unittest.main(verbosity=2)
