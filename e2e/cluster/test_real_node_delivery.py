#!/usr/bin/env python3
"""Whether the agent's data reaches the gateway, as the installer tells it after its
report, on the local cluster's real node (e2e/cluster/up with VELDRA_REAL_NODE=1) with a
real gateway: the local gateway (gateway-up) in front of the gateway collector
(gateway-otlp-up), which takes only its own token. Each cause is made for real and the
run's lines are held against what the gateway saw: its log of the requests it read and
what its collector received.

  1 nothing listens at the gateway's port: "connection refused", no request anywhere
  2 the gateway's certificate comes from a CA the pods do not have: not trusted, no request
  3 the token is not the gateway's: 401, requests read, nothing received
  4 all is well: the pod delivers, and the gateway has the real node's data
  5 the same pod, the gateway now answers 503: failing, though it delivered before
  6 a new pod, the gateway reads its requests and never answers: the run waits for the
    first export's time-out and says "timed out"

The simulated nodes' pods show as not checked in every case. One cluster start.

    e2e/cluster/test_real_node_delivery.py BINARY

Needs root, the node's packages (scripts/lib.sh NODE_PACKAGES) and the collectors of
e2e/collector/build.sh (exit status 77 otherwise). About 3 minutes.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "agent"))
from node_agent import find_collectors  # noqa: E402
from otlp_received import Received  # noqa: E402
from cluster_guard import down_when_gone  # noqa: E402
from host_view import checked, run  # noqa: E402
from free_ports import free_ports  # noqa: E402

SKIP = 77
BINARY = None
NODE = "real-node"
NAMESPACE = "veldra-collector-agent"
OU = "3f2c9a4e-5b7d-4e1f-8a6c-0d9e8f7a6b5c"
NODE_TOOLS = ["containerd", "runc", "docker-registry", "umoci", "skopeo", "nsenter", "unshare"]
SUCCESS_LINE = "[INFO] K8s node host monitoring agent deployed successfully!"
HEADING = "Delivery to the gateway: "
FAILING = HEADING + "0 of 1 pod checked delivers; why not (pods affected, one example each):"
# The simulated nodes' pods: no kubelet runs them, so the API server reaches neither
# their collectors' port nor their nodes' kubelet.
KWOK_LINE = re.compile(r"^  not checked: the API server could not reach the pod's node \(3 pods\), on "
                       r"kwok-[a-z-]+: .+$")


class DeliveryOnTheRealNode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="veldra-real-node-delivery-")
        down_when_gone(cls.state)
        cls.addClassCleanup(lambda: run([os.path.join(HERE, "down"), cls.state]))
        started = time.monotonic()
        up = run([os.path.join(HERE, "up"), cls.state], env=dict(os.environ, VELDRA_REAL_NODE="1"))
        if up.returncode != 0:
            raise AssertionError("cluster did not start:\n" + up.stderr)
        cls.kubectl = ["kubectl", "--kubeconfig", os.path.join(cls.state, "admin.kubeconfig"), "--request-timeout=60s"]
        cls.gateway = checked([os.path.join(HERE, "gateway-up"), cls.state]).strip()
        cls.host = cls.gateway.rsplit(":", 1)[0]
        cls.token = "delivery-" + os.urandom(8).hex()
        otlp = checked([os.path.join(HERE, "gateway-otlp-up"), cls.state], input=cls.token + "\n").strip()
        gw = os.path.join(cls.state, "gateway")
        cls.script = os.path.join(gw, "script.json")
        cls.requests = os.path.join(gw, "requests.log")
        cls.received = os.path.join(gw, "received.jsonl")
        cls.forward = {"forward": otlp, "forward_ca": os.path.join(gw, "pki", "ca.crt")}
        cls.answer({"/v1/metrics": cls.forward, "/v1/logs": cls.forward})
        print("cluster with its real node and the gateway at %s up in %.0f s"
              % (cls.gateway, time.monotonic() - started), file=sys.stderr)

    @classmethod
    def answer(cls, script):
        with open(cls.script + ".tmp", "w") as f:
            json.dump(script, f)
        os.replace(cls.script + ".tmp", cls.script)

    def install(self, gateway, token):
        """A run as an operator makes one; returns the delivery check's lines and the
        run's time, after checking that the run ended as any ready one does."""
        started = time.monotonic()
        result = run([BINARY, "--gateway", gateway, "--ou", OU, "--cluster-name", "real-node-delivery",
                      "--token", token], env=dict(os.environ, KUBECONFIG=os.path.join(self.state, "admin.kubeconfig")),
                     timeout=400)
        took = time.monotonic() - started
        context = "exit %d\nstdout:\n%s\nstderr:\n%s" % (result.returncode, result.stdout, result.stderr)
        self.assertEqual(result.returncode, 0, context)
        self.assertIn("Host monitoring DaemonSet ready: 4/4 pods", result.stdout, context)
        rest = result.stdout.split(" -o wide\n\n", 1)[1]
        self.assertTrue(rest.endswith("\n\n" + SUCCESS_LINE + "\n"), context)
        lines = rest[:-len("\n\n" + SUCCESS_LINE + "\n")].split("\n")
        print("run of %.0f s; the check said:\n%s" % (took, "\n".join(lines)), file=sys.stderr)
        self.assertRegex(lines[-1], KWOK_LINE, context)
        return lines[:-1], took, context

    def requests_read(self):
        """The OTLP requests the gateway has read: (path, bearer token)."""
        found = []
        try:
            with open(self.requests) as f:
                for line in f:
                    entry = json.loads(line)
                    if entry["path"].startswith("/v1/"):
                        auth = dict((k.lower(), v) for k, v in entry["headers"]).get("authorization", "")
                        found.append((entry["path"], auth.removeprefix("Bearer ")))
        except FileNotFoundError:
            pass
        return found

    def received_from_node(self):
        received = Received(self.received)
        return [r for r, _, _ in received.metric_resources if r.get("hostname") == NODE] + \
               [r for r, _ in received.log_resources if r.get("hostname") == NODE]

    def test_1_nothing_listens_at_the_gateway(self):
        port, = free_ports([self.host])
        lines, _, context = self.install("%s:%d" % (self.host, port), self.token)
        self.assertEqual(lines[0], FAILING, context)
        self.assertRegex(lines[1], r"^  the pods cannot reach the gateway \(connection refused\) \(1 pod\), on "
                                   r"real-node: failed to make an HTTP request: Post \"https://%s:%d/v1/(metrics|logs)\": "
                                   r"dial tcp %s:%d: connect: connection refused$"
                         % (re.escape(self.host), port, re.escape(self.host), port), context)
        self.assertEqual(len(lines), 2, context)
        self.assertEqual(self.requests_read(), [])
        self.assertEqual(self.received_from_node(), [])

    def test_2_a_certificate_the_pods_do_not_trust(self):
        # A gateway of the same kind on the node's address, with a CA of its own.
        other = tempfile.mkdtemp(prefix="pki-", dir=self.state)
        checked([os.path.join(ROOT, "tests", "fixtures", "make-test-pki"), other, self.host])
        with open(os.path.join(other, "script.json"), "w") as f:
            json.dump({"*": {"status": 200, "body": "{}"}}, f)
        port_file = os.path.join(other, "port")
        server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fixtures", "gateway.py"),
                                   "--cert", os.path.join(other, "server.crt"), "--key", os.path.join(other, "server.key"),
                                   "--script", os.path.join(other, "script.json"), "--log",
                                   os.path.join(other, "requests.log"), "--port-file", port_file, "--host", self.host],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.send_signal(signal.SIGTERM), server.wait()))
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "the second gateway did not start")
            time.sleep(0.1)
        with open(port_file) as f:
            port = int(f.read())
        lines, _, context = self.install("%s:%d" % (self.host, port), self.token)
        self.assertEqual(lines[0], FAILING, context)
        self.assertRegex(lines[1], r"^  the pods do not trust the gateway's certificate \(1 pod\), on real-node: failed "
                                   r"to make an HTTP request: Post \"https://%s:%d/v1/(metrics|logs)\": tls: failed to "
                                   r"verify certificate: x509: certificate signed by unknown authority"
                         % (re.escape(self.host), port), context)
        self.assertEqual(len(lines), 2, context)
        # The handshake failed before any request: that gateway read none.
        self.assertFalse(os.path.exists(os.path.join(other, "requests.log")) and
                         os.path.getsize(os.path.join(other, "requests.log")), context)
        self.assertEqual(self.received_from_node(), [])

    def test_3_a_token_the_gateway_refuses(self):
        lines, _, context = self.install(self.gateway, "revoked-" + self.token)
        self.assertEqual(lines[0], FAILING, context)
        # Both pipelines are refused for the same cause: one line.
        causes = lines[1:]
        self.assertEqual(len(causes), 1, context)
        self.assertRegex(causes[0], r"^  the gateway refuses the token \(HTTP 401\) \(1 pod\), on real-node: not "
                                    r"retryable error: Permanent error: rpc error: code = Unauthenticated desc = error "
                                    r"exporting items, request to https://%s/v1/(metrics|logs) responded with HTTP "
                                    r"Status Code 401$" % re.escape(self.gateway), context)
        # The gateway read the pod's requests, with the token it refused, and took nothing.
        tokens = {token for _, token in self.requests_read()}
        self.assertEqual(tokens, {"revoked-" + self.token}, context)
        self.assertEqual(self.received_from_node(), [])

    def test_4_the_gateway_takes_the_data(self):
        before = len(self.requests_read())
        lines, took, context = self.install(self.gateway, self.token)
        self.assertEqual(lines, ["Delivery to the gateway: the 1 pod checked delivers:"], context)
        # What the run said is what the gateway has: the real node's data, with this token.
        self.assertTrue(self.received_from_node(), "the run said delivering, but the gateway has nothing")
        self.assertIn(self.token, {token for _, token in self.requests_read()[before:]})

    def test_5_the_same_pod_then_answered_503(self):
        # The pod of case 4 delivered; from now on the gateway answers 503 and takes nothing.
        pod = checked(self.kubectl + ["get", "pods", "-n", NAMESPACE, "--field-selector", "spec.nodeName=" + NODE,
                                      "-o", "name"]).strip()
        self.answer({"*": {"status": 503, "body": "overloaded"}})
        flipped = len(self.requests_read())
        had = len(self.received_from_node())
        deadline = time.monotonic() + 90
        while len(self.requests_read()) == flipped:
            self.assertLess(time.monotonic(), deadline, "the pod sent nothing after the gateway turned to 503")
            time.sleep(1)
        lines, _, context = self.install(self.gateway, self.token)
        # The same manifest: the same pod, which delivered before.
        self.assertEqual(checked(self.kubectl + ["get", "pods", "-n", NAMESPACE, "--field-selector",
                                                 "spec.nodeName=" + NODE, "-o", "name"]).strip(), pod)
        self.assertEqual(lines[0], FAILING, context)
        self.assertEqual(len(lines), 2, context)
        self.assertRegex(lines[1], r"^  the gateway is failing \(HTTP 503\) \(1 pod\), on real-node: Throttle \(0s\), "
                                   r"error: rpc error: code = Unavailable desc = error exporting items, request to "
                                   r"https://%s/v1/(metrics|logs) responded with HTTP Status Code 503$"
                         % re.escape(self.gateway), context)
        self.assertEqual(len(self.received_from_node()), had, "the gateway took data while it answered 503")

    def test_6_a_gateway_that_never_answers(self):
        # A new pod (another token) whose every export the gateway reads and never
        # answers: the run waits for the first one to end, the exporter's 30 s on.
        self.answer({"*": {"hang": True}})
        before = len(self.requests_read())
        had = len(self.received_from_node())
        lines, took, context = self.install(self.gateway, "hang-" + self.token)
        self.assertEqual(lines[0], FAILING, context)
        self.assertEqual(len(lines), 2, context)
        self.assertRegex(lines[1], r"^  the pods cannot reach the gateway \(timed out\) \(1 pod\), on real-node: failed "
                                   r"to make an HTTP request: Post \"https://%s/v1/(metrics|logs)\": context deadline "
                                   r"exceeded \(Client.Timeout exceeded while awaiting headers\)$"
                         % re.escape(self.gateway), context)
        # The requests reached the gateway, which took nothing; the run waited less
        # than the first export's window past the pod's readiness.
        self.assertGreater(len(self.requests_read()), before)
        self.assertEqual(len(self.received_from_node()), had)
        self.assertLess(took, 120, context)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    missing = [t for t in NODE_TOOLS if shutil.which(t) is None and not os.path.exists("/usr/sbin/" + t)]
    if os.geteuid() != 0 or find_collectors() is None or missing:
        print("SKIPPED: needs root, the collectors (e2e/collector/build.sh) and %s" % (missing or "the node's tools"))
        sys.exit(SKIP)
    unittest.main(verbosity=2)
