"""The manifest's sidecar programs, run as written under a real busybox.

Usage, as root: unshare --mount --net python3 sidecars_test.py RENDERER
where RENDERER prints the rendered manifest.
"""

import datetime
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import sandbox

PROGRAMS = {}
LIMIT = 52428800
# The pod's own address, as other pods of the cluster reach it (the collector
# scrapes 127.0.0.1 from inside the pod).
POD_ADDRESS = "192.0.2.10"


def scrape(request, timeout=10):
    """Connects to port 9999 (retrying while nobody listens), sends `request`
    and returns everything received until the responder closes."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            conn = socket.create_connection(("127.0.0.1", 9999), timeout=timeout)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)
    with conn:
        conn.sendall(request)
        received = b""
        while chunk := conn.recv(4096):
            received += chunk
    return received


class ResponderTest(unittest.TestCase):
    HEADER = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
              b"# HELP hostname Hostname identifier metric\n# TYPE hostname gauge\n")
    REQUESTS = (b"GET /metrics HTTP/1.1\r\nHost: localhost:9999\r\n\r\n",
                b"POST /any/other?path=1 HTTP/1.0\r\n\r\n")

    def test_every_connection_gets_the_metric_with_escaped_labels(self):
        program = PROGRAMS["custom-metrics"]
        cases = (
            ({"OU": "0b8e2c1a-5d4f-4e3b-9a7c-1f2e3d4c5b6a", "K8S_NODE_NAME": "node-1",
              "K8S_CLUSTER_NAME": "prod-cluster"},
             b'ou="0b8e2c1a-5d4f-4e3b-9a7c-1f2e3d4c5b6a",name="node-1",entity_id="prod-cluster"'),
            ({"OU": 'say "hi"', "K8S_NODE_NAME": "back\\slash\nnext line",
              "K8S_CLUSTER_NAME": "100%s %d%% \\n\\t"},
             b'ou="say \\"hi\\"",name="back\\\\slash\\nnext line",'
             b'entity_id="100%s %d%% \\\\n\\\\t"'),
        )
        for env, labels in cases:
            expected = self.HEADER + b"hostname{" + labels + b',agent_type="k8s-node"} 1\n'
            with self.subTest(env=env), sandbox.Sandbox() as box:
                responder = box.start(program, env)
                try:
                    # One pass after another: each request is a new connection.
                    for request in self.REQUESTS:
                        self.assertEqual(scrape(request), expected)
                finally:
                    sandbox.stop(responder)


    def test_clients_holding_connections_open_do_not_keep_the_scrape_out(self):
        # Clients anywhere in the cluster can reach the port: some connect and
        # send nothing, one sends half a request head; none of them may delay
        # the collector's scrape, and each is answered and closed in the end.
        env = {"OU": "ou", "K8S_NODE_NAME": "node", "K8S_CLUSTER_NAME": "cluster"}
        expected = self.HEADER + b'hostname{ou="ou",name="node",entity_id="cluster",agent_type="k8s-node"} 1\n'
        with sandbox.Sandbox() as box:
            responder = box.start(PROGRAMS["custom-metrics"], env)
            holders = []
            try:
                self.assertEqual(scrape(self.REQUESTS[0]), expected)
                holders = [socket.create_connection((POD_ADDRESS, 9999), timeout=10) for _ in range(4)]
                holders[0].sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
                for _ in range(3):
                    start = time.monotonic()
                    self.assertEqual(scrape(self.REQUESTS[0], timeout=10), expected)
                    # A connection queued while the responder starts the last
                    # holder's answer waits for one SYN retransmission (1 s).
                    self.assertLess(time.monotonic() - start, 1.5, "the scrape waited for the holders")
                for holder in holders:
                    received = b""
                    while chunk := holder.recv(4096):
                        received += chunk
                    self.assertEqual(received, expected)
            finally:
                for holder in holders:
                    holder.close()
                sandbox.stop(responder)


class LoggerTest(unittest.TestCase):
    # pid: the name in comm, as the record writes it, as JSON reads it back.
    ONE_SPECIAL = {
        "20": (b"a\\b", b"a\\\\b", "a\\b"),
        "21": (b'a"b', b'a\\"b', 'a"b'),
        "22": (b"a\tb", b"a\\tb", "a\tb"),
        "23": (b"a\x01b", b"a\\u0001b", "a\x01b"),
        "24": (b"a\x1fb", b"a\\u001fb", "a\x1fb"),
        "25": (b"a\x80b", b"a\\ufffdb", "a\ufffdb"),
        "26": (b"a\xffb", b"a\\ufffdb", "a\ufffdb"),
        "27": (b"a\xc3\xa9b", b"a\xc3\xa9b", "a\u00e9b"),
    }

    def setUp(self):
        self.program = PROGRAMS["process-metrics-logger"]

    def test_one_sweep_records_every_readable_process_in_byte_order(self):
        with sandbox.Sandbox() as box:
            status = sandbox.status_text
            box.add_process("1", "init\n", status=status(0, 1, 1200, 16800))
            box.add_process("10", "worker\n", status=status(1, 4, 5000, 70000))
            box.add_process("2", "kthreadd\n", status=status(0, 1))  # a kernel thread
            box.add_process("9", b'say "hi"\\\t\x01\nx\n', status=status(1, 1, 10, 20))
            box.add_process("12", b"caf\xc3\xa9\xd0\n", status=status(1, 2, 30, 40))
            box.add_process("6", "\n", status="PPid:\t12a\nVmRSS:\nVmSize:\t123456789012345678901234 kB\n"
                                              "Threads:\t007\nThreads:\t9\n")
            box.add_process("3", "no-stat\n", stat=None, status=status(1, 1, 1, 1))
            box.add_process("4", None, status=status(1, 1, 1, 1))
            box.add_process("5", "no-status\n")
            box.add_process("7x", "not-a-pid\n", status=status(1, 1, 1, 1))
            # One special byte each, so that no other byte takes the name off the fast path.
            for pid, (comm, _, _) in self.ONE_SPECIAL.items():
                box.add_process(pid, comm + b"\n", status=status(1, 1, 1, 1))
            before = box.files()
            # A zone far from UTC, so that a time taken in local time shows.
            pause = box.run_one_sweep(self.program, env={"TZ": "XST-9"})
            self.assertEqual(pause, ["sleep", "30"], "a sweep every 30 s")

            self.assertEqual(box.files() - before, {sandbox.LOG_DIR, sandbox.LOG})
            with open(box.path(sandbox.LOG), "rb") as f:
                log = f.read()
            lines = log.split(b"\n")
            self.assertEqual(lines[-1], b"", "the log ends with a line feed")
            names = {}
            for line in lines[:-1]:
                record = json.loads(line)
                names[record["pid"]] = record["process_name"]
            for pid, (_, _, name) in self.ONE_SPECIAL.items():
                self.assertEqual(names[int(pid)], name)
            ts = re.match(rb'\{"timestamp":"([^"]*)"', log).group(1)
            taken = datetime.datetime.strptime(ts.decode(), "%Y-%m-%dT%H:%M:%SZ")
            now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
            self.assertLess(abs((now - taken).total_seconds()), 120, "the time is UTC")
            records = [
                b'"pid":1,"ppid":0,"process_name":"init","rss_kb":1200,"vsz_kb":16800,"threads":1',
                b'"pid":10,"ppid":1,"process_name":"worker","rss_kb":5000,"vsz_kb":70000,"threads":4',
                b'"pid":12,"ppid":1,"process_name":"caf\xc3\xa9\\ufffd","rss_kb":30,"vsz_kb":40,"threads":2',
                b'"pid":2,"ppid":0,"process_name":"kthreadd","rss_kb":0,"vsz_kb":0,"threads":1',
                *(b'"pid":' + pid.encode() + b',"ppid":1,"process_name":"' + escaped +
                  b'","rss_kb":1,"vsz_kb":1,"threads":1' for pid, (_, escaped, _) in self.ONE_SPECIAL.items()),
                b'"pid":6,"ppid":0,"process_name":"","rss_kb":0,'
                b'"vsz_kb":123456789012345678901234,"threads":7',
                b'"pid":9,"ppid":1,"process_name":"say \\"hi\\"\\\\\\t\\u0001\\nx",'
                b'"rss_kb":10,"vsz_kb":20,"threads":1',
            ]
            self.assertEqual(log, b"".join(b'{"timestamp":"' + ts + b'",' + r + b"}\n" for r in records))

    def test_size_limit_is_tested_after_the_sweep(self):
        # With an empty process table a sweep writes nothing, so the log that
        # the limit sees is the one prepared here.
        for size, kept in ((None, False), (LIMIT, True), (LIMIT + 1, False)):
            with self.subTest(size=size), sandbox.Sandbox() as box:
                if size is not None:
                    os.makedirs(box.path(sandbox.LOG_DIR))
                    with open(box.path(sandbox.LOG), "wb") as f:
                        f.truncate(size)
                box.run_one_sweep(self.program)
                self.assertEqual(os.listdir(box.path(sandbox.LOG_DIR)),
                                 ["process-metrics.log"] if kept else [])
                if kept:
                    self.assertEqual(os.path.getsize(box.path(sandbox.LOG)), size)


if __name__ == "__main__":
    rendered = subprocess.run([sys.argv.pop(1)], check=True, capture_output=True, text=True).stdout
    PROGRAMS.update(sandbox.sidecar_programs(rendered))
    subprocess.run([sandbox.BUSYBOX, "ip", "link", "set", "lo", "up"], check=True)
    subprocess.run([sandbox.BUSYBOX, "ip", "addr", "add", POD_ADDRESS + "/32", "dev", "lo"], check=True)
    with tempfile.TemporaryDirectory(prefix="sidecars-image-") as image_dir:
        print("sidecars under " + sandbox.use_published_busybox(image_dir), file=sys.stderr)
        unittest.main()
