"""What a securityContext gives a container, as a container runtime (containerd, CRI-O)
applies it: the user and groups, the capability sets, no_new_privs, the read-only root and
the seccomp profile, read from a pod's spec. The tests compare what they read of the real
containers' processes on the node with it. A field that this file does not know raises
Unsupported, so that a change to the manifest cannot pass unchecked.
"""

# Linux capability numbers (linux/capability.h), by the names securityContext uses.
CAPABILITIES = {name: number for number, name in enumerate([
    "CHOWN", "DAC_OVERRIDE", "DAC_READ_SEARCH", "FOWNER", "FSETID", "KILL", "SETGID", "SETUID",
    "SETPCAP", "LINUX_IMMUTABLE", "NET_BIND_SERVICE", "NET_BROADCAST", "NET_ADMIN", "NET_RAW",
    "IPC_LOCK", "IPC_OWNER", "SYS_MODULE", "SYS_RAWIO", "SYS_CHROOT", "SYS_PTRACE", "SYS_PACCT",
    "SYS_ADMIN", "SYS_BOOT", "SYS_NICE", "SYS_RESOURCE", "SYS_TIME", "SYS_TTY_CONFIG", "MKNOD",
    "LEASE", "AUDIT_WRITE", "AUDIT_CONTROL", "SETFCAP", "MAC_OVERRIDE", "MAC_ADMIN", "SYSLOG",
    "WAKE_ALARM", "BLOCK_SUSPEND", "AUDIT_READ", "PERFMON", "BPF", "CHECKPOINT_RESTORE"])}

# What containerd and CRI-O grant a container whose securityContext says nothing about
# capabilities: how the agent's sidecars ran before they dropped ALL.
RUNTIME_DEFAULT_CAPABILITIES = ["CHOWN", "DAC_OVERRIDE", "FSETID", "FOWNER", "MKNOD", "NET_RAW", "SETGID",
                                "SETUID", "SETFCAP", "SETPCAP", "NET_BIND_SERVICE", "SYS_CHROOT", "KILL",
                                "AUDIT_WRITE"]

# The securityContext fields this file reads, at container and at pod level.
CONTAINER_FIELDS = {"runAsNonRoot", "runAsUser", "runAsGroup", "allowPrivilegeEscalation",
                    "readOnlyRootFilesystem", "capabilities", "privileged", "seccompProfile"}
POD_FIELDS = {"runAsNonRoot", "runAsUser", "runAsGroup", "seccompProfile"}


class Unsupported(Exception):
    """The manifest asks for something this file does not know."""


def _seccomp(profile, where):
    kind = (profile or {}).get("type", "Unconfined")
    if kind not in ("RuntimeDefault", "Unconfined"):
        raise Unsupported(f"{where}: seccompProfile type {kind}")
    return kind


def confinement(pod, c):
    """The identity that a container runtime gives container `c` (a pod spec's container) of
    the pod whose spec is `pod`: {uid, gid, groups, capabilities (numbers), no_new_privs,
    read_only_root, seccomp (the profile's type)}."""
    pod_context = pod.get("securityContext") or {}
    context = c.get("securityContext") or {}
    for fields, given, where in ((POD_FIELDS, pod_context, "the pod"), (CONTAINER_FIELDS, context, c["name"])):
        unknown = sorted(set(given) - fields)
        if unknown:
            raise Unsupported(f"{where}: securityContext fields {unknown} are not known here")
    merged = {**{k: v for k, v in pod_context.items() if k != "seccompProfile"}, **context}
    if merged.get("privileged"):
        raise Unsupported(f"{c['name']}: privileged")
    capabilities = context.get("capabilities") or {}
    if set(capabilities) - {"add", "drop"}:
        raise Unsupported(f"{c['name']}: capabilities fields {sorted(set(capabilities) - {'add', 'drop'})}")
    granted = set(RUNTIME_DEFAULT_CAPABILITIES)
    for verb in ("drop", "add"):
        for name in capabilities.get(verb) or []:
            names = set(CAPABILITIES) if name == "ALL" else {name.removeprefix("CAP_")}
            if not names <= set(CAPABILITIES):
                raise Unsupported(f"{c['name']}: unknown capability {name}")
            granted = granted - names if verb == "drop" else granted | names
    # The image's user is not known here: a container without one runs as root.
    uid = merged.get("runAsUser", 0)
    gid = merged.get("runAsGroup", 0)
    for label, value in (("runAsUser", uid), ("runAsGroup", gid)):
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise Unsupported(f"{c['name']}: {label} {value!r}")
    if merged.get("runAsNonRoot") and uid == 0:
        # The kubelet refuses to start such a container.
        raise Unsupported(f"{c['name']}: runAsNonRoot with user 0")
    seccomp = _seccomp(context.get("seccompProfile") or pod_context.get("seccompProfile"), c["name"])
    return {
        "uid": uid,
        "gid": gid,
        "groups": [gid],
        "capabilities": sorted(CAPABILITIES[n] for n in granted),
        # allowPrivilegeEscalation defaults to true: no flag unless it says false.
        "no_new_privs": merged.get("allowPrivilegeEscalation") is False,
        "read_only_root": bool(merged.get("readOnlyRootFilesystem")),
        "seccomp": seccomp,
    }
