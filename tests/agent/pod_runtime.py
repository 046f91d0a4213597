"""The agent's pod on this machine, as a kubelet would run it: the pieces that the
agent tests (agent_pod_test.py) and the demo's agent (e2e/cluster/agent-up) share.

A pod is described as veldra_agent_pod writes pod.json: its containers in order
(name, command, args, resolved environment, resources) and every volume mount
with its kind and source. build_root lays out a root for it in which the pod's
volumes stand at their paths; Received reads what a gateway collector wrote.
"""

import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD_SCRIPT = os.path.join(REPO, "e2e", "collector", "build.sh")
# Where the busybox applets stand inside the pod's root, as /bin does in the busybox image.
BUSYBOX_BIN = "/.busybox/bin"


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
            if not os.path.isdir(source):
                # A file system of its own, so that its use, files deleted but still
                # open included, can be read with statvfs.
                os.makedirs(source)
                mount("-t", "tmpfs", "-o", "size=256m,mode=0755", "tmpfs", source)
            mount("--bind", source, inside(m["path"]))
        if m["readOnly"]:
            mount("-o", "remount,bind,ro", inside(m["path"]))
        done.add(m["path"])

    os.makedirs(inside(BUSYBOX_BIN))
    applets = run_checked(["busybox", "--list"]).stdout.split()
    for applet in applets:
        os.symlink("/usr/bin/busybox", os.path.join(inside(BUSYBOX_BIN), applet))
    return root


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
    # The busybox image's /bin/sh is busybox; here the same applet from the root's applet directory.
    command = list(c["command"])
    if not command or not command[0].startswith("/bin/"):
        raise Failed(f"container {c['name']}: unexpected command {command[:2]}")
    command[0] = os.path.join(BUSYBOX_BIN, os.path.basename(command[0]))
    return command + c["args"]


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
