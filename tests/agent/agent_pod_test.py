#!/usr/bin/env python3
"""The agent end to end: the rendered pod run on this machine as the cluster would run it.

The installer's own rendering (veldra_agent_pod) gives the manifest; its ConfigMap and
sidecar programs are used as they are. The collector built from the pinned versions and
the two programs under busybox run with the environment the DaemonSet gives them, in a
root of their own where the pod's mounts ("/conf", "/hostfs", "/var/log/otel-collector")
stand at their paths, and in a network namespace of their own. A second collector plays
the gateway: OTLP/HTTP over HTTPS with a throwaway CA, the run's token checked by
bearertokenauth, and what arrives written as JSON lines, which the checks read.

Cases:
  pod         validate, wrong tokens rejected by the gateway, data of every pipeline
              at the gateway with the run's resource attributes, health and metrics ports
  rejections  an empty token and an empty cluster name, as the real collector takes them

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
import time
import urllib.error
import urllib.request
import uuid

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD_SCRIPT = os.path.join(REPO, "e2e", "collector", "build.sh")
GATEWAY_LISTEN = "127.0.0.1:4318"
NODE_NAME = "e2e-node-1"
# Where the busybox applets stand inside the pod's root, as /bin does in the busybox image.
BUSYBOX_BIN = "/.busybox/bin"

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


class Failed(Exception):
    pass


def log(message):
    print(message, flush=True)


# ---------------------------------------------------------------- outside the namespaces


def run_checked(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failed(f"{argv[0]} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def make_certificates(tls_dir):
    """A throwaway CA and a server certificate for 127.0.0.1, made for this run only."""
    os.makedirs(tls_dir)
    run_checked([os.path.join(REPO, "tests", "fixtures", "make-test-pki"), tls_dir])


def render_pod(pod_tool, out_dir, gateway, ou, cluster, token):
    values = "".join(v + "\n" for v in (gateway, ou, cluster, token))
    run_checked([pod_tool, out_dir, NODE_NAME], input=values)
    with open(os.path.join(out_dir, "pod.json")) as f:
        return json.load(f)


def find_collectors():
    result = subprocess.run([BUILD_SCRIPT, "--cached-only"], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    return result.stdout.strip()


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
            "cluster": "e2e-cluster-" + uuid.uuid4().hex[:8],
            "token": "e2e-" + uuid.uuid4().hex,
        }
        make_certificates(run["tls"])
        run["pod"] = render_pod(args.pod_tool, os.path.join(work, "pod"), GATEWAY_LISTEN,
                                run["ou"], run["cluster"], run["token"])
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


def mount(*argv):
    run_checked(["mount", *argv])


def build_root(run):
    """A root for the pod: the host's directories bound in, the pod's volumes at their paths.

    Directories on the way to a volume's mount point are made afresh in the root's tmpfs
    and filled with binds of their entries, so no mount point is ever created on the host.
    """
    root = os.path.join(run["work"], "root")
    os.makedirs(root)
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", root)
    mounts = run["pod"]["mounts"]
    targets = sorted({m["path"] for m in mounts})

    def inside(path):
        return os.path.join(root, path.lstrip("/"))

    # Host paths first, before the root holds binds of its own that a recursive bind would copy.
    done = set()
    for m in mounts:
        if m["kind"] == "hostPath" and m["path"] not in done:
            os.makedirs(inside(m["path"]))
            mount("--rbind", m["source"], inside(m["path"]))
            if m["readOnly"]:
                mount("-o", "remount,bind,ro", inside(m["path"]))
            done.add(m["path"])

    work_top = "/" + run["work"].lstrip("/").split("/")[0]

    def populate(host_dir):
        for entry in sorted(os.listdir(host_dir)):
            host_path = os.path.join(host_dir, entry)
            target = inside(host_path)
            if any(t == host_path for t in targets):
                continue
            if any(t.startswith(host_path + "/") for t in targets):
                os.makedirs(target)
                populate(host_path)
            elif os.path.islink(host_path):
                os.symlink(os.readlink(host_path), target)
            elif os.path.isdir(host_path):
                os.makedirs(target)
                # The tree holding the work directory is bound alone, without the mounts below it.
                mount("--bind" if host_path == work_top else "--rbind", host_path, target)
            elif os.path.exists(host_path):
                open(target, "w").close()
                mount("--bind", host_path, target)

    populate("/")

    empty_dirs = os.path.join(run["work"], "emptydir")
    for m in mounts:
        if m["path"] in done:
            continue
        os.makedirs(inside(m["path"]), exist_ok=True)
        if m["kind"] == "configMap":
            mount("--bind", m["source"], inside(m["path"]))
        elif m["kind"] == "emptyDir":
            source = os.path.join(empty_dirs, m["volume"])
            os.makedirs(source, exist_ok=True)
            mount("--bind", source, inside(m["path"]))
        if m["readOnly"]:
            mount("-o", "remount,bind,ro", inside(m["path"]))
        done.add(m["path"])

    os.makedirs(inside(BUSYBOX_BIN))
    applets = run_checked(["busybox", "--list"]).stdout.split()
    for applet in applets:
        os.symlink("/usr/bin/busybox", os.path.join(inside(BUSYBOX_BIN), applet))
    return root


class Pod:
    """The processes of one run; all of them are stopped when it closes."""

    def __init__(self, run):
        self.run = run
        self.logs = os.path.join(run["work"], "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.processes = {}

    def start(self, name, argv, env):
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


def container(pod, name):
    for c in pod["containers"]:
        if c["name"] == name:
            return c
    raise Failed(f"the DaemonSet has no container {name}")


def env_of(pairs, extra=None):
    env = {p["name"]: p["value"] for p in pairs}
    env.update(extra or {})
    return env


def collector_env(run, pairs):
    # The image's own environment is no more than this; the CA is the test's.
    return env_of(pairs, {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": os.path.join(run["tls"], "ca.crt")})


def collector_argv(run, c):
    if c["command"]:
        raise Failed("the collector container sets a command; the image's entry point is expected")
    return [run["agent"], *c["args"]]


def sidecar_argv(c):
    # The busybox image's /bin/sh is busybox; here the same applet from the root's applet directory.
    command = list(c["command"])
    if not command or not command[0].startswith("/bin/"):
        raise Failed(f"container {c['name']}: unexpected command {command[:2]}")
    command[0] = os.path.join(BUSYBOX_BIN, os.path.basename(command[0]))
    return command + c["args"]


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
    return subprocess.run([run["agent"], "validate", *c["args"]], env=collector_env(run, env),
                          capture_output=True, text=True, timeout=60)


# ---------------------------------------------------------------- the gateway


def start_gateway(run, pod):
    received = os.path.join(run["work"], "received.jsonl")
    env = {
        "PATH": "/usr/bin:/bin",
        "GATEWAY_TOKEN": run["token"],
        "GATEWAY_LISTEN": GATEWAY_LISTEN,
        "GATEWAY_CERT_FILE": os.path.join(run["tls"], "server.crt"),
        "GATEWAY_KEY_FILE": os.path.join(run["tls"], "server.key"),
        "GATEWAY_RECEIVED_FILE": received,
    }
    pod.start("gateway", [run["gateway"], "--config=" + run["gateway_config"]], env)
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


def attr_value(value):
    for kind in ("stringValue", "boolValue", "doubleValue"):
        if kind in value:
            return value[kind]
    if "intValue" in value:
        return int(value["intValue"])
    return value


def attrs(items):
    return {a["key"]: attr_value(a.get("value", {})) for a in items or []}


def data_points(metric):
    for kind in ("gauge", "sum", "histogram", "summary", "exponentialHistogram"):
        if kind in metric:
            return metric[kind].get("dataPoints", [])
    return []


class Received:
    def __init__(self, path):
        self.metric_resources = []  # (resource attributes, scope name, metric)
        self.log_resources = []  # (resource attributes, log record)
        try:
            with open(path) as f:
                lines = f.readlines()
        except FileNotFoundError:
            lines = []
        for line in lines:
            try:
                request = json.loads(line)
            except json.JSONDecodeError:
                continue  # a line still being written
            for rm in request.get("resourceMetrics", []):
                resource = attrs(rm.get("resource", {}).get("attributes"))
                for sm in rm.get("scopeMetrics", []):
                    for metric in sm.get("metrics", []):
                        self.metric_resources.append((resource, sm.get("scope", {}).get("name", ""), metric))
            for rl in request.get("resourceLogs", []):
                resource = attrs(rl.get("resource", {}).get("attributes"))
                for sl in rl.get("scopeLogs", []):
                    for record in sl.get("logRecords", []):
                        self.log_resources.append((resource, record))


def metric_resource_attrs(run):
    return {"instance": NODE_NAME, "hostname": NODE_NAME, "job": "otel-hostmetrics", "ou": run["ou"],
            "entity_id": run["cluster"], "agent_type": "k8s-node"}


def log_resource_attrs(run):
    return {"hostname": NODE_NAME, "ou": run["ou"], "job": "otel-process-metrics", "entity_id": run["cluster"],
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

    expected_labels = {"ou": run["ou"], "name": NODE_NAME, "entity_id": run["cluster"], "agent_type": "k8s-node"}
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
        own = own or fields["process_name"] == "otelcol-agent"
    if records and not own:
        missing.append("a process record of the collector itself")
    return missing


# ---------------------------------------------------------------- the cases


def case_pod(run, pod):
    result = validate(run, container(run["pod"], "vdr-node-agent")["env"])
    if result.returncode != 0:
        raise Failed(f"validate rejected the rendered configuration:\n{result.stdout}{result.stderr}")
    log("validate accepts the rendered configuration")

    received = start_gateway(run, pod)
    check_gateway_tokens(run)

    start = time.monotonic()
    collector = container(run["pod"], "vdr-node-agent")
    pod.start("collector", collector_argv(run, collector), collector_env(run, collector["env"]))
    wait_for_port(13133, start + 60, pod)
    # The sidecars once the collector follows the log, so that the first sweep is read (start_at: end).
    for name in ("custom-metrics", "process-metrics-logger"):
        c = container(run["pod"], name)
        pod.start(name, sidecar_argv(c), env_of(c["env"], {"PATH": BUSYBOX_BIN, "HOME": "/root"}))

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
        process = pod.start(name, collector_argv(run, container(run["pod"], "vdr-node-agent")), collector_env(run, env))
        try:
            process.wait(60)
        except subprocess.TimeoutExpired:
            raise Failed(f"the collector with {label} still runs after 60 s")
        said = pod.log_text(name)
        log(f"{label}: the collector exits {process.returncode}: {tail(said, 1)}")
        if process.returncode == 0 or run_says not in said:
            raise Failed(f"the collector with {label} did not stop as expected:\n{tail(said)}")


def inside(work):
    # A time-out of the test ends this process with SIGTERM: stop the pod's processes first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with open(os.path.join(work, "run.json")) as f:
        run = json.load(f)
    run_checked(["busybox", "ip", "link", "set", "lo", "up"])
    root = build_root(run)
    os.chroot(root)
    os.chdir("/")
    pod = Pod(run)
    try:
        {"pod": case_pod, "rejections": case_rejections}[run["case"]](run, pod)
        log("PASSED")
        return 0
    except Failed as failure:
        log(f"FAILED: {failure}")
        return 1
    finally:
        pod.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pod-tool", help="the built veldra_agent_pod")
    parser.add_argument("--case", choices=["pod", "rejections"], default="pod")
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
