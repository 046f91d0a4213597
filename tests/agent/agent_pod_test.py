#!/usr/bin/env python3
"""The agent end to end: the rendered pod run on this machine as the cluster would run it.

The installer's own rendering (veldra_agent_pod) gives the manifest; its ConfigMap and
sidecar programs are used as they are. The collector built from the pinned versions and
the two programs under busybox run with the environment the DaemonSet gives them, each
container in a root of its own (container.py) that holds its image's files and the pod's
volumes at their paths, read-only where the manifest says so, and with the user, group,
capabilities and no_new_privs of its securityContext, all read from the rendered
manifest; the pod shares a network namespace of its own. A second collector plays the
gateway: OTLP/HTTP over HTTPS with a throwaway CA, the run's token checked by
bearertokenauth, and what arrives written as JSON lines, which the checks read.

Cases:
  pod             validate, wrong tokens rejected by the gateway, data of every pipeline
                  at the gateway with the run's resource attributes, health and metrics ports;
                  each container's identity as its securityContext says, a logger sweep
                  recording every process of the machine, and what the logger's container
                  can read of the node beside what it could read as the manifest ran it before
  rejections      an empty token and an empty cluster name, as the real collector takes them
  gateway-outage  the gateway stopped for --outage-seconds (90) and started again: what was
                  produced meanwhile arrives afterwards, once (--restart-collector-at S
                  restarts the collector S seconds into the outage, to measure what that loses)
  revoked-token   the gateway refuses the token: the pod runs on, the log says so
  log-rotation    the process log passes its cap: the collector reads on in the fresh log
  footprint       memory and CPU of each container over --seconds, beside the manifest's
                  requests and limits (a measurement, run by scripts/bench-agent-footprint)

Needs root (mount and network namespaces). Exit status 77 means skipped.
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

import yaml

import container as containers
from pod_runtime import (BUILD_SCRIPT, BUSYBOX, RUNTIME_PATH, Failed, Received, attrs, build_roots, collector_argv,
                         collector_env, container, data_points, find_collectors, in_container, mount, run_checked,
                         sidecar_argv, sidecar_env)

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
GATEWAY_LISTEN = "127.0.0.1:4318"
NODE_NAME = "e2e-node-1"

# One metric per host-metrics scraper, and every metric the process scraper enables.
SCRAPER_METRICS = {
    "cpu": ["system.cpu.utilization"],
    "disk": ["system.disk.io"],
    "load": ["system.cpu.load_average.1m"],
    "filesystem": ["system.filesystem.utilization"],
    "memory": ["system.memory.utilization"],
    "network": ["system.network.io"],
    "paging": ["system.paging.faults"],
    "processes": ["system.processes.count"],
    "process": ["process.cpu.utilization", "process.memory.usage", "process.memory.virtual",
                "process.disk.io", "process.threads"],
}
# Host metrics every 30 s, the identity metric every 60 s, the logger's sweeps every 30 s,
# each batched for up to 30 s: all of it is due within about two minutes.
DATA_DEADLINE_S = 180
PROCESS_RECORD_FIELDS = ["timestamp", "pid", "ppid", "process_name", "rss_kb", "vsz_kb", "threads"]


def log(message):
    print(message, flush=True)


# ---------------------------------------------------------------- outside the namespaces


def make_certificates(tls_dir):
    """A throwaway CA and a server certificate for 127.0.0.1, made for this run only."""
    os.makedirs(tls_dir)
    run_checked([os.path.join(REPO, "tests", "fixtures", "make-test-pki"), tls_dir])


def render_pod(pod_tool, out_dir, gateway, ou, cluster, token):
    values = "".join(v + "\n" for v in (gateway, ou, cluster, token))
    run_checked([pod_tool, out_dir, NODE_NAME], input=values)
    with open(os.path.join(out_dir, "pod.json")) as f:
        return json.load(f)


def drop_process_scraper(pod):
    """For a measurement only: the rendered configuration without the process scraper."""
    for m in pod["mounts"]:
        if m["kind"] == "configMap":
            path = os.path.join(m["source"], "config.yaml")
            with open(path) as f:
                config = yaml.safe_load(f)
            del config["receivers"]["hostmetrics"]["scrapers"]["process"]
            with open(path, "w") as f:
                yaml.safe_dump(config, f)


def outer(args):
    if os.geteuid() != 0:
        log("SKIPPED: needs root for its mount and network namespaces")
        return SKIP
    collectors = find_collectors()
    if collectors is None:
        log(f"SKIPPED: the collectors are not built; run {BUILD_SCRIPT} (scripts/test does)")
        return SKIP
    work = tempfile.mkdtemp(prefix="veldra-agent-e2e-")
    try:
        run = {
            "case": args.case,
            "work": work,
            "agent": os.path.join(collectors, "otelcol-agent"),
            "gateway": os.path.join(collectors, "otelcol-gateway"),
            "gateway_config": os.path.join(HERE, "gateway-config.yaml"),
            "tls": os.path.join(work, "tls"),
            "ou": str(uuid.uuid4()),
            # With a reference that the kubelet would expand in an env value: it must
            # reach the gateway as given, in the identity metric and the resource
            # attributes. No $$ or ${: the collector's own configuration expansion
            # would take those for its escape and its references.
            "cluster": "e2e-$(K8S_NODE_NAME)-$-cluster-" + uuid.uuid4().hex[:8],
            "token": "e2e-" + uuid.uuid4().hex,
            "outage_seconds": args.outage_seconds,
            "seconds": args.seconds,
            "processes": args.processes,
            "without_process_scraper": args.without_process_scraper,
        }
        if args.restart_collector_at is not None:
            run["restart_collector_at"] = args.restart_collector_at
        make_certificates(run["tls"])
        run["pod"] = render_pod(args.pod_tool, os.path.join(work, "pod"), GATEWAY_LISTEN,
                                run["ou"], run["cluster"], run["token"])
        if args.without_process_scraper:
            drop_process_scraper(run["pod"])
        if args.case == "rejections":
            # The same run once without a token and once without a cluster name: the
            # collector container's environment of each rendering.
            variants = {"empty token": (run["cluster"], ""), "empty cluster name": ("", run["token"])}
            run["variants"] = {}
            for n, (label, (cluster, token)) in enumerate(variants.items()):
                pod = render_pod(args.pod_tool, os.path.join(work, f"pod-variant-{n}"), GATEWAY_LISTEN,
                                 run["ou"], cluster, token)
                run["variants"][label] = container(pod, "vdr-node-agent")["env"]
        with open(os.path.join(work, "run.json"), "w") as f:
            json.dump(run, f)
        # The mounts made inside are private to the new mount namespace: this side
        # never sees them, so removing the work directory below cannot reach the host.
        # No PID namespace: the pod runs with hostPID, and the collector finds itself in /proc.
        inner = subprocess.run(["unshare", "--mount", "--net", "--fork", "--kill-child",
                                sys.executable, os.path.abspath(__file__), "--inside", work])
        return inner.returncode
    except Failed as failure:
        log(f"FAILED: {failure}")
        return 1
    finally:
        if args.keep_work:
            log(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------- inside the namespaces


class Pod:
    """The processes of one run; all of them are stopped when it closes."""

    def __init__(self, run):
        self.run = run
        self.logs = os.path.join(run["work"], "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.processes = {}

    def start(self, name, argv, env, container=None):
        """Starts process `name`; in `container`, a container of the pod, when given."""
        if container is not None:
            argv, env = in_container(self.run, container, argv, env), {}
        out = open(os.path.join(self.logs, name + ".log"), "wb")
        self.processes[name] = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                                                stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()
        return self.processes[name]

    def log_text(self, name):
        try:
            with open(os.path.join(self.logs, name + ".log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self, name):
        """Stops process `name` as the kubelet stops a container: SIGTERM, SIGKILL after 10 s."""
        process = self.processes.pop(name)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    def check_running(self):
        for name, process in self.processes.items():
            if process.poll() is not None:
                raise Failed(f"{name} ended with status {process.returncode}:\n{tail(self.log_text(name))}")

    def close(self):
        # Last started first, so the gateway outlives the collector's final flush.
        for process in reversed(list(self.processes.values())):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def tail(text, lines=40):
    return "\n".join(text.splitlines()[-lines:])


def complaints(collector_log):
    return tail("\n".join(line for line in collector_log.splitlines() if "\twarn\t" in line or "\terror\t" in line))


def collector_comm(run):
    """The collector's name in the process table: its program's, cut as the kernel cuts it."""
    if "collector_comm" in run:  # read from the real container's process
        return run["collector_comm"]
    return os.path.basename(collector_argv(run, container(run["pod"], "vdr-node-agent"))[0])[:15]


def wait_for_port(port, deadline, pod):
    while time.monotonic() < deadline:
        pod.check_running()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise Failed(f"nothing listens on port {port}")


def http_get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as response:
            return response.status, response.read().decode(errors="replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(errors="replace")


def validate(run, env):
    c = container(run["pod"], "vdr-node-agent")
    argv = collector_argv(run, c)
    return subprocess.run(in_container(run, c["name"], [argv[0], "validate", *argv[1:]], collector_env(run, env)),
                          env={}, capture_output=True, text=True, timeout=60)


# ---------------------------------------------------------------- what a container may do


def proc_status(pid):
    """The fields of /proc/PID/status: {name: value text}."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def wait_for_exec(pid, timeout=10):
    """Waits until process `pid`, started by the container launcher, runs its own program."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0] != sys.executable.encode():
                    return
        except FileNotFoundError:
            return  # ended: check_running says why
        time.sleep(0.01)
    raise Failed(f"process {pid} is still the container launcher after {timeout} s")


def check_confinement(run, pod, name, container_name):
    """Process `name` runs as the securityContext of `container_name` says: its user and
    group alone, the capability sets the runtime would give it, no_new_privs, a seccomp
    filter, and a root that is read-only when it says so."""
    identity = run["containers"][container_name]["identity"]
    process = pod.processes[name]
    wait_for_exec(process.pid)
    pod.check_running()
    status = proc_status(process.pid)
    mask = f"{sum(1 << n for n in identity['capabilities']):016x}"
    held = mask if identity["uid"] == 0 else "0" * 16
    expected = {"Uid": "\t".join([str(identity["uid"])] * 4), "Gid": "\t".join([str(identity["gid"])] * 4),
                "Groups": " ".join(map(str, identity["groups"])), "CapInh": "0" * 16, "CapPrm": held,
                "CapEff": held, "CapBnd": mask, "CapAmb": "0" * 16,
                "NoNewPrivs": "1" if identity["no_new_privs"] else "0",
                "Seccomp": "2" if identity["seccomp_refused"] else "0"}
    wrong = {k: (status.get(k, "").strip(), v) for k, v in expected.items() if status.get(k, "").strip() != v}
    if wrong:
        raise Failed(f"{container_name} runs with {', '.join(f'{k} {got!r} (expected {want!r})' for k, (got, want) in wrong.items())}")
    with open(f"/proc/{process.pid}/mountinfo") as f:
        root_options = [line.split()[5] for line in f if line.split()[4] == "/"]
    if identity["read_only_root"] != ("ro" in root_options[-1].split(",")):
        raise Failed(f"{container_name}: its root is mounted {root_options[-1]}")


def child_pids(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def pause_of(pid):
    """The pid of the logger's pause between two sweeps (process `pid` is the logger), or
    None while it sweeps."""
    for child in child_pids(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip() == "sleep":
                    return child
        except FileNotFoundError:
            pass
    return None


def process_table():
    return {int(e) for e in os.listdir("/proc") if e.isdigit()}


def check_sweep_covers_processes(pod):
    """One sweep of the logger holds one record for each process of the machine: every
    process there before the sweep began and still there after it ended is in it."""
    logger = pod.processes["process-metrics-logger"].pid
    deadline = time.monotonic() + 90
    while (pause := pause_of(logger)) is None:
        if time.monotonic() > deadline:
            raise Failed("the logger does not reach its pause")
        time.sleep(0.05)
    before_stamps = {t for t, _ in logged_records()}
    # The process table, read again and again from the last look before the sweep to
    # the first after it: a new pause means the sweep is over, however short it was.
    tables = []
    while True:
        pod.check_running()
        tables.append(process_table())
        now = pause_of(logger)
        if now == pause:
            tables = tables[-1:]
        elif now is not None:
            break
        if time.monotonic() > deadline:
            raise Failed("the logger did not sweep within 90 s")
        time.sleep(0.02)
    records = [(t, pid) for t, pid in logged_records() if t not in before_stamps]
    stamps = {t for t, _ in records}
    if len(stamps) != 1:
        raise Failed(f"the sweep wrote records stamped {sorted(stamps)}; the logger says: "
                     + tail(pod.log_text("process-metrics-logger"), 5))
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
        names = {}
        for pid in sorted(missed)[:20]:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    names[pid] = f.read().strip()
            except OSError:
                names[pid] = "?"
        raise Failed(f"the sweep missed {len(missed)} processes of the machine ({names}) "
                     f"or recorded {twice} twice")


# Run in a container, as `kubectl exec` would: for each path given, whether it is there
# and readable, and whether it holds PROBE_SECRET; then what /hostfs holds, whether the
# root takes a new file, and whether a user namespace can be made (which the seccomp
# filter refuses).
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


def probe(run, container_name, paths, secret):
    """{path: absent|denied|readable|secret, "hostfs": entries, "root": writable|read-only,
    "userns": allowed|refused} as seen from container `container_name`."""
    result = subprocess.run(in_container(run, container_name, ["/bin/sh", "-c", PROBE, "probe", *paths],
                                         {"PATH": RUNTIME_PATH, "PROBE_SECRET": secret}),
                            env={}, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise Failed(f"the probe in {container_name} failed: {result.stderr.strip()}")
    seen = {}
    for line in result.stdout.splitlines():
        state, _, what = line.partition(" ")
        if state in ("hostfs", "root", "userns"):
            seen[state] = what.strip()
        else:
            seen[what] = state
    return seen


def old_logger(run):
    """The process logger as the manifest ran it before it had a securityContext: root
    with the runtime's default capabilities, writable root, the node's whole / at /hostfs
    (the collector's hostfs volume)."""
    logger = dict(container(run["pod"], "process-metrics-logger"), name="old-process-metrics-logger",
                  securityContext={})
    hostfs = [dict(m, container=logger["name"]) for m in run["pod"]["mounts"]
              if m["path"] == "/hostfs" and m["kind"] == "hostPath"][:1]
    if not hostfs or hostfs[0]["source"] != "/":
        raise Failed("the pod has no hostPath volume of the node's / at /hostfs")
    identity = containers.confinement({}, logger)
    root = containers.build_root(os.path.join(run["work"], "roots", logger["name"]), logger, hostfs,
                                 run["host"], run["images"], run["empty_dirs"], identity["read_only_root"])
    run["containers"][logger["name"]] = {"root": root, "identity": identity}
    return logger["name"]


def check_exposure(run, pod):
    """What the logger's container can read of the node, beside the same program's
    container as the manifest ran it before: a root-only file planted on the node, the
    node's shadow file, PID 1's environment and that of a root process holding a secret
    in it, as a neighbouring container run as root would."""
    secret = uuid.uuid4().hex
    # Where every user may look (not in the run's private directory), so that "absent"
    # means not there at all rather than behind a directory it cannot search.
    planted = os.path.join(tempfile.gettempdir(), f"veldra-agent-planted-{secret[:8]}")
    fd = os.open(planted, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, f"{secret}\n".encode())
        os.close(fd)
        probe_both(run, pod, planted, secret)
    finally:
        os.unlink(planted)


def probe_both(run, pod, planted, secret):
    before = old_logger(run)
    pod.start("neighbour", ["/bin/sleep", "600"], {"PATH": RUNTIME_PATH, "NEIGHBOUR_SECRET": secret},
              container=before)
    wait_for_exec(pod.processes["neighbour"].pid)
    neighbour = f"/hostfs/proc/{pod.processes['neighbour'].pid}/environ"
    paths = ["/hostfs" + planted, "/hostfs/etc/shadow", "/hostfs/proc/1/environ", neighbour,
             "/hostfs/proc/1/stat"]
    now = probe(run, "process-metrics-logger", paths, secret)
    then = probe(run, before, paths, secret)
    pod.stop("neighbour")
    for label, seen in (("the logger's container", now), ("the logger as it ran before", then)):
        log(f"{label}: " + "; ".join(f"{p} {seen.get(p)}" for p in paths)
            + f"; /hostfs holds: {seen.get('hostfs')}; root {seen.get('root')}; user namespace {seen.get('userns')}")
    expected_now = {"/hostfs" + planted: "absent", "/hostfs/etc/shadow": "absent",
                    "/hostfs/proc/1/environ": "denied", neighbour: "denied", "/hostfs/proc/1/stat": "readable",
                    "hostfs": "proc", "root": "read-only", "userns": "refused"}
    # Root with the runtime's default capabilities reads every file of the node
    # (CAP_DAC_OVERRIDE) and the environment of a root process whose capabilities do not
    # exceed its own; PID 1's, which holds more, it could not read either.
    expected_then = {"/hostfs" + planted: "secret", neighbour: "secret", "/hostfs/proc/1/stat": "readable"}
    if os.path.exists("/etc/shadow"):
        expected_then["/hostfs/etc/shadow"] = "readable"
    for label, seen, expected in (("the logger's container", now, expected_now),
                                  ("the logger as it ran before", then, expected_then)):
        wrong = {k: seen.get(k) for k, v in expected.items() if seen.get(k) != v}
        if wrong:
            raise Failed(f"{label}: {wrong}, expected {({k: expected[k] for k in wrong})}")


# ---------------------------------------------------------------- the gateway


def start_gateway(run, pod, name="gateway", token=None):
    """Starts the gateway collector as process `name`, accepting `token` (by default the
    run's); returns the file to which this gateway writes what it receives."""
    received = os.path.join(run["work"], "received.jsonl" if name == "gateway" else f"received-{name}.jsonl")
    env = {
        "PATH": "/usr/bin:/bin",
        "GATEWAY_TOKEN": token or run["token"],
        "GATEWAY_LISTEN": GATEWAY_LISTEN,
        "GATEWAY_CERT_FILE": os.path.join(run["tls"], "server.crt"),
        "GATEWAY_KEY_FILE": os.path.join(run["tls"], "server.key"),
        "GATEWAY_RECEIVED_FILE": received,
    }
    pod.start(name, [run["gateway"], "--config=" + run["gateway_config"]], env)
    wait_for_port(int(GATEWAY_LISTEN.rsplit(":", 1)[1]), time.monotonic() + 60, pod)
    return received


def post_to_gateway(run, token):
    """An empty metrics export, as the exporter would send it, with `token` (None: no header)."""
    context = ssl.create_default_context(cafile=os.path.join(run["tls"], "ca.crt"))
    headers = {"Content-Type": "application/json"}
    if token is not None:
        headers["Authorization"] = "Bearer " + token
    request = urllib.request.Request(f"https://{GATEWAY_LISTEN}/v1/metrics", data=b'{"resourceMetrics":[]}',
                                     headers=headers, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=10, context=context) as response:
            return response.status, response.read().decode(errors="replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(errors="replace")


def check_gateway_tokens(run):
    for label, token, expected in [("no token", None, 401), ("a wrong token", "wrong-" + run["token"], 401),
                                   ("the run's token", run["token"], 200)]:
        status, body = post_to_gateway(run, token)
        log(f"gateway, export with {label}: HTTP {status} {body.strip()[:120]}")
        if status != expected:
            raise Failed(f"the gateway answered an export with {label} with {status}, expected {expected}")


# ---------------------------------------------------------------- reading what arrived


def metric_resource_attrs(run):
    node = run.get("node", NODE_NAME)
    return {"instance": node, "hostname": node, "job": "otel-hostmetrics", "ou": run["ou"],
            "entity_id": run["cluster"], "agent_type": "k8s-node"}


def log_resource_attrs(run):
    return {"hostname": run.get("node", NODE_NAME), "ou": run["ou"], "job": "otel-process-metrics", "entity_id": run["cluster"],
            "log_type": "process_metrics", "agent_type": "k8s-node"}


def mismatched(resource, expected):
    return {k: resource.get(k) for k, v in expected.items() if resource.get(k) != v}


def missing_data(run, received):
    """What has not arrived yet, or arrived wrong (wrong data is raised at once)."""
    missing = []
    names = {}
    for resource, scope, metric in received.metric_resources:
        wrong = mismatched(resource, metric_resource_attrs(run))
        if wrong:
            raise Failed(f"metric {metric['name']} arrived with resource attributes {wrong}")
        names.setdefault(metric["name"], []).append((scope, metric))

    for scraper, metrics in SCRAPER_METRICS.items():
        for name in metrics:
            found = names.get(name, [])
            if not found:
                missing.append(f"host metric {name} ({scraper} scraper)")
            elif not any(f"/{scraper}scraper" in scope for scope, _ in found):
                raise Failed(f"{name} came from {found[0][0]}, not from the {scraper} scraper")

    expected_labels = {"ou": run["ou"], "name": run.get("node", NODE_NAME), "entity_id": run["cluster"], "agent_type": "k8s-node"}
    identity = [p for _, metric in names.get("hostname", []) for p in data_points(metric)]
    if not identity:
        missing.append("identity metric hostname")
    for point in identity:
        labels = attrs(point.get("attributes"))
        if {k: labels.get(k) for k in expected_labels} != expected_labels or point.get("asDouble") != 1:
            raise Failed(f"identity metric arrived as {labels} = {point.get('asDouble')}")

    records = received.log_resources
    if not records:
        missing.append("process-metrics log records")
    own = False
    for resource, record in records:
        wrong = mismatched(resource, log_resource_attrs(run))
        if wrong:
            raise Failed(f"a process record arrived with resource attributes {wrong}")
        fields = attrs(record.get("attributes"))
        # The parsed record's members, and the file name that filelog adds by default.
        if sorted(fields) != sorted(PROCESS_RECORD_FIELDS + ["log.file.name"]) \
                or fields["log.file.name"] != "process-metrics.log":
            raise Failed(f"a process record arrived with attributes {sorted(fields)}")
        for numeric in ("pid", "ppid", "rss_kb", "vsz_kb", "threads"):
            if not isinstance(fields[numeric], (int, float)):
                raise Failed(f"{numeric} of a process record arrived as {fields[numeric]!r}")
        stamp = datetime.datetime.strptime(fields["timestamp"], "%Y-%m-%dT%H:%M:%SZ")
        stamp_ns = int(stamp.replace(tzinfo=datetime.timezone.utc).timestamp()) * 10**9
        if int(record.get("timeUnixNano", 0)) != stamp_ns:
            raise Failed(f"a record of {fields['timestamp']} arrived with time {record.get('timeUnixNano')}")
        if abs(time.time() - stamp_ns / 1e9) > 600:
            raise Failed(f"a process record is stamped {fields['timestamp']}, far from now")
        own = own or fields["process_name"] == collector_comm(run)
    if records and not own:
        missing.append("a process record of the collector itself")
    return missing


# ---------------------------------------------------------------- the cases


def start_agent(run, pod, sidecars=True):
    """Starts the collector and, once its health check answers, the two sidecars."""
    collector = container(run["pod"], "vdr-node-agent")
    pod.start("collector", collector_argv(run, collector), collector_env(run, collector["env"]),
              container=collector["name"])
    wait_for_port(13133, time.monotonic() + 60, pod)
    check_confinement(run, pod, "collector", collector["name"])
    # The sidecars once the collector follows the log, so that the first sweep is read
    # (start_at: end): the file reader looks for the log every 200 ms, and a log that is
    # there at its first look is followed from its end.
    time.sleep(1)
    if sidecars:
        start_sidecars(run, pod)


def start_sidecars(run, pod):
    for name in ("custom-metrics", "process-metrics-logger"):
        c = container(run["pod"], name)
        pod.start(name, sidecar_argv(c), sidecar_env(run, c), container=name)
    for name in ("custom-metrics", "process-metrics-logger"):
        check_confinement(run, pod, name, name)


def case_pod(run, pod):
    result = validate(run, container(run["pod"], "vdr-node-agent")["env"])
    if result.returncode != 0:
        raise Failed(f"validate rejected the rendered configuration:\n{result.stdout}{result.stderr}")
    log("validate accepts the rendered configuration")

    received = start_gateway(run, pod)
    check_gateway_tokens(run)

    start = time.monotonic()
    start_agent(run, pod)
    deadline = start + DATA_DEADLINE_S
    while True:
        pod.check_running()
        missing = missing_data(run, Received(received))
        if not missing:
            break
        if time.monotonic() > deadline:
            raise Failed(f"not at the gateway after {DATA_DEADLINE_S} s: " + "; ".join(missing)
                         + "\n--- the collector's warnings and errors\n" + complaints(pod.log_text("collector")))
        time.sleep(5)
    log(f"the gateway received every scraper's metrics, the identity metric and process records "
        f"with the run's resource attributes after {time.monotonic() - start:.0f} s")
    # As user 10001 the scraper cannot read another user's /proc/PID/exe or io (the
    # kernel asks for the right to trace the process): the count shows what it reports.
    scraped = {r.get("process.pid") for r, scope, _ in Received(received).metric_resources if "/processscraper" in scope}
    log(f"the process scraper reported {len(scraped)} processes; the machine runs {process_count()}")
    check_sweep_covers_processes(pod)
    check_exposure(run, pod)

    status, body = http_get("http://127.0.0.1:13133/")
    if status != 200:
        raise Failed(f"health check answered {status}: {body}")
    log(f"health check on 13133: HTTP {status} {body.strip()[:80]}")
    status, body = http_get("http://127.0.0.1:8888/metrics")
    if status != 200 or "otelcol_exporter_sent_metric_points" not in body:
        raise Failed(f"own metrics on 8888 answered {status} without the exporter's counters")
    if "otelcol_exporter_sent_log_records" not in body:
        raise Failed("own metrics on 8888 show no log records sent")
    log("own metrics on 8888 count the exported metric points and log records")


# How the collector takes a run the installer refuses: what `validate` says (None: it
# accepts the file) and what the collector says when it starts.
REJECTIONS = {
    "empty token": ("extensions::bearertokenauth: no bearer token provided",
                    "extensions::bearertokenauth: no bearer token provided"),
    # Whichever resource processor is built first reports it.
    "empty cluster name": (None, 'failed to build pipelines: failed to create "resource'),
}


def case_rejections(run, pod):
    for label, env in run["variants"].items():
        validate_says, run_says = REJECTIONS[label]
        result = validate(run, env)
        message = (result.stdout + result.stderr).strip()
        log(f"{label}: validate exits {result.returncode}: {message}")
        if validate_says is None and result.returncode != 0:
            raise Failed(f"validate rejected the configuration with {label}")
        if validate_says is not None and (result.returncode == 0 or validate_says not in message):
            raise Failed(f"validate did not reject the configuration with {label} as expected")
        name = "collector-" + label.replace(" ", "-")
        process = pod.start(name, collector_argv(run, container(run["pod"], "vdr-node-agent")), collector_env(run, env),
                            container="vdr-node-agent")
        try:
            process.wait(60)
        except subprocess.TimeoutExpired:
            raise Failed(f"the collector with {label} still runs after 60 s")
        said = pod.log_text(name)
        log(f"{label}: the collector exits {process.returncode}: {tail(said, 1)}")
        if process.returncode == 0 or run_says not in said:
            raise Failed(f"the collector with {label} did not stop as expected:\n{tail(said)}")


# ---------------------------------------------------------------- under faults

# Where the pod's containers find the process log; the test reads it at the source of
# the emptyDir mounted there (use_log_volume).
LOG_PATH = "/var/log/otel-collector"
LOG_DIR = None
PROCESS_LOG = None
LOG_LIMIT = 52428800


def use_log_volume(run):
    global LOG_DIR, PROCESS_LOG
    volumes = {m["volume"] for m in run["pod"]["mounts"] if m["path"] == LOG_PATH and m["kind"] == "emptyDir"}
    if len(volumes) != 1:
        raise Failed(f"{LOG_PATH} is not one emptyDir in the pod: {sorted(volumes)}")
    LOG_DIR = os.path.join(run["empty_dirs"], volumes.pop())
    PROCESS_LOG = LOG_DIR + "/process-metrics.log"


def own_metrics():
    """The collector's own metrics on 8888: {(name without _total, sorted labels): value}."""
    status, body = http_get("http://127.0.0.1:8888/metrics")
    if status != 200:
        raise Failed(f"own metrics on 8888 answered {status}")
    values = {}
    for line in body.splitlines():
        if not line or line.startswith("#"):
            continue
        name_labels, _, value = line.rpartition(" ")
        name, _, labels = name_labels.partition("{")
        pairs = tuple(sorted(tuple(p.split("=", 1)) for p in labels.rstrip("}").split(",") if "=" in p))
        values[(name.removesuffix("_total"), pairs)] = float(value)
    return values


def own_total(values, name, **labels):
    """Sum of the own metric `name` over the series whose labels include `labels`."""
    want = {(k, f'"{v}"') for k, v in labels.items()}
    return sum(v for (n, pairs), v in values.items() if n == name and want <= set(pairs))


def logged_records():
    """The logger's records in the process log now: [(timestamp, pid)], in file order."""
    records = []
    try:
        with open(PROCESS_LOG, "rb") as f:
            for line in f:
                if line.endswith(b"\n"):
                    record = json.loads(line)
                    records.append((record["timestamp"], record["pid"]))
    except FileNotFoundError:
        pass
    return records


def delivered_records(received):
    """The process records at the gateway: [(timestamp, pid)], in arrival order."""
    out = []
    for _, record in received.log_resources:
        fields = attrs(record.get("attributes"))
        out.append((fields.get("timestamp"), fields.get("pid")))
    return out


def stamp_seconds(timestamp):
    return datetime.datetime.strptime(timestamp, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def metric_points(received, scope_part):
    """The data points of the metrics from scopes naming `scope_part`, each keyed by
    (metric, time, attributes, resource), in arrival order."""
    points = []
    for resource, scope, metric in received.metric_resources:
        if scope_part in scope:
            # The process scraper gives each process a resource of its own.
            where = json.dumps(resource, sort_keys=True)
            for point in data_points(metric):
                key = (metric["name"], int(point.get("timeUnixNano", 0)),
                       json.dumps(point.get("attributes", []), sort_keys=True), where)
                points.append(key)
    return points


def scrape_times(points, name):
    """The distinct times, in seconds, of the points of metric `name`."""
    return sorted({key[1] / 1e9 for key in points if key[0] == name})


def gaps(times, period):
    """The holes in a series of scrape times that should lie `period` apart."""
    return [(a, b) for a, b in zip(times, times[1:]) if b - a > 1.5 * period]


def duplicates(keys):
    seen, twice = set(), set()
    for key in keys:
        (twice if key in seen else seen).add(key)
    return twice


def accepted(own):
    """What the receivers have produced so far, by their own counters."""
    return {"host": own_total(own, "otelcol_receiver_accepted_metric_points", receiver="hostmetrics"),
            "identity": own_total(own, "otelcol_receiver_accepted_metric_points", receiver="prometheus/custom"),
            "records": own_total(own, "otelcol_receiver_accepted_log_records", receiver="filelog/process")}


def dropped_by_collector(own):
    """What the collector itself counts as given up: refused by a processor, not
    queued, or failed for good."""
    return sum(own_total(own, f"otelcol_{what}_{kind}")
               for what in ("exporter_send_failed", "exporter_enqueue_failed", "processor_refused")
               for kind in ("metric_points", "log_records"))


def case_gateway_outage(run, pod):
    """The gateway goes away for a while and comes back: what the agent produced
    meanwhile arrives afterwards, once."""
    outage_s = run["outage_seconds"]
    first = start_gateway(run, pod)
    start_agent(run, pod)
    # Data flowing from every pipeline before the gateway goes.
    deadline = time.monotonic() + DATA_DEADLINE_S
    while missing_data(run, Received(first)):
        pod.check_running()
        if time.monotonic() > deadline:
            raise Failed("no data at the gateway before the outage: " + "; ".join(missing_data(run, Received(first))))
        time.sleep(2)
    # The stop half-way between two host-metric scrapes, so that the receivers' counters
    # read at the stop and at the return split the scrapes cleanly.
    last_scrape = scrape_times(metric_points(Received(first), "hostmetricsreceiver"), "system.memory.usage")[-1]
    stop_at = last_scrape + 15
    while stop_at < time.time():
        stop_at += 30
    time.sleep(stop_at - time.time())

    pod.stop("gateway")
    down_at = time.time()
    at_stop = accepted(own_metrics())
    before = Received(first)
    restart_at = run.get("restart_collector_at")
    restarted = restart_at is not None
    while time.time() < down_at + outage_s:
        pod.check_running()
        if restart_at is not None and time.time() >= down_at + restart_at:
            # The new process counts from zero: what the old one produced is added back.
            at_restart = accepted(own_metrics())
            at_stop = {k: at_stop[k] - at_restart[k] for k in at_stop}
            # The queue lives in memory: what it holds goes with the process.
            pod.stop("collector")
            start_agent(run, pod, sidecars=False)
            log(f"collector restarted {time.time() - down_at:.0f} s into the outage")
            restart_at = None
        time.sleep(0.5)
    at_return = accepted(own_metrics())
    second = start_gateway(run, pod, name="gateway-2")
    up_at = time.time()

    # Everything produced up to the return must arrive: the process records of every
    # sweep up to then, and the scrapes of both metric receivers.
    deadline = up_at + run.get("recovery_seconds", 150)
    while True:
        pod.check_running()
        received = Received(first, second)
        logged = {r for r in logged_records() if stamp_seconds(r[0]) <= up_at}
        delivered = delivered_records(received)
        host = metric_points(received, "hostmetricsreceiver")
        identity = metric_points(received, "prometheusreceiver")
        host_times = scrape_times(host, "system.memory.usage")
        identity_times = scrape_times(identity, "hostname")
        # A request still in its retry back-off arrives after newer ones: wait
        # until every point produced during the outage is in, not just the latest.
        outage_points = [(k[1] / 1e9) for k in set(host) | set(identity)]
        caught_up = (sum(1 for t in outage_points if down_at < t < up_at)
                     >= (at_return["host"] - at_stop["host"]) + (at_return["identity"] - at_stop["identity"]))
        if (logged <= set(delivered) and host_times[-1] > up_at and identity_times[-1] > up_at and caught_up) \
                or time.time() > deadline:
            break
        time.sleep(5)
    own = own_metrics()

    def within(keys):
        return {k for k in keys if down_at < k[1] / 1e9 < up_at}

    # A copy can come twice only when the gateway wrote a request whose answer never
    # reached the agent: one in flight when the gateway stopped.
    in_flight = set(delivered_records(before)) | set(metric_points(before, ""))
    twice = duplicates(delivered) | duplicates(host) | duplicates(identity)
    figures = {
        "host-metric points": (at_return["host"] - at_stop["host"], len(within(host))),
        "identity scrape points": (at_return["identity"] - at_stop["identity"], len(within(identity))),
        "process records": (len({r for r in logged if down_at < stamp_seconds(r[0]) < up_at}),
                            len({r for r in set(delivered) if down_at < stamp_seconds(r[0]) < up_at})),
    }
    log(f"gateway away for {up_at - down_at:.0f} s"
        + (f", collector restarted {run['restart_collector_at']} s into it" if restarted else ""))
    for what, (produced, arrived) in figures.items():
        log(f"  {what} produced during the outage {produced:.0f}, delivered {arrived}, lost {produced - arrived:.0f}")
    log(f"  the whole run: process records produced {len(logged)}, lost {len(logged - set(delivered))}; "
        f"host-metric scrapes {len(host_times)}, holes {len(gaps(host_times, 30))}; identity scrapes "
        f"{len(identity_times)}, holes {len(gaps(identity_times, 60))}; twice {len(twice)} "
        f"(in flight at the stop {len(twice & in_flight)}); dropped by the collector's own count "
        f"{dropped_by_collector(own):.0f}")

    problems = [f"{what}: {produced - arrived:.0f} lost" for what, (produced, arrived) in figures.items()
                if produced != arrived]
    if not all(produced for produced, _ in figures.values()):
        problems.append("some receiver produced nothing during the outage")
    if logged - set(delivered):
        problems.append(f"{len(logged - set(delivered))} process records never arrived")
    if gaps(host_times, 30) or gaps(identity_times, 60):
        problems.append("the metrics have holes")
    if twice - in_flight:
        problems.append(f"{len(twice - in_flight)} records or points arrived twice that were not in flight")
    if dropped_by_collector(own):
        problems.append(f"the collector dropped {dropped_by_collector(own):.0f} items")
    if problems:
        raise Failed("; ".join(problems))


def log_fields(line):
    """The structured fields at the end of a line of the collector's log."""
    try:
        return json.loads(line[line.index("\t{") + 1:])
    except ValueError:
        return {}


def case_revoked_token(run, pod):
    """The gateway refuses the token: the agent keeps running and says so in its log."""
    received = start_gateway(run, pod, token="revoked-" + run["token"])
    status, _ = post_to_gateway(run, run["token"])
    if status != 401:
        raise Failed(f"the gateway answered the run's token with {status}, expected 401")
    start = time.monotonic()
    start_agent(run, pod)
    pids = {name: p.pid for name, p in pod.processes.items()}
    health = []
    rejected = {}
    while True:
        pod.check_running()
        status, _ = http_get("http://127.0.0.1:13133/")
        health.append(status)
        rejected = {}
        for line in pod.log_text("collector").splitlines():
            if "\terror\t" in line and "401" in line:
                rejected.setdefault(log_fields(line).get("data_type", "?"), []).append(line)
        sweeps = {t for t, _ in logged_records()}
        if time.monotonic() - start > 70 and {"metrics", "logs"} <= set(rejected) and len(sweeps) >= 2:
            break
        if time.monotonic() - start > 180:
            raise Failed(f"after 180 s: rejections logged for {sorted(rejected)}, {len(sweeps)} sweeps logged")
        time.sleep(5)
    own = own_metrics()
    status, body = http_get("http://127.0.0.1:9999/metrics")
    text = pod.log_text("collector")
    log("the collector's log says, for each refused export:\n  " + rejected["metrics"][0])
    log(f"after {time.monotonic() - start:.0f} s: {len(rejected['metrics'])} metric and "
        f"{len(rejected['logs'])} log exports refused and dropped "
        f"(otelcol_exporter_send_failed_metric_points {own_total(own, 'otelcol_exporter_send_failed_metric_points'):.0f}, "
        f"otelcol_exporter_send_failed_log_records {own_total(own, 'otelcol_exporter_send_failed_log_records'):.0f}); "
        f"health check {sorted(set(health))} in {len(health)} checks; {len(sweeps)} logger sweeps; "
        f"identity responder HTTP {status}")
    if set(health) != {200}:
        raise Failed(f"the health check answered {sorted(set(health))}")
    if status != 200 or "hostname{" not in body:
        raise Failed(f"the identity responder answered {status}")
    if {name: p.pid for name, p in pod.processes.items()} != pids or text.count("Everything is ready") != 1:
        raise Failed("a process of the pod started again")
    if Received(received).metric_resources or Received(received).log_resources:
        raise Failed("the gateway took data with a refused token")
    if not own_total(own, "otelcol_exporter_send_failed_metric_points"):
        raise Failed("the collector's own metrics count no failed exports")


def filler_record():
    return b'{"timestamp":"2000-01-01T00:00:00Z","pid":0,"ppid":0,"process_name":"filler","rss_kb":0,"vsz_kb":0,"threads":0}\n'


def volume_use(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def page_up(size):
    return -(-size // 4096) * 4096


def case_log_rotation(run, pod):
    """The process log passes its cap: it is dropped after that sweep, a fresh log
    follows, and the collector reads on without loss or repeats."""
    start_gateway(run, pod)
    # A log just below the cap, there before the collector starts, so that it is
    # followed from its end; the first sweep takes it past the cap.
    line = filler_record()
    with open(PROCESS_LOG, "wb") as f:
        f.write(line * ((LOG_LIMIT - 64) // len(line)))
    # As the logger would have left it: its own file.
    logger = run["containers"]["process-metrics-logger"]["identity"]
    os.chown(PROCESS_LOG, logger["uid"], logger["gid"])
    filled = os.path.getsize(PROCESS_LOG)
    # The volume holds the cap and one sweep (a record is well under 256 bytes), no
    # more: should the log outgrow that, the logger's writes fail.
    room = page_up(LOG_LIMIT + 256 * (process_count() + 32))
    mount("-o", f"remount,size={room}", LOG_DIR)
    start_agent(run, pod, sidecars=False)
    deadline = time.monotonic() + 30
    while "Started watching file" not in pod.log_text("collector"):
        if time.monotonic() > deadline:
            raise Failed("the collector does not follow the log")
        time.sleep(0.1)

    peak = {"used": 0}
    done = threading.Event()

    def watch_use():
        while not done.is_set():
            peak["used"] = max(peak["used"], volume_use(LOG_DIR))
            time.sleep(0.01)

    watcher = threading.Thread(target=watch_use, daemon=True)
    watcher.start()
    start = time.monotonic()
    start_sidecars(run, pod)
    try:
        while True:
            pod.check_running()
            # Until the rotation the log starts with the filler, too long to parse each time.
            try:
                with open(PROCESS_LOG, "rb") as f:
                    fresh = [] if f.read(len(line)) == line else logged_records()
            except FileNotFoundError:
                fresh = []
            sweeps = sorted({t for t, _ in fresh})
            delivered = delivered_records(Received(os.path.join(run["work"], "received.jsonl")))
            after = [r for r in fresh if r[0] in sweeps[:2]]
            if len(sweeps) >= 2 and set(after) <= set(delivered):
                break
            if time.monotonic() - start > 200:
                raise Failed(f"after 200 s: {len(sweeps)} sweeps in the fresh log, "
                             f"{len(set(after) - set(delivered))} of their records not at the gateway")
            time.sleep(2)
    finally:
        done.set()
        watcher.join()
    # Once the log is dropped its space is free: the volume holds the fresh log alone,
    # not a deleted file that a reader still keeps open.
    used = volume_use(LOG_DIR)
    fresh_size = os.path.getsize(PROCESS_LOG)
    # A line that is not a record (one cut short) arrives unparsed, without a timestamp.
    unparsed = [r for r in delivered if r[0] is None]
    delivered = [r for r in delivered if r[0] is not None]
    crossing = {r for r in delivered if "2000-01-01T00:00:00Z" < r[0] < sweeps[0]}
    fillers = [r for r in delivered if r[0] == "2000-01-01T00:00:00Z"]
    twice = duplicates(delivered)
    complaints_of_logger = pod.log_text("process-metrics-logger").strip()
    log(f"log filled to {filled} bytes, volume limited to {room}; the sweep that took the log past {LOG_LIMIT} "
        f"delivered {len(crossing)} records; the fresh log's first two sweeps: "
        f"{[sum(1 for r in after if r[0] == t) for t in sweeps[:2]]} records, all delivered; "
        f"twice {len(twice)}; filler records delivered {len(fillers)}; unparsed lines {len(unparsed)}")
    log(f"volume use: peak seen {peak['used']} bytes; now {used} bytes for a fresh log of {fresh_size} bytes; "
        f"files {sorted(os.listdir(LOG_DIR))}; logger's own output {complaints_of_logger[:200]!r}")
    if fillers or twice or unparsed:
        raise Failed("records from before the rotation or lines that are no records arrived, or some arrived twice")
    if os.listdir(LOG_DIR) != ["process-metrics.log"]:
        raise Failed(f"the log directory holds {os.listdir(LOG_DIR)}")
    if complaints_of_logger:
        raise Failed(f"the logger complained: {complaints_of_logger[:500]}")
    if used > page_up(os.path.getsize(PROCESS_LOG)):
        raise Failed(f"the log's volume holds {used} bytes for a log of {fresh_size} bytes")


CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def session_usage(sid):
    """(resident kB, CPU seconds) of the processes of session `sid`: a container's
    processes, since each container's first process starts a session of its own.
    CPU counts the children each has waited for, so the short-lived tools of a
    sidecar are in it; resident memory counts shared pages once per process."""
    rss_kb, ticks = 0, 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if int(fields[3]) != sid:
                continue
            ticks += sum(int(v) for v in fields[11:15])
            with open(f"/proc/{entry}/status", "rb") as f:
                for status_line in f:
                    if status_line.startswith(b"VmRSS:"):
                        rss_kb += int(status_line.split()[1])
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
    return rss_kb, ticks / CLOCK_TICK


def process_count():
    return sum(1 for e in os.listdir("/proc") if e.isdigit())


def case_footprint(run, pod):
    """Runs the pod for a while and reports each container's memory and CPU beside
    the requests and limits of the manifest. Not a test: scripts/bench-agent-footprint."""
    start_gateway(run, pod)
    sleepers = []
    try:
        # The host's process count, topped up with idle processes, before the agent starts.
        for _ in range(max(0, run.get("processes", 0) - process_count())):
            sleepers.append(subprocess.Popen([BUSYBOX, "sleep", "100000"],
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
        start_agent(run, pod)
        names = ["vdr-node-agent", "custom-metrics", "process-metrics-logger"]
        sids = {"vdr-node-agent": pod.processes["collector"].pid,
                "custom-metrics": pod.processes["custom-metrics"].pid,
                "process-metrics-logger": pod.processes["process-metrics-logger"].pid}
        samples = {name: [] for name in names}  # (time, rss kB, cpu s)
        heap = []
        start = time.monotonic()
        count = process_count()
        while time.monotonic() - start < run["seconds"]:
            pod.check_running()
            now = time.monotonic()
            for name in names:
                samples[name].append((now, *session_usage(sids[name])))
            own = own_metrics()
            heap.append(own_total(own, "otelcol_process_runtime_heap_alloc_bytes"))
            time.sleep(1)
        own = own_metrics()
    finally:
        for sleeper in sleepers:
            sleeper.kill()
            sleeper.wait()
    mib = 1024.0
    log(f"footprint over {run['seconds']} s with {count} processes on the host"
        + (" (process scraper left out)" if run.get("without_process_scraper") else ""))
    log(f"  {'container':<24}{'RSS mean':>10}{'RSS peak':>10}{'request':>9}{'limit':>7}"
        f"{'CPU mean':>10}{'CPU peak':>10}{'request':>9}{'limit':>7}")
    for name in names:
        series = samples[name]
        rss = [r for _, r, _ in series]
        rates = [(c2 - c1) / (t2 - t1) for (t1, _, c1), (t2, _, c2) in zip(series, series[1:])]
        whole = (series[-1][2] - series[0][2]) / (series[-1][0] - series[0][0])
        res = container(run["pod"], name).get("resources", {})
        log(f"  {name:<24}{sum(rss) / len(rss) / mib:>7.1f}Mi{max(rss) / mib:>8.1f}Mi"
            f"{res.get('requests', {}).get('memory', '-'):>9}{res.get('limits', {}).get('memory', '-'):>7}"
            f"{whole * 1000:>9.1f}m{max(rates) * 1000:>9.0f}m"
            f"{res.get('requests', {}).get('cpu', '-'):>9}{res.get('limits', {}).get('cpu', '-'):>7}")
    log(f"  collector Go heap in use: mean {sum(heap) / len(heap) / 2**20:.1f} MiB, peak {max(heap) / 2**20:.1f} MiB; "
        f"host-metric points accepted {own_total(own, 'otelcol_receiver_accepted_metric_points', receiver='hostmetrics'):.0f}, "
        f"process records accepted {own_total(own, 'otelcol_receiver_accepted_log_records'):.0f}")
    log("  (CPU peak: the highest one-second average; RSS of a sidecar: the sum over its processes)")


CASES = {
    "pod": case_pod,
    "rejections": case_rejections,
    "gateway-outage": case_gateway_outage,
    "revoked-token": case_revoked_token,
    "log-rotation": case_log_rotation,
    "footprint": case_footprint,
}

def inside(work):
    # A time-out of the test ends this process with SIGTERM: stop the pod's processes first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with open(os.path.join(work, "run.json")) as f:
        run = json.load(f)
    run_checked([BUSYBOX, "ip", "link", "set", "lo", "up"])
    try:
        run["containers"] = build_roots(run)
        use_log_volume(run)
    except containers.Unsupported as unsupported:
        log(f"FAILED: {unsupported}")
        return 1
    pod = Pod(run)
    try:
        CASES[run["case"]](run, pod)
        log("PASSED")
        return 0
    except (Failed, containers.Unsupported) as failure:
        log(f"FAILED: {failure}")
        return 1
    finally:
        pod.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pod-tool", help="the built veldra_agent_pod")
    parser.add_argument("--case", choices=list(CASES), default="pod")
    parser.add_argument("--outage-seconds", type=int, default=90, help="gateway-outage: how long the gateway is away")
    parser.add_argument("--restart-collector-at", type=int, metavar="S",
                        help="gateway-outage: restart the collector S seconds into the outage")
    parser.add_argument("--seconds", type=int, default=300, help="footprint: how long to measure")
    parser.add_argument("--processes", type=int, default=0,
                        help="footprint: top the host's process count up to this with idle processes")
    parser.add_argument("--without-process-scraper", action="store_true",
                        help="footprint: leave the process scraper out of the configuration, to see its share")
    parser.add_argument("--keep-work", action="store_true", help="leave the work directory for a look")
    parser.add_argument("--inside", metavar="WORK", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        return inside(args.inside)
    if not args.pod_tool:
        parser.error("--pod-tool is required")
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
