#!/usr/bin/env python3
"""The agent end to end on a real node: the installer deploys onto a local cluster whose
node "real-node" is a kubelet with containerd and runc on this machine (node_agent.py
starts it, one cluster per case, in a state directory of its own), and the checks of
the agent suite run against the pod the kubelet made. The gateway is the local one
(e2e/cluster/gateway-up and gateway-otlp-up) at this machine's address, which the pods
reach from their network, with its certificate verified by the collector.

Cases:
  pod             validate (run in the collector's container), wrong tokens refused by the
                  gateway, data of every pipeline from the node with the run's resource
                  attributes, each container's identity as its securityContext says, a
                  logger sweep recording every process of the machine, what the logger's
                  container can read of the node beside what it could read as the manifest
                  ran it before (a pod of that form beside it), health and own metrics
  revoked-token   the gateway refuses the token: the pod runs on, the log says so
  gateway-outage  the gateway unreachable from the pod for --outage-seconds (90) and then
                  back: what was produced meanwhile arrives afterwards, once
                  (--restart-collector-at S kills the collector's process S seconds into the
                  outage and the kubelet restarts the container: a measurement of what that
                  loses)
  log-rotation    the process log passes its cap: the collector reads on in the fresh log
  rejections      an empty token and an empty cluster name, as the collector's binary takes
                  them in the real container's files with the container's environment
  node-view       the node as it is: its own filesystems beside the host's df, with ext4
                  images on loop devices mounted where a CSI driver and the kubelet mount a
                  volume (left out) and where the node keeps its own data (reported), and
                  no scrape error over --watch-seconds (120); which share of the node's
                  processes each process series covers; command lines of processes started
                  for the case masked at the gateway; and, with VELDRA_REAL_NODE_NAME (CTest
                  gives 2024-01-01), the node's name at the gateway as the text it is
  footprint       memory and CPU of each container from the cgroups the kubelet made, over
                  --seconds, beside the manifest's requests and limits (a measurement, run
                  by scripts/bench-agent-footprint)

    tests/agent/agent_node_test.py --binary veldra-node-agent --case CASE

Needs root, the node's packages (scripts/lib.sh NODE_PACKAGES) and the collectors of
e2e/collector/build.sh. Exit status 77 means skipped.
"""

import argparse
import collections
import datetime
import json
import math
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

import yaml

# node_agent puts e2e/cluster (host_view) on the path.
from node_agent import NODE, Failed, NodeAgent, find_collectors, http_get, missing_tools, wait_for

import delivery  # noqa: E402
import security_context  # noqa: E402
from host_view import checked, mounts_of, status  # noqa: E402
from otlp_received import Received, attrs, data_points  # noqa: E402
from process_log import read_process_log  # noqa: E402

SKIP = 77
COLLECTOR = "vdr-node-agent"
LOGGER = "process-metrics-logger"
RESPONDER = "custom-metrics"
LOG_FILE = "/var/log/otel-collector/process-metrics.log"
DATA_DEADLINE_S = 300

# The process log's cap, after which the logger drops it.
LOG_LIMIT = 52428800


# Run in a container, as `kubectl exec` would: for each path given, whether it is there
# and readable, and whether it holds PROBE_SECRET; then what /hostfs holds, whether the
# root takes a new file, and whether a user namespace can be made (which the RuntimeDefault
# seccomp profile refuses).
PROBE = r"""
for p in "$@"; do
  if [ ! -e "$p" ]; then echo "absent $p"
  elif tr '\0' '\n' < "$p" 2>/dev/null | grep -qF "$PROBE_SECRET"; then echo "secret $p"
  elif cat "$p" > /dev/null 2>&1; then echo "readable $p"
  else echo "denied $p"
  fi
done
echo "hostfs $(ls -A /hostfs | tr '\n' ' ')"
if touch /.probe 2> /dev/null; then echo "root writable"; rm -f /.probe; else echo "root read-only"; fi
if unshare -U true 2> /dev/null; then echo "userns allowed"; else echo "userns refused"; fi
"""


# How the collector takes a run the installer refuses: what `validate` says (None: it
# accepts the file) and what the collector says when it starts.
REJECTIONS = {
    "empty token": ("extensions::bearertokenauth: no bearer token provided",
                    "extensions::bearertokenauth: no bearer token provided"),
    # Whichever resource processor is built first reports it.
    "empty cluster name": (None, 'failed to build pipelines: failed to create "resource'),
}


def filler_record():
    return (b'{"timestamp":"2000-01-01T00:00:00Z","pid":0,"ppid":0,"process_name":"filler",'
            b'"rss_kb":0,"vsz_kb":0,"threads":0}\n')


def page_up(size):
    return -(-size // 4096) * 4096


def process_table():
    return {int(e) for e in os.listdir("/proc") if e.isdigit()}


def process_count():
    return sum(1 for e in os.listdir("/proc") if e.isdigit())


def log(message):
    print(message, flush=True)


def new_run():
    # With a reference that the kubelet would expand in an env value and a lone `$`: it
    # must reach the gateway as given.
    return {"ou": str(uuid.uuid4()), "cluster": "e2e-$(K8S_NODE_NAME)-$-cluster-" + uuid.uuid4().hex[:8],
            "node": NODE, "collector_comm": "otelcol-contrib"}


class Watch:
    """The agent's containers as they were when it started: a container that restarts, or
    whose first process changes, is a failure unless the case restarted it."""

    def __init__(self, agent):
        self.agent = agent
        self.ids = agent.container_ids()
        self.restarts = {}

    def check(self):
        statuses = self.agent.statuses()
        for name, s in statuses.items():
            now = s.get("containerID", "").split("://", 1)[-1]
            if now != self.ids.get(name) or s.get("restartCount", 0) != self.restarts.get(name, 0) \
                    or not s.get("ready"):
                previous = self.agent.logs(name, previous=True) or self.agent.logs(name)
                raise Failed(f"{name} restarted or is not ready ({s.get('state')}, {s.get('lastState')}):\n"
                             + delivery.tail(previous))

    def expect_restart(self, name):
        self.ids.pop(name, None)

    def settle(self, name, restarts):
        """After an intended restart of `name`: it is back, ready, with `restarts` restarts."""
        def back():
            s = self.agent.statuses()[name]
            return s.get("ready") and s.get("restartCount") == restarts and s.get("containerID")
        wait_for(f"{name} back after its restart", 120, back)
        self.ids[name] = self.agent.container_ids()[name]
        self.restarts[name] = restarts


def own_metrics(agent):
    """The collector's own metrics on 8888: {(name without _total, sorted labels): value}."""
    code, body = http_get(agent.url(8888, "/metrics"))
    if code != 200:
        raise Failed(f"own metrics on 8888 answered {code}: {body[:200]}")
    values = {}
    for line in body.splitlines():
        if not line or line.startswith("#"):
            continue
        name_labels, _, value = line.rpartition(" ")
        name, _, labels = name_labels.partition("{")
        pairs = tuple(sorted(tuple(p.split("=", 1)) for p in labels.rstrip("}").split(",") if "=" in p))
        values[(name.removesuffix("_total"), pairs)] = float(value)
    return values


def logged_records(agent, counts=None):
    """The logger's records in the process log now: [(timestamp, pid)], in file order, read
    as the collector reads them (process_log); with `counts`, its "not_records" is set to the
    number of complete lines that are no record."""
    try:
        with open(agent.container_path(LOGGER, LOG_FILE), "rb") as f:
            records, not_records = read_process_log(f.read())
    except FileNotFoundError:
        records, not_records = [], 0
    if counts is not None:
        counts["not_records"] = not_records
    return records


def reading_since(agent):
    """When the collector first read the process log, in seconds since the epoch, from its
    log: the receiver starts at the log's end, so what the logger wrote before is not the
    collector's to send (a logger that starts first on a busy node writes a sweep or so)."""
    for line in agent.logs(COLLECTOR).splitlines():
        if "\tStarted watching file\t" in line and delivery.log_fields(line).get("path", "").endswith(LOG_FILE):
            return datetime.datetime.fromisoformat(line.split("\t", 1)[0]).timestamp()
    raise Failed("the collector's log does not say when it began reading the process log")


def post_to_gateway(agent, token):
    """An empty metrics export to the gateway's address, with `token` (None: no header)."""
    context = ssl.create_default_context(cafile=agent.ca)
    headers = {"Content-Type": "application/json"}
    if token is not None:
        headers["Authorization"] = "Bearer " + token
    request = urllib.request.Request(f"https://{agent.gateway}/v1/metrics", data=b'{"resourceMetrics":[]}',
                                     headers=headers, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=10, context=context) as response:
            return response.status, response.read().decode(errors="replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(errors="replace")


# ---------------------------------------------------------------- what a container may do


def check_confinement(agent):
    """Every process of each container runs as its securityContext says: its user and group
    alone, the capability sets, no_new_privs, the seccomp filter, and a root that is
    read-only when it says so."""
    spec = agent.pod()["spec"]
    for c in spec["containers"]:
        want = security_context.confinement({"securityContext": spec.get("securityContext")}, c)
        mask = sum(1 << n for n in want["capabilities"])
        held = mask if want["uid"] == 0 else 0
        expected = {"Uid": [str(want["uid"])] * 4, "Gid": [str(want["gid"])] * 4,
                    "Groups": [str(g) for g in want["groups"]], "CapInh": 0, "CapPrm": held, "CapEff": held,
                    "CapBnd": mask, "CapAmb": 0, "NoNewPrivs": ["1" if want["no_new_privs"] else "0"],
                    "Seccomp": ["2" if want["seccomp"] == "RuntimeDefault" else "0"]}
        pids = agent.pids(c["name"])
        if not pids:
            raise Failed(f"no process of {c['name']} on the host")
        for pid in pids:
            try:
                fields = status(pid)
            except FileNotFoundError:
                continue  # a sidecar's short-lived tool, gone meanwhile
            seen = {k: int(fields[k][0], 16) if isinstance(v, int) else fields.get(k) for k, v in expected.items()}
            wrong = {k: (seen[k], v) for k, v in expected.items() if seen[k] != v}
            if wrong:
                raise Failed(f"{c['name']} (pid {pid}) runs with {wrong} (seen, expected)")
        if want["read_only_root"] != ("ro" in mounts_of(agent.main_pid(c["name"]))["/"]):
            raise Failed(f"{c['name']}: its root is not mounted as readOnlyRootFilesystem says")
    log("each container's processes run with the user, groups, capabilities, no_new_privs, seccomp "
        "and root their securityContext gives")


def child_pids(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def pause_of(pid):
    """The pid of the logger's pause between two sweeps, or None while it sweeps."""
    for child in child_pids(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip() == "sleep":
                    return child
        except FileNotFoundError:
            pass
    return None


def check_sweep_covers_processes(agent, watch):
    """One sweep of the logger holds one record for each process of the machine: every
    process there before the sweep began and still there after it ended is in it."""
    logger = agent.main_pid(LOGGER)
    deadline = time.monotonic() + 90
    while (pause := pause_of(logger)) is None:
        if time.monotonic() > deadline:
            raise Failed("the logger does not reach its pause")
        time.sleep(0.05)
    before_stamps = {t for t, _ in logged_records(agent)}
    tables = []
    while True:
        tables.append(process_table())
        now = pause_of(logger)
        if now == pause:
            tables = tables[-1:]
        elif now is not None:
            break
        if time.monotonic() > deadline:
            watch.check()
            raise Failed("the logger did not sweep within 90 s")
        time.sleep(0.02)
    records = [(t, pid) for t, pid in logged_records(agent) if t not in before_stamps]
    stamps = {t for t, _ in records}
    if len(stamps) != 1:
        raise Failed(f"the sweep wrote records stamped {sorted(stamps)}; the logger says: "
                     + delivery.tail(agent.logs(LOGGER), 5))
    pids = [pid for _, pid in records]
    throughout = set.intersection(*tables)
    seen = set.union(*tables)
    missed = throughout - set(pids)
    twice = len(pids) - len(set(pids))
    log(f"logger sweep {stamps.pop()}: {len(pids)} records; the machine's process table held {len(tables[0])} "
        f"processes before it and {len(tables[-1])} after it ({len(tables)} reads), {len(throughout)} of them "
        f"throughout: {len(throughout) - len(missed)} recorded; {len(set(pids) - seen)} records of processes "
        f"too short-lived for the reads; {twice} pids twice")
    if missed or twice:
        raise Failed(f"the sweep missed {len(missed)} processes of the machine ({sorted(missed)[:20]}) "
                     f"or recorded {twice} twice")


def side_pod(name, command, env, old_logger):
    """A pod on the real node beside the agent's: the neighbour, a root process holding a
    secret in its environment; or the logger as the manifest ran it before it had a
    securityContext (root with the runtime's default capabilities, a writable root, the
    node's whole / at /hostfs, the collector's hostfs volume)."""
    c = {"name": "main", "image": "busybox:latest", "command": command,
         "env": [{"name": k, "value": v} for k, v in env.items()],
         "resources": {"requests": {"cpu": "10m", "memory": "16Mi"}, "limits": {"cpu": "100m", "memory": "32Mi"}}}
    spec = {"nodeName": NODE, "automountServiceAccountToken": False, "terminationGracePeriodSeconds": 0,
            "containers": [c]}
    if old_logger:
        c["volumeMounts"] = [{"name": "hostfs", "mountPath": "/hostfs"}]
        spec["volumes"] = [{"name": "hostfs", "hostPath": {"path": "/"}}]
        spec["hostPID"] = True
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name, "namespace": "default"}, "spec": spec}


def probe(agent, namespace, pod, container, paths, secret):
    """{path: absent|denied|readable|secret, "hostfs", "root", "userns"} as seen from the
    container, through kubectl exec."""
    result = agent.exec_in(namespace, pod, container,
                           ["env", "PROBE_SECRET=" + secret, "/bin/sh", "-c", PROBE, "probe", *paths])
    if result.returncode != 0:
        raise Failed(f"the probe in {pod}/{container} failed: {result.stderr.strip()}")
    seen = {}
    for line in result.stdout.splitlines():
        state, _, what = line.partition(" ")
        if state in ("hostfs", "root", "userns"):
            seen[state] = what.strip()
        else:
            seen[what] = state
    return seen


def check_exposure(agent):
    """What the logger's container can read of the node, beside the same program's
    container as the manifest ran it before: a root-only file planted on the node, the
    node's shadow file, PID 1's environment and that of a root process in a neighbouring
    pod holding a secret in it."""
    secret = uuid.uuid4().hex
    planted = os.path.join(tempfile.gettempdir(), f"veldra-agent-planted-{secret[:8]}")
    fd = os.open(planted, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, f"{secret}\n".encode())
        os.close(fd)
        for pod in (side_pod("neighbour", ["/bin/sleep", "3600"], {"NEIGHBOUR_SECRET": secret}, False),
                    side_pod("old-process-metrics-logger", ["/bin/sleep", "3600"], {}, True)):
            checked(agent.kubectl + ["create", "-f", "-"], input=json.dumps(pod))
        checked(agent.kubectl + ["wait", "-n", "default", "pod/neighbour", "pod/old-process-metrics-logger",
                                 "--for=condition=Ready", "--timeout=120s"])
        neighbour_pod = json.loads(checked(agent.kubectl + ["get", "-n", "default", "pod/neighbour", "-o", "json"]))
        neighbour_id = neighbour_pod["status"]["containerStatuses"][0]["containerID"].split("://", 1)[1]
        neighbour = f"/hostfs/proc/{agent.pids('main', neighbour_id)[0]}/environ"
        paths = ["/hostfs" + planted, "/hostfs/etc/shadow", "/hostfs/proc/1/environ", neighbour,
                 "/hostfs/proc/1/stat"]
        now = probe(agent, "veldra-collector-agent", agent.pod()["metadata"]["name"], LOGGER, paths, secret)
        then = probe(agent, "default", "old-process-metrics-logger", "main", paths, secret)
    finally:
        os.unlink(planted)
    for label, seen in (("the logger's container", now), ("the logger as it ran before", then)):
        log(f"{label}: " + "; ".join(f"{p} {seen.get(p)}" for p in paths)
            + f"; /hostfs holds: {seen.get('hostfs')}; root {seen.get('root')}; user namespace {seen.get('userns')}")
    expected_now = {"/hostfs" + planted: "absent", "/hostfs/etc/shadow": "absent",
                    "/hostfs/proc/1/environ": "denied", neighbour: "denied", "/hostfs/proc/1/stat": "readable",
                    "hostfs": "proc", "root": "read-only", "userns": "refused"}
    # Root with the runtime's default capabilities reads every file of the node
    # (CAP_DAC_OVERRIDE) and the environment of a root process whose capabilities do not
    # exceed its own; PID 1's, which holds more, it could not read either.
    expected_then = {"/hostfs" + planted: "secret", neighbour: "secret", "/hostfs/proc/1/stat": "readable",
                     "root": "writable"}
    if os.path.exists("/etc/shadow"):
        expected_then["/hostfs/etc/shadow"] = "readable"
    for label, seen, expected in (("the logger's container", now, expected_now),
                                  ("the logger as it ran before", then, expected_then)):
        wrong = {k: seen.get(k) for k, v in expected.items() if seen.get(k) != v}
        if wrong:
            raise Failed(f"{label}: {wrong}, expected {({k: expected[k] for k in wrong})}")


# ---------------------------------------------------------------- the cases


def wait_for_data(agent, run, watch, deadline_s=DATA_DEADLINE_S):
    start = time.monotonic()
    while True:
        watch.check()
        missing = delivery.missing_data(run, Received(agent.received))
        if not missing:
            return time.monotonic() - start
        if time.monotonic() - start > deadline_s:
            raise Failed(f"not at the gateway after {deadline_s} s: " + "; ".join(missing)
                         + "\n--- the collector's warnings and errors\n" + delivery.complaints(agent.logs(COLLECTOR)))
        time.sleep(5)


def case_pod(agent, run):
    for label, token, expected in [("no token", None, 401), ("a wrong token", "wrong-" + run["token"], 401),
                                   ("the run's token", run["token"], 200)]:
        status_, body = post_to_gateway(agent, token)
        log(f"gateway, export with {label}: HTTP {status_} {body.strip()[:120]}")
        if status_ != expected:
            raise Failed(f"the gateway answered an export with {label} with {status_}, expected {expected}")
    agent.install(run["ou"], run["cluster"])
    watch = Watch(agent)
    collector = agent.pod()["spec"]["containers"][0]
    if collector["name"] != COLLECTOR or collector.get("command"):
        raise Failed("the pod's first container is not the collector run by its image's entry point")
    result = agent.exec(COLLECTOR, ["/otelcol-contrib", "validate", *collector["args"]])
    if result.returncode != 0:
        raise Failed(f"validate rejected the rendered configuration:\n{result.stdout}{result.stderr}")
    log("validate, run in the collector's container, accepts the rendered configuration")
    check_confinement(agent)
    took = wait_for_data(agent, run, watch)
    log(f"the gateway received every scraper's metrics, the identity metric and process records "
        f"with the run's resource attributes {took:.0f} s after the installer ended")
    scraped = {r.get("process.pid") for r, scope, _ in Received(agent.received).metric_resources
               if "/processscraper" in scope}
    log(f"the process scraper reported {len(scraped)} processes; the machine runs {process_count()}")
    check_sweep_covers_processes(agent, watch)
    check_exposure(agent)
    code, body = http_get(agent.url(13133, "/"))
    if code != 200:
        raise Failed(f"health check answered {code}: {body}")
    log(f"health check on the pod's 13133: HTTP {code} {body.strip()[:80]}")
    code, body = http_get(agent.url(8888, "/metrics"))
    counters = ("otelcol_exporter_sent_metric_points", "otelcol_exporter_sent_log_records")
    if code != 200 or not all(c in body for c in counters):
        raise Failed(f"own metrics on 8888 answered {code} without the exporter's counters")
    log("own metrics on the pod's 8888 count the exported metric points and log records")
    watch.check()


def case_revoked_token(agent, run):
    """The gateway refuses the token: the agent keeps running and says so in its log."""
    code, _ = post_to_gateway(agent, run["token"])
    if code != 401:
        raise Failed(f"the gateway answered the run's token with {code}, expected 401")
    agent.install(run["ou"], run["cluster"])
    watch = Watch(agent)
    start = time.monotonic()
    health = []
    while True:
        watch.check()
        code, _ = http_get(agent.url(13133, "/"))
        health.append(code)
        rejected = {}
        for line in agent.logs(COLLECTOR).splitlines():
            if "\terror\t" in line and "401" in line:
                rejected.setdefault(delivery.log_fields(line).get("data_type", "?"), []).append(line)
        sweeps = {t for t, _ in logged_records(agent)}
        if time.monotonic() - start > 70 and {"metrics", "logs"} <= set(rejected) and len(sweeps) >= 2:
            break
        if time.monotonic() - start > 180:
            raise Failed(f"after 180 s: rejections logged for {sorted(rejected)}, {len(sweeps)} sweeps logged")
        time.sleep(5)
    own = own_metrics(agent)
    code, body = http_get(agent.url(9999, "/metrics"))
    text = agent.logs(COLLECTOR)
    log("the collector's log says, for each refused export:\n  " + rejected["metrics"][0])
    log(f"after {time.monotonic() - start:.0f} s: {len(rejected['metrics'])} metric and "
        f"{len(rejected['logs'])} log exports refused and dropped "
        f"(otelcol_exporter_send_failed_metric_points "
        f"{delivery.own_total(own, 'otelcol_exporter_send_failed_metric_points'):.0f}, "
        f"otelcol_exporter_send_failed_log_records "
        f"{delivery.own_total(own, 'otelcol_exporter_send_failed_log_records'):.0f}); "
        f"health check {sorted(set(health))} in {len(health)} checks; {len(sweeps)} logger sweeps; "
        f"identity responder HTTP {code}")
    if set(health) != {200}:
        raise Failed(f"the health check answered {sorted(set(health))}")
    if code != 200 or "hostname{" not in body:
        raise Failed(f"the identity responder answered {code}")
    watch.check()
    if text.count("Everything is ready") != 1:
        raise Failed("the collector started again")
    received = Received(agent.received)
    if received.metric_resources or received.log_resources:
        raise Failed("the gateway took data with a refused token")
    if not delivery.own_total(own, "otelcol_exporter_send_failed_metric_points"):
        raise Failed("the collector's own metrics count no failed exports")


def accepted(agent):
    return delivery.accepted(own_metrics(agent))


def gateway_rule(agent, pid, verb):
    """Adds (-I) or removes (-D) the rule in the pod's network namespace (that of `pid`, a
    process of the pod) that makes the gateway unreachable from the pod: its connections
    refused, as when nothing listens there."""
    host, port = agent.gateway.rsplit(":", 1)
    agent.in_netns(pid, ["iptables", verb, "OUTPUT", "-p", "tcp", "-d", host, "--dport", port, "-j", "REJECT",
                         "--reject-with", "tcp-reset"])


def case_gateway_outage(agent, run):
    """The gateway goes away for a while and comes back: what the agent produced
    meanwhile arrives afterwards, once."""
    outage_s = run["outage_seconds"]
    agent.install(run["ou"], run["cluster"])
    watch = Watch(agent)
    wait_for_data(agent, run, watch)
    # Records are stamped to the second: those of the second the collector began in may
    # have come before it.
    since = math.floor(reading_since(agent))
    # The stop half-way between two host-metric scrapes, so that the receivers' counters
    # read at the stop and at the return split the scrapes cleanly.
    last_scrape = delivery.scrape_times(delivery.metric_points(Received(agent.received), "hostmetricsreceiver"),
                                      "system.memory.usage")[-1]
    stop_at = last_scrape + 15
    while stop_at < time.time():
        stop_at += 30
    time.sleep(stop_at - time.time())

    # The counters are read at the edges of the outage, each next to its edge's time:
    # what they count between them is what the window of scrape times holds. Nothing
    # between them asks kubectl (a second on a busy machine): a scrape in that second
    # would fall on the wrong side.
    responder = agent.main_pid(RESPONDER)
    agent.pod_ip()
    down_at = time.time()
    at_stop = accepted(agent)
    gateway_rule(agent, responder, "-I")
    before = Received(agent.received)
    restart_at = run.get("restart_collector_at")
    restarted = restart_at is not None
    while time.time() < down_at + outage_s:
        watch.check()
        if restart_at is not None and time.time() >= down_at + restart_at:
            # The new process counts from zero: what the old one produced is added back.
            at_restart = accepted(agent)
            at_stop = {k: at_stop[k] - at_restart[k] for k in at_stop}
            # The process dies; the kubelet starts the container again. The queue lives
            # in memory: what it holds goes with the process.
            watch.expect_restart(COLLECTOR)
            os.kill(agent.main_pid(COLLECTOR), signal.SIGKILL)
            watch.settle(COLLECTOR, 1)
            log(f"collector killed and restarted by the kubelet, back {time.time() - down_at:.0f} s into the outage")
            restart_at = None
        time.sleep(0.5)
    at_return = accepted(agent)
    up_at = time.time()
    gateway_rule(agent, responder, "-D")

    deadline = up_at + run.get("recovery_seconds", 150)
    while True:
        watch.check()
        received = Received(agent.received)
        logged = {r for r in logged_records(agent) if since < delivery.stamp_seconds(r[0]) <= up_at}
        delivered = delivery.delivered_records(received)
        host = delivery.metric_points(received, "hostmetricsreceiver")
        identity = delivery.metric_points(received, "prometheusreceiver")
        host_times = delivery.scrape_times(host, "system.memory.usage")
        identity_times = delivery.scrape_times(identity, "hostname")
        # A request still in its retry back-off arrives after newer ones: wait until
        # every point produced during the outage is in, not just the latest.
        outage_points = [(k[1] / 1e9) for k in set(host) | set(identity)]
        caught_up = (sum(1 for t in outage_points if down_at < t < up_at)
                     >= (at_return["host"] - at_stop["host"]) + (at_return["identity"] - at_stop["identity"]))
        if (logged <= set(delivered) and host_times[-1] > up_at and identity_times[-1] > up_at and caught_up) \
                or time.time() > deadline:
            break
        time.sleep(5)
    own = own_metrics(agent)

    def within(keys):
        return {k for k in keys if down_at < k[1] / 1e9 < up_at}

    in_flight = set(delivery.delivered_records(before)) | set(delivery.metric_points(before, ""))
    twice = delivery.duplicates(delivered) | delivery.duplicates(host) | delivery.duplicates(identity)
    figures = {
        "host-metric points": (at_return["host"] - at_stop["host"], len(within(host))),
        "identity scrape points": (at_return["identity"] - at_stop["identity"], len(within(identity))),
        "process records": (len({r for r in logged if down_at < delivery.stamp_seconds(r[0]) < up_at}),
                            len({r for r in set(delivered) if down_at < delivery.stamp_seconds(r[0]) < up_at})),
    }
    log(f"gateway unreachable from the pod for {up_at - down_at:.0f} s"
        + (f", collector killed {run['restart_collector_at']} s into it" if restarted else ""))
    for what, (produced, arrived) in figures.items():
        log(f"  {what} produced during the outage {produced:.0f}, delivered {arrived}, lost {produced - arrived:.0f}")
    early = sum(1 for r in logged_records(agent) if delivery.stamp_seconds(r[0]) <= since)
    log(f"  the whole run: process records produced {len(logged)} (and {early} before the collector began reading"
        f" the log), lost {len(logged - set(delivered))}; "
        f"host-metric scrapes {len(host_times)}, holes {len(delivery.gaps(host_times, 30))}; identity scrapes "
        f"{len(identity_times)}, holes {len(delivery.gaps(identity_times, 60))}; twice {len(twice)} "
        f"(in flight at the stop {len(twice & in_flight)}); dropped by the collector's own count "
        f"{delivery.dropped_by_collector(own):.0f}")
    problems = [f"{what}: {produced - arrived:.0f} lost" for what, (produced, arrived) in figures.items()
                if produced != arrived]
    if not all(produced for produced, _ in figures.values()):
        problems.append("some receiver produced nothing during the outage")
    if logged - set(delivered):
        problems.append(f"{len(logged - set(delivered))} process records never arrived")
    if delivery.gaps(host_times, 30) or delivery.gaps(identity_times, 60):
        problems.append("the metrics have holes")
    if twice - in_flight:
        problems.append(f"{len(twice - in_flight)} records or points arrived twice that were not in flight")
    if delivery.dropped_by_collector(own):
        problems.append(f"the collector dropped {delivery.dropped_by_collector(own):.0f} items")
    if problems:
        raise Failed("; ".join(problems))


def environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)


def case_rejections(agent, run):
    """How the collector takes a run the installer refuses (an empty token, an empty cluster
    name): the collector's binary and configuration in the real container's mount namespace,
    as its user, with the environment the kubelet gave the container but for one value
    emptied, in a network namespace of its own (the pod's ports are the running collector's)."""
    agent.install(run["ou"], run["cluster"])
    pid = agent.main_pid(COLLECTOR)
    env = environ(pid)
    fields = status(pid)
    collector = agent.pod()["spec"]["containers"][0]
    alone = ["unshare", "--net", "--", "nsenter", f"--target={pid}", "--mount", "--setuid", fields["Uid"][0],
             "--setgid", fields["Gid"][0], "--", "/otelcol-contrib"]
    for label, name in (("empty token", "GATEWAY_TOKEN"), ("empty cluster name", "K8S_CLUSTER_NAME")):
        if not env.get(name):
            raise Failed(f"the collector's environment holds no {name}")
        variant = dict(env, **{name: ""})
        validate_says, run_says = REJECTIONS[label]
        result = subprocess.run(alone + ["validate", *collector["args"]], env=variant, capture_output=True,
                                text=True, timeout=60)
        message = (result.stdout + result.stderr).strip()
        log(f"{label}: validate exits {result.returncode}: {message}")
        if validate_says is None and result.returncode != 0:
            raise Failed(f"validate rejected the configuration with {label}")
        if validate_says is not None and (result.returncode == 0 or validate_says not in message):
            raise Failed(f"validate did not reject the configuration with {label} as expected")
        try:
            result = subprocess.run(alone + collector["args"], env=variant, capture_output=True, text=True,
                                    timeout=60)
        except subprocess.TimeoutExpired:
            raise Failed(f"the collector with {label} still runs after 60 s")
        said = result.stdout + result.stderr
        log(f"{label}: the collector exits {result.returncode}: {delivery.tail(said, 1)}")
        if result.returncode == 0 or run_says not in said:
            raise Failed(f"the collector with {label} did not stop as expected:\n{delivery.tail(said)}")


def volume_use(directory, collector_pid):
    """Bytes the process log's volume holds: its files, and the files removed from it that
    the collector still holds open (which occupy the volume until closed)."""
    used = 0
    for entry in os.listdir(directory):
        try:
            used += os.stat(os.path.join(directory, entry)).st_blocks * 512
        except FileNotFoundError:
            pass
    return used + sum(size for _, size in held_removed(collector_pid))


def held_removed(pid):
    """[(path, bytes)] of the removed files process `pid` still holds open."""
    held = []
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return held
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.endswith(" (deleted)"):
                held.append((target, os.stat(f"/proc/{pid}/fd/{fd}").st_blocks * 512))
        except FileNotFoundError:
            pass
    return held


def case_log_rotation(agent, run):
    """The process log passes its cap: it is dropped after that sweep, a fresh log
    follows, and the collector reads on without loss or repeats."""
    agent.install(run["ou"], run["cluster"])
    watch = Watch(agent)
    wait_for("the collector following the process log", 60, lambda: "Started watching file" in agent.logs(COLLECTOR))
    directory = os.path.dirname(agent.container_path(LOGGER, LOG_FILE))
    logger = agent.main_pid(LOGGER)
    identity = status(logger)
    # A log just below the cap, there when the collector starts, so that it is followed
    # from its end and the next sweep takes it past the cap. Made beside the log while the
    # logger pauses, then put in its place between the collector's end and the kubelet's
    # restart of it: a collector that saw it appear would read it from its start.
    line = filler_record()
    filler = os.path.join(directory, ".filler")
    with open(filler, "wb") as f:
        f.write(line * ((LOG_LIMIT - 64) // len(line)))
    os.chown(filler, int(identity["Uid"][0]), int(identity["Gid"][0]))
    filled = os.path.getsize(filler)
    pause = wait_for("the logger's pause", 90, lambda: pause_of(logger), 0.05)
    wait_for("the logger's next sweep", 90, lambda: pause_of(logger) not in (None, pause), 0.05)
    watch.expect_restart(COLLECTOR)
    killed_at = time.time()
    os.kill(agent.main_pid(COLLECTOR), signal.SIGKILL)
    os.rename(filler, os.path.join(directory, "process-metrics.log"))
    filled_inode = os.stat(os.path.join(directory, "process-metrics.log")).st_ino
    watch.settle(COLLECTOR, 1)
    wait_for("the restarted collector following the log", 60,
             lambda: "Started watching file" in agent.logs(COLLECTOR))
    log(f"collector killed with the log filled to {filled} bytes; restarted by the kubelet after "
        f"{time.time() - killed_at:.0f} s")

    peak = 0
    counts = {"not_records": 0}
    start = time.monotonic()
    while True:
        watch.check()
        collector = agent.main_pid(COLLECTOR)
        for _ in range(200):
            peak = max(peak, volume_use(directory, collector))
            time.sleep(0.01)
        try:
            fresh = [] if os.stat(agent.container_path(LOGGER, LOG_FILE)).st_ino == filled_inode \
                else logged_records(agent, counts)
        except FileNotFoundError:
            fresh = []
        sweeps = sorted({t for t, _ in fresh})
        delivered = delivery.delivered_records(Received(agent.received))
        after = [r for r in fresh if r[0] in sweeps[:2]]
        if len(sweeps) >= 2 and set(after) <= set(delivered):
            break
        if time.monotonic() - start > 200:
            raise Failed(f"after 200 s: {len(sweeps)} sweeps in the fresh log, "
                         f"{len(set(after) - set(delivered))} of their records not at the gateway")
    collector = agent.main_pid(COLLECTOR)
    held = held_removed(collector)
    used = volume_use(directory, collector)
    fresh_size = os.path.getsize(agent.container_path(LOGGER, LOG_FILE))
    unparsed = [r for r in delivered if r[0] is None]
    delivered = [r for r in delivered if r[0] is not None]
    killed_stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(killed_at))
    crossing = {r for r in delivered if killed_stamp < r[0] < sweeps[0]}
    fillers = [r for r in delivered if r[0] == "2000-01-01T00:00:00Z"]
    twice = delivery.duplicates(delivered)
    # The volume holds the cap and one sweep (a record is well under 256 bytes), no more: the
    # largest sweep that went to the full log, as the machine's process count, which a sweep
    # follows, may have been several times today's when it ran (a build starting beside).
    sweep_records = collections.Counter(r[0] for r in crossing)
    room = page_up(LOG_LIMIT + 256 * (max(sweep_records.values(), default=0) + 32))
    logger_said = agent.logs(LOGGER).strip()
    log(f"the sweep that took the log past {LOG_LIMIT} delivered {len(crossing)} records; the fresh log's first "
        f"two sweeps: {[sum(1 for r in after if r[0] == t) for t in sweeps[:2]]} records, all delivered; "
        f"twice {len(twice)}; filler records delivered {len(fillers)}; unparsed lines {len(unparsed)} "
        f"(lines of the fresh log that are no record: {counts['not_records']})")
    log(f"volume use: peak seen {peak} bytes (room for the cap and a sweep: {room}); now {used} bytes for a fresh "
        f"log of {fresh_size} bytes; files {sorted(os.listdir(directory))}; removed files the collector holds "
        f"{held}; logger's own output {logger_said[:200]!r}")
    # A line that is no record (a partial one, left by an append that failed) reaches the
    # gateway unparsed, as the collector sends it; any other unparsed line is a fault.
    if fillers or twice or len(unparsed) > counts["not_records"]:
        raise Failed("records from before the rotation or lines that are no records arrived, or some arrived twice")
    if not crossing:
        raise Failed("no record of the sweep that took the log past its cap arrived")
    if sorted(os.listdir(directory)) != ["process-metrics.log"]:
        raise Failed(f"the log directory holds {os.listdir(directory)}")
    if logger_said:
        raise Failed(f"the logger complained: {logger_said[:500]}")
    if held or used > page_up(fresh_size):
        raise Failed(f"the log's volume holds {used} bytes for a log of {fresh_size} bytes")
    if peak > room:
        raise Failed(f"the log's volume held {peak} bytes at its peak, more than the cap and one sweep ({room})")


def read_number(path):
    with open(path) as f:
        return int(f.read().split()[0])


def read_keyed(path):
    with open(path) as f:
        return {k: int(v) for k, v in (line.split() for line in f if line.strip())}


class CgroupUsage:
    """A container's memory and CPU as its kubelet-made cgroup counts them: the working set
    (usage less inactive file pages, what the kubelet holds against the limit) and the CPU
    time of all its processes, the short-lived ones included."""

    def __init__(self, agent, container):
        self.unified = os.path.exists("/sys/fs/cgroup/cgroup.controllers")
        self.memory = agent.cgroup_of(container, "memory")
        self.cpu = agent.cgroup_of(container, "cpuacct")

    def sample(self):
        """(working set in bytes, CPU seconds so far)."""
        if self.unified:
            usage = read_number(os.path.join(self.memory, "memory.current"))
            inactive = read_keyed(os.path.join(self.memory, "memory.stat")).get("inactive_file", 0)
            cpu = read_keyed(os.path.join(self.cpu, "cpu.stat"))["usage_usec"] / 1e6
        else:
            usage = read_number(os.path.join(self.memory, "memory.usage_in_bytes"))
            inactive = read_keyed(os.path.join(self.memory, "memory.stat")).get("total_inactive_file", 0)
            cpu = read_number(os.path.join(self.cpu, "cpuacct.usage")) / 1e9
        return max(0, usage - inactive), cpu


def drop_process_scraper(agent):
    """For a measurement only: the agent's configuration without the process scraper, and
    its pod made again from it."""
    cm = json.loads(checked(agent.kubectl + ["get", "configmap", "-n", "veldra-collector-agent",
                                             "vdr-node-agent-config", "-o", "json"]))
    config = yaml.safe_load(cm["data"]["config.yaml"])
    del config["receivers"]["hostmetrics"]["scrapers"]["process"]
    cm["data"]["config.yaml"] = yaml.safe_dump(config)
    checked(agent.kubectl + ["replace", "-f", "-"], input=json.dumps(cm))
    old = agent.pod()["metadata"]["name"]
    checked(agent.kubectl + ["delete", "pod", "-n", "veldra-collector-agent", old, "--wait=true"])

    def made_again():
        try:
            pod = agent.pod()
        except (Failed, AssertionError):
            return False  # none, or the old one still going beside the new one
        statuses = pod["status"].get("containerStatuses", [])
        return pod["metadata"]["name"] != old and statuses and all(c.get("ready") for c in statuses)

    wait_for("the agent's pod made again", 180, made_again, 2)


def case_footprint(agent, run):
    """Runs the agent's pod for a while and reports each container's memory and CPU from its
    cgroup beside the requests and limits of the manifest. Not a test:
    scripts/bench-agent-footprint."""
    sleepers = []
    try:
        # The host's process count, topped up with idle processes, before the agent starts.
        for _ in range(max(0, run.get("processes", 0) - process_count())):
            sleepers.append(subprocess.Popen(["/bin/busybox", "sleep", "100000"], stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL))
        agent.install(run["ou"], run["cluster"])
        if run.get("without_process_scraper"):
            drop_process_scraper(agent)
            agent.forget_pod()
        watch = Watch(agent)
        names = [COLLECTOR, RESPONDER, LOGGER]
        usage = {name: CgroupUsage(agent, name) for name in names}
        samples = {name: [] for name in names}  # (time, working set bytes, cpu s)
        heap = []
        start = time.monotonic()
        count = process_count()
        while time.monotonic() - start < run["seconds"]:
            now = time.monotonic()
            for name in names:
                samples[name].append((now, *usage[name].sample()))
            heap.append(delivery.own_total(own_metrics(agent), "otelcol_process_runtime_heap_alloc_bytes"))
            time.sleep(1)
        watch.check()
        own = own_metrics(agent)
        spec = {c["name"]: c for c in agent.pod()["spec"]["containers"]}
    finally:
        for sleeper in sleepers:
            sleeper.kill()
            sleeper.wait()
    mib = 2**20
    log(f"footprint over {run['seconds']} s with {count} processes on the host, from the containers' cgroups"
        + (" (process scraper left out)" if run.get("without_process_scraper") else ""))
    log(f"  {'container':<24}{'WS mean':>10}{'WS peak':>10}{'request':>9}{'limit':>7}"
        f"{'CPU mean':>10}{'CPU peak':>10}{'request':>9}{'limit':>7}")
    for name in names:
        series = samples[name]
        ws = [w for _, w, _ in series]
        rates = [(c2 - c1) / (t2 - t1) for (t1, _, c1), (t2, _, c2) in zip(series, series[1:])]
        whole = (series[-1][2] - series[0][2]) / (series[-1][0] - series[0][0])
        res = spec[name].get("resources", {})
        log(f"  {name:<24}{sum(ws) / len(ws) / mib:>7.1f}Mi{max(ws) / mib:>8.1f}Mi"
            f"{res.get('requests', {}).get('memory', '-'):>9}{res.get('limits', {}).get('memory', '-'):>7}"
            f"{whole * 1000:>9.1f}m{max(rates) * 1000:>9.0f}m"
            f"{res.get('requests', {}).get('cpu', '-'):>9}{res.get('limits', {}).get('cpu', '-'):>7}")
    log(f"  collector Go heap in use: mean {sum(heap) / len(heap) / mib:.1f} MiB, peak {max(heap) / mib:.1f} MiB; "
        f"host-metric points accepted "
        f"{delivery.own_total(own, 'otelcol_receiver_accepted_metric_points', receiver='hostmetrics'):.0f}, "
        f"process records accepted {delivery.own_total(own, 'otelcol_receiver_accepted_log_records'):.0f}")
    log("  (WS: the cgroup's working set, usage less inactive file pages, as the kubelet counts it against the "
        "limit; CPU peak: the highest one-second average; a sidecar's cgroup holds its short-lived tools too)")


# Loop-device file systems of the node-view case: (where, whose). Under the kubelet's root
# the volume's and the CSI driver's staging mounts, which are workloads' data; elsewhere one
# that is the node's own.
VIEW_MOUNTS = [
    ("/var/lib/kubelet/plugins/kubernetes.io/csi/veldra.test/{id}/globalmount", "workload"),
    ("/var/lib/kubelet/pods/{id}/volumes/kubernetes.io~csi/pvc-{id}/mount", "workload"),
    ("/mnt/veldra-data-{id}", "node"),
]
# Command lines of processes started on the node for the node-view case, and what the
# gateway must receive of them (after the interpreter and the script's path).
VIEW_COMMAND_LINES = [
    (["--password=S3KR1T-1", "--user=app"], "--password=*** --user=app"),
    (["--api-key", "S3KR1T-2"], "--api-key ***"),
    (["postgres://app:S3KR1T-3@db:5432/x"], "postgres://***@db:5432/x"),
    (["--token-ttl=30m", "get", "secret", "name"], "--token-ttl=30m get secret name"),
]


def loop_mount(agent, where, image):
    """A 16 MiB ext4 image on a loop device, mounted at `where` on the machine and in the
    node's mount namespace: the scraper lists the mounts of the machine's first process
    and reads each at /hostfs, the node's root, which on a node of its own are the same;
    returns the loop device."""
    subprocess.run(["truncate", "-s", "16M", image], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
    device = checked(["losetup", "--find", "--show", image]).strip()
    os.makedirs(where, exist_ok=True)
    subprocess.run(["mount", device, where], check=True)
    subprocess.run(agent.in_node_namespace(["sh", "-c", 'mkdir -p "$1" && mount "$2" "$1"', "mount", where, device]),
                   check=True)
    return device


def df_filesystems():
    """{mount point: (source, size in bytes)} of the host's file systems on a block device,
    as df shows them (virtual ones, tmpfs and the like, the scraper leaves out by default)."""
    found = {}
    for line in checked(["df", "-B1", "--output=source,size,target"]).splitlines()[1:]:
        source, size, target = line.split(None, 2)
        if source.startswith("/dev/"):
            found[target] = (source, int(size))
    return found


def reported_filesystems(received, since_ns):
    """{mount point: (type, size in bytes)} of the newest scrape's system.filesystem.usage,
    and the mount points of every scrape since `since_ns` (size: the states used, free and
    reserved added up)."""
    newest = {}
    for _, _, metric in received.metric_resources:
        if metric["name"] != "system.filesystem.usage":
            continue
        for point in data_points(metric):
            stamp = int(point.get("timeUnixNano", 0))
            if stamp < since_ns:
                continue
            a = attrs(point.get("attributes"))
            slot = newest.setdefault(a["mountpoint"], {})
            if stamp >= slot.get("stamp", 0):
                if stamp > slot.get("stamp", 0):
                    slot.clear()
                slot["stamp"] = stamp
                slot["type"] = a.get("type")
                slot[a["state"]] = int(point.get("asInt", 0))
    last = max((s["stamp"] for s in newest.values()), default=0)
    # One scrape reads all the file systems within a second or two; scrapes are 30 s apart.
    return ({m: (s["type"], s.get("used", 0) + s.get("free", 0) + s.get("reserved", 0))
             for m, s in newest.items() if s["stamp"] > last - 10 * 10**9}, set(newest))


def process_coverage(received):
    """From the newest process scrape: (processes reported, {series: processes it covers})."""
    points = []
    for resource, scope, metric in received.metric_resources:
        if "/processscraper" not in scope:
            continue
        for point in data_points(metric):
            points.append((int(point.get("timeUnixNano", 0)), resource, metric["name"]))
    # A scrape reads the processes one after another over a few seconds; scrapes are 30 s
    # apart. The one before the newest has surely arrived whole.
    points.sort(key=lambda p: p[0])
    scrapes = [[]]
    for point in points:
        if scrapes[-1] and point[0] - scrapes[-1][-1][0] > 10 * 10**9:
            scrapes.append([])
        scrapes[-1].append(point)
    if len(scrapes) < 2:
        return 0, {}
    latest = [(resource, name) for _, resource, name in scrapes[-2]]
    pids = {r["process.pid"] for r, _ in latest}
    covered = {}
    for resource, name in latest:
        covered.setdefault(name, set()).add(resource["process.pid"])
        for key in ("process.executable.path", "process.owner", "process.command_line", "process.command"):
            if resource.get(key):
                covered.setdefault(key, set()).add(resource["process.pid"])
    return len(pids), {k: len(v) for k, v in covered.items()}


def case_node_view(agent, run):
    view_id = uuid.uuid4().hex[:12]
    made = set()
    for pattern, _ in VIEW_MOUNTS:
        folder = os.path.dirname(pattern.format(id=view_id))
        while not os.path.exists(folder):
            made.add(folder)
            folder = os.path.dirname(folder)
    mounts = []
    sleepers = []
    stub = os.path.join(agent.state, "vdrviewstub")
    with open(stub, "w") as f:
        f.write("#!/bin/sh\nread -r _\n")
    os.chmod(stub, 0o755)
    try:
        for pattern, whose in VIEW_MOUNTS:
            where = pattern.format(id=view_id)
            mounts.append((where, whose, loop_mount(agent, where, os.path.join(agent.state, f"fs-{len(mounts)}.img"))))
        # The kubelet keeps a pod's directory to root alone, as the collector meets it.
        subprocess.run(agent.in_node_namespace(["chmod", "750", f"/var/lib/kubelet/pods/{view_id}"]), check=True)
        for args, _ in VIEW_COMMAND_LINES:
            sleepers.append(subprocess.Popen([stub] + args, stdin=subprocess.PIPE))
        agent.install(run["ou"], run["cluster"])
        watch = Watch(agent)
        wait_for_data(agent, run, watch)
        log(f"the node's name {NODE!r} reached the gateway as text in every resource attribute that carries it")
        since = time.time_ns()
        watch_s = run.get("watch_seconds", 120)
        deadline = time.monotonic() + watch_s
        while time.monotonic() < deadline:
            watch.check()
            time.sleep(5)
        received = Received(agent.received)
        reported, ever = reported_filesystems(received, since)
        df = df_filesystems()
        problems = []
        log(f"filesystems reported over the last {watch_s} s: "
            + ", ".join(f"{m} ({t}, {s} bytes)" for m, (t, s) in sorted(reported.items())))
        log("the host's df: " + ", ".join(f"{m} ({src}, {s} bytes)" for m, (src, s) in sorted(df.items())))
        # Ours, and any other case's running beside this one on the machine.
        workloads = {where for where, whose, _ in mounts if whose == "workload"} | \
            {m for m in df if m.startswith("/var/lib/kubelet/")}
        if ever & workloads:
            problems.append(f"workloads' volumes reported: {sorted(ever & workloads)}")
        # The host's own file systems, in the newest scrape, are df's now less the workloads'
        # volumes, each of the same size within a block.
        if set(reported) != set(df) - workloads:
            problems.append(f"reported {sorted(reported)}, the host's own by df {sorted(set(df) - workloads)}")
        for mount_point, (_, size) in reported.items():
            if mount_point in df and abs(df[mount_point][1] - size) > 4096:
                problems.append(f"{mount_point}: {size} bytes reported, df says {df[mount_point][1]}")
        errors = [line for line in agent.logs(COLLECTOR).splitlines() if "\terror\t" in line]
        log(f"error lines in the collector's log: {len(errors)}")
        problems += [f"collector: {line[:300]}" for line in errors[:10]]
        total, covered = process_coverage(received)
        log(f"process series over the {total} processes of the newest scrape (the machine runs "
            f"{process_count()}): " + ", ".join(f"{k} {v} ({100 * v / max(total, 1):.0f}%)"
                                                for k, v in sorted(covered.items())))
        # Every process of the node has the series the collector can read for any process,
        # and none has those it could read only for its own (left out of the configuration).
        # The node's processes, not the pod's few; the machine's count moves with other work.
        machine = process_count()
        if not machine / 2 <= total <= machine * 2:
            problems.append(f"the scrape reported {total} processes; the machine runs {machine}")
        for series in ("process.cpu.time", "process.memory.usage", "process.memory.virtual", "process.threads"):
            if covered.get(series) != total:
                problems.append(f"{series} for {covered.get(series)} of {total} processes")
        for series in ("process.disk.io", "process.executable.path"):
            if series in covered:
                problems.append(f"{series} sent for {covered[series]} processes")
        lines = {r.get("process.pid"): r.get("process.command_line") for r, scope, _ in received.metric_resources
                 if "/processscraper" in scope}
        for proc, (args, expected) in zip(sleepers, VIEW_COMMAND_LINES):
            want = f"/bin/sh {stub} {expected}"
            if lines.get(proc.pid) != want:
                problems.append(f"command line {args!r} arrived as {lines.get(proc.pid)!r}, wanted {want!r}")
        if "S3KR1T" in open(agent.received, errors="replace").read():
            problems.append("a secret of a command line reached the gateway")
        log(f"command lines of the {len(sleepers)} processes started for the case arrived masked")
        if problems:
            raise Failed("; ".join(problems))
    finally:
        for proc in sleepers:
            proc.stdin.close()
            proc.wait()
        for where, _, device in reversed(mounts):
            subprocess.run(agent.in_node_namespace(["umount", where]), check=False)
            subprocess.run(["umount", where], check=False)
            subprocess.run(["losetup", "--detach", device], check=False)
        for top in (f"/var/lib/kubelet/plugins/kubernetes.io/csi/veldra.test/{view_id}",
                    f"/var/lib/kubelet/pods/{view_id}", f"/mnt/veldra-data-{view_id}"):
            subprocess.run(["rm", "-rf", "--one-file-system", top], check=False)
        # and the folders above them that the case made, once nothing else is in them.
        for folder in sorted(made, key=len, reverse=True):
            try:
                os.rmdir(folder)
            except OSError:
                pass


CASES = {
    "pod": case_pod,
    "node-view": case_node_view,
    "rejections": case_rejections,
    "revoked-token": case_revoked_token,
    "gateway-outage": case_gateway_outage,
    "log-rotation": case_log_rotation,
    "footprint": case_footprint,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the built veldra-node-agent")
    parser.add_argument("--case", choices=list(CASES), default="pod")
    parser.add_argument("--outage-seconds", type=int, default=90, help="gateway-outage: how long the gateway is away")
    parser.add_argument("--restart-collector-at", type=int, metavar="S",
                        help="gateway-outage: kill the collector's process S seconds into the outage")
    parser.add_argument("--seconds", type=int, default=300, help="footprint: how long to measure")
    parser.add_argument("--processes", type=int, default=0,
                        help="footprint: top the host's process count up to this with idle processes")
    parser.add_argument("--without-process-scraper", action="store_true",
                        help="footprint: leave the process scraper out of the configuration, to see its share")
    parser.add_argument("--watch-seconds", type=int, default=120,
                        help="node-view: how long the collector's log must stay free of errors")
    parser.add_argument("--keep", action="store_true", help="leave the cluster running for a look")
    args = parser.parse_args()
    missing = missing_tools()
    if os.geteuid() != 0 or find_collectors() is None or missing:
        log(f"SKIPPED: needs root, the collectors (e2e/collector/build.sh) and the node's tools {missing}")
        return SKIP
    run = new_run()
    run.update(outage_seconds=args.outage_seconds, seconds=args.seconds, processes=args.processes,
               watch_seconds=args.watch_seconds,
               without_process_scraper=args.without_process_scraper)
    if args.restart_collector_at is not None:
        run["restart_collector_at"] = args.restart_collector_at
    # A time-out of the test ends this process with SIGTERM: take the cluster down first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    revoked = (lambda token: "revoked-" + token) if args.case == "revoked-token" else None
    try:
        with NodeAgent(os.path.abspath(args.binary), token_accepted=revoked, keep=args.keep) as agent:
            run["token"] = agent.token
            CASES[args.case](agent, run)
        log("PASSED")
        return 0
    except Failed as failure:
        log(f"FAILED: {failure}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
