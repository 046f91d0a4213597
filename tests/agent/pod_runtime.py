"""The agent's pod on this machine, as a kubelet would run it: the pieces that the
agent tests (agent_pod_test.py) and the demo's agent (e2e/cluster/agent-up) share.

A pod is described as veldra_agent_pod writes pod.json: its containers in order
(name, command, args, resolved environment, resources) and every volume mount
with its kind and source, the pod's and each container's securityContext. build_roots
lays out a root for each container (container.py) in which the pod's volumes stand at
their paths, in_container runs a program there confined as the securityContext says;
Received reads what a gateway collector wrote.
"""

import json
import os
import subprocess

import container as containers

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD_SCRIPT = os.path.join(REPO, "e2e", "collector", "build.sh")
# Static, so that it runs in a root that holds nothing else, as in the busybox image.
BUSYBOX = "/bin/busybox"
# The PATH that the runtime gives a container whose image sets none.
RUNTIME_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Failed(Exception):
    pass


def run_checked(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failed(f"{argv[0]} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def find_collectors():
    result = subprocess.run([BUILD_SCRIPT, "--cached-only"], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    return result.stdout.strip()


def mount(*argv):
    run_checked(["mount", *argv])


def build_roots(run):
    """A root for each container of the pod (container.py), its volumes at their paths;
    returns {container: {"root", "identity"}}. Host paths come from one bind of the node's
    / made first, before any mount of the run's own that a recursive bind would copy."""
    if not run["pod"]["hostPID"]:
        # The containers run in the machine's PID namespace: right only with hostPID.
        raise containers.Unsupported("the pod does not set hostPID, which the agent tests take for given")
    host = os.path.join(run["work"], "host")
    os.makedirs(host)
    mount("--rbind", "/", host)
    empty_dirs = os.path.join(run["work"], "emptydir")
    for m in run["pod"]["mounts"]:
        if m["kind"] == "emptyDir" and not os.path.isdir(os.path.join(empty_dirs, m["volume"])):
            containers.make_empty_dir(os.path.join(empty_dirs, m["volume"]))
    images = {"otel/opentelemetry-collector-contrib": {"binary": run["agent"],
                                                       "ca_file": os.path.join(run["tls"], "ca.crt")},
              "busybox": {"busybox": BUSYBOX}}
    built = {}
    for c in run["pod"]["containers"]:
        identity = containers.confinement(run["pod"], c)
        root = containers.build_root(os.path.join(run["work"], "roots", c["name"]), c,
                                     [m for m in run["pod"]["mounts"] if m["container"] == c["name"]],
                                     host, images, empty_dirs, identity["read_only_root"])
        built[c["name"]] = {"root": root, "identity": identity}
    run["host"], run["empty_dirs"], run["images"] = host, empty_dirs, images
    return built


def in_container(run, name, argv, env):
    """The command that runs `argv` with environment `env` in container `name`."""
    specs = os.path.join(run["work"], "specs")
    os.makedirs(specs, exist_ok=True)
    spec = os.path.join(specs, f"{name}-{len(os.listdir(specs))}.json")
    c = run["containers"][name]
    containers.write_spec(spec, c["root"], c["identity"], argv, env)
    return containers.launcher_argv(spec)


def container(pod, name):
    for c in pod["containers"]:
        if c["name"] == name:
            return c
    raise Failed(f"the DaemonSet has no container {name}")


def env_of(pairs, extra=None):
    env = {p["name"]: p["value"] for p in pairs}
    env.update(extra or {})
    return env


def sidecar_argv(c):
    command = list(c["command"])
    if not command or not command[0].startswith("/bin/"):
        raise Failed(f"container {c['name']}: unexpected command {command[:2]}")
    return command + c["args"]


def sidecar_env(run, c):
    # HOME as the runtime takes it from the image's /etc/passwd.
    home = "/root" if run["containers"][c["name"]]["identity"]["uid"] == 0 else "/home"
    return env_of(c["env"], {"PATH": RUNTIME_PATH, "HOME": home})


def collector_env(run, pairs):
    # The image sets no environment of its own; its CA bundle holds the run's CA.
    return env_of(pairs, {"PATH": RUNTIME_PATH})


def collector_argv(run, c):
    if c["command"]:
        raise Failed("the collector container sets a command; the image's entry point is expected")
    return ["/otelcol-contrib", *c["args"]]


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
    """What the gateway wrote to the files `paths`, in the order given."""

    def __init__(self, *paths):
        self.metric_resources = []  # (resource attributes, scope name, metric)
        self.log_resources = []  # (resource attributes, log record)
        lines = []
        for path in paths:
            try:
                with open(path) as f:
                    lines += f.readlines()
            except FileNotFoundError:
                pass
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
