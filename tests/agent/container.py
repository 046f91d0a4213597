"""One container of the agent's pod, run on this machine as a container runtime would.

Each container gets a root of its own that holds what its image holds (the collector's
binary and CA bundle, or busybox with its applets), what the runtime adds (/proc, /sys,
/dev, /etc/hosts) and the pod's volumes at their mount paths, read-only where the
manifest says so, the root itself too. A launcher (this file run as a program) then
enters that root in a mount namespace of its own (pivot_root, so that the rest of the
machine is gone, not just out of sight) and takes on the container's identity from its
securityContext: user and group, supplementary groups, capability sets, no_new_privs.

What the harness cannot reproduce without a container runtime: seccomp's RuntimeDefault
profile itself (the runtime's own allowlist; here a filter refuses the system calls that
profile refuses a container without capabilities, an approximation), the service-account
token volume and cgroup limits.
A securityContext field that this file does not know how to apply raises Unsupported,
so that a change to the manifest cannot pass unapplied.

Needs root, inside a mount namespace of the caller's own (the agent test's).
"""

import ctypes
import json
import os
import subprocess
import sys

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

# The securityContext fields the harness applies, at container and at pod level.
CONTAINER_FIELDS = {"runAsNonRoot", "runAsUser", "runAsGroup", "allowPrivilegeEscalation",
                    "readOnlyRootFilesystem", "capabilities", "privileged", "seccompProfile"}
POD_FIELDS = {"runAsNonRoot", "runAsUser", "runAsGroup", "seccompProfile"}


# The system calls that the runtimes' default seccomp profile refuses a container without
# capabilities (it allows a list; this is what it leaves out that a program might call):
# the kernel's modules, mounts and namespaces, keyrings, clocks, tracing other processes,
# BPF and perf events, io_uring. They fail with EPERM, clone3 with ENOSYS so that a C
# library falls back to clone, as under that profile.
RUNTIME_DEFAULT_REFUSED = [
    "acct", "add_key", "bpf", "clock_adjtime", "clock_settime", "create_module", "delete_module",
    "finit_module", "fsconfig", "fsmount", "fsopen", "fspick", "get_kernel_syms", "get_mempolicy",
    "init_module", "io_uring_enter", "io_uring_register", "io_uring_setup", "ioperm", "iopl", "kcmp",
    "kexec_file_load", "kexec_load", "keyctl", "lookup_dcookie", "mbind", "migrate_pages", "mount",
    "move_mount", "move_pages", "name_to_handle_at", "nfsservctl", "open_by_handle_at", "open_tree",
    "perf_event_open", "pivot_root", "process_vm_readv", "process_vm_writev", "query_module", "quotactl",
    "reboot", "request_key", "set_mempolicy", "setdomainname", "sethostname", "setns", "settimeofday",
    "swapoff", "swapon", "syslog", "sysfs", "umount2", "unshare", "uselib", "userfaultfd", "ustat",
    "vhangup", "_sysctl"]
SYSCALL_HEADER = "/usr/include/x86_64-linux-gnu/asm/unistd_64.h"


def _syscall_numbers():
    """{name: number} of the x86_64 system calls, from the kernel's own header."""
    numbers = {}
    with open(SYSCALL_HEADER) as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0] == "#define" and words[1].startswith("__NR_"):
                numbers[words[1].removeprefix("__NR_")] = int(words[2])
    return numbers


class Unsupported(Exception):
    """The manifest asks for something the harness does not know how to apply."""


def _seccomp(profile, where):
    kind = (profile or {}).get("type", "Unconfined")
    if kind not in ("RuntimeDefault", "Unconfined"):
        raise Unsupported(f"{where}: seccompProfile type {kind}")
    return kind


def confinement(pod, c):
    """The identity and limits that the runtime gives container `c` of `pod` (pod.json):
    {uid, gid, groups, capabilities (numbers), no_new_privs, read_only_root, seccomp}."""
    pod_context = pod.get("securityContext") or {}
    context = c.get("securityContext") or {}
    for fields, given, where in ((POD_FIELDS, pod_context, "the pod"), (CONTAINER_FIELDS, context, c["name"])):
        unknown = sorted(set(given) - fields)
        if unknown:
            raise Unsupported(f"{where}: securityContext fields {unknown} are not applied by the agent tests")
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
    # The image's user (the harness knows none): the runtime would run as root.
    uid = merged.get("runAsUser", 0)
    gid = merged.get("runAsGroup", 0)
    for label, value in (("runAsUser", uid), ("runAsGroup", gid)):
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise Unsupported(f"{c['name']}: {label} {value!r}")
    if merged.get("runAsNonRoot") and uid == 0:
        # The kubelet refuses to start such a container; so does the harness.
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
        "seccomp_refused": _refused_numbers() if seccomp == "RuntimeDefault" else None,
    }


def _refused_numbers():
    numbers = _syscall_numbers()
    return {"EPERM": sorted(numbers[n] for n in RUNTIME_DEFAULT_REFUSED if n in numbers),
            "ENOSYS": [numbers["clone3"]]}


# ---------------------------------------------------------------- the container's root


def _mount(*argv):
    result = subprocess.run(["mount", *argv], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"mount {' '.join(argv)}: {result.stderr.strip()}")


def _bind_file(source, target, read_only=True):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    open(target, "a").close()
    _mount("--bind", source, target)
    if read_only:
        _mount("-o", "remount,bind,ro", target)


def _libraries(binary):
    """The shared libraries and loader that `binary` needs (none for a static one)."""
    result = subprocess.run(["ldd", binary], capture_output=True, text=True)
    if result.returncode != 0:
        return []  # "not a dynamic executable"
    paths = []
    for line in result.stdout.splitlines():
        words = line.split()
        for word in words:
            if word.startswith("/"):
                paths.append(word)
    return paths


def _collector_image(root, image):
    """The collector image: its binary at /otelcol-contrib and a CA bundle, nothing else."""
    _bind_file(image["binary"], os.path.join(root, "otelcol-contrib"))
    # The published binary is static; one built here with cgo brings its libraries along.
    for library in _libraries(image["binary"]):
        _bind_file(library, os.path.join(root, library.lstrip("/")))
    # The image's bundle path holds the run's CA, which the gateway's certificate chains to.
    _bind_file(image["ca_file"], os.path.join(root, "etc/ssl/certs/ca-certificates.crt"))


def _busybox_image(root, image):
    """The busybox image: busybox and its applets in /bin, its users, an empty /tmp."""
    os.makedirs(os.path.join(root, "bin"))
    _bind_file(image["busybox"], os.path.join(root, "bin/busybox"))
    applets = subprocess.run([image["busybox"], "--list"], capture_output=True, text=True, check=True).stdout.split()
    for applet in applets:
        if applet != "busybox":
            os.symlink("busybox", os.path.join(root, "bin", applet))
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    with open(os.path.join(root, "etc/passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/home:/bin/false\n")
    with open(os.path.join(root, "etc/group"), "w") as f:
        f.write("root:x:0:\nnogroup:x:65534:\n")
    for d in ("root", "home"):
        os.makedirs(os.path.join(root, d), mode=0o755, exist_ok=True)
    os.makedirs(os.path.join(root, "tmp"))
    os.chmod(os.path.join(root, "tmp"), 0o1777)


IMAGES = {
    "otel/opentelemetry-collector-contrib": _collector_image,
    "busybox": _busybox_image,
}


def _runtime_files(root, host):
    """What the runtime and the kubelet add to every container: /proc (the node's, as
    hostPID gives it), /sys read-only, a /dev of the usual devices, /etc/hosts."""
    os.makedirs(os.path.join(root, "proc"))
    _mount("--rbind", os.path.join(host, "proc"), os.path.join(root, "proc"))
    os.makedirs(os.path.join(root, "sys"))
    _mount("--rbind", os.path.join(host, "sys"), os.path.join(root, "sys"))
    _mount("-o", "remount,bind,ro", os.path.join(root, "sys"))
    dev = os.path.join(root, "dev")
    os.makedirs(dev)
    _mount("-t", "tmpfs", "-o", "mode=0755,nosuid", "tmpfs", dev)
    for name, minor in (("null", 3), ("zero", 5), ("full", 7), ("random", 8), ("urandom", 9)):
        os.mknod(os.path.join(dev, name), 0o20666, os.makedev(1, minor))
        os.chmod(os.path.join(dev, name), 0o666)
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    with open(os.path.join(root, "etc/hosts"), "w") as f:
        f.write("# Kubernetes-managed hosts file.\n127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")


def build_root(root, c, mounts, host, images, empty_dirs, read_only):
    """Makes the root of container `c` at `root`: its image, the runtime's files and its
    volume mounts (`mounts`, from pod.json), host paths taken from `host` (a bind of the
    node's /), emptyDirs from `empty_dirs` (one directory per volume, shared by the pod's
    containers). The root is read-only when `read_only`."""
    repository = c["image"].rsplit(":", 1)[0] if ":" in c["image"].rsplit("/", 1)[-1] else c["image"]
    if repository not in IMAGES:
        raise Unsupported(f"{c['name']}: no image layout for {c['image']}")
    os.makedirs(root)
    _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", root)
    IMAGES[repository](root, images[repository])
    _runtime_files(root, host)
    # Parents before children, so that a mount inside another volume lands in it.
    for m in sorted(mounts, key=lambda m: m["path"]):
        if m["mountPropagation"] not in ("None", "HostToContainer"):
            # HostToContainer: what the node mounts later appears inside. The harness's
            # namespace is private and nothing is mounted meanwhile, so a plain bind
            # shows the same; Bidirectional would need more.
            raise Unsupported(f"{c['name']}: mountPropagation {m['mountPropagation']} of {m['volume']}")
        target = os.path.join(root, m["path"].lstrip("/"))
        os.makedirs(target, exist_ok=True)
        if m["kind"] == "hostPath":
            _mount("--rbind", os.path.join(host, m["source"].lstrip("/")), target)
        elif m["kind"] == "configMap":
            _mount("--bind", m["source"], target)
        elif m["kind"] == "emptyDir":
            _mount("--bind", os.path.join(empty_dirs, m["volume"]), target)
        else:
            raise Unsupported(f"{c['name']}: volume kind {m['kind']}")
        # The kubelet mounts configMap volumes read-only whatever the mount says.
        if m["readOnly"] or m["kind"] == "configMap":
            _mount("-o", "remount,bind,ro", target)
    if read_only:
        _mount("-o", "remount,bind,ro", root)
    return root


def make_empty_dir(path):
    """An emptyDir as the kubelet makes it: mode 0777, owned by root. A file system of
    its own, so that its use, files deleted but still open included, can be read with
    statvfs."""
    os.makedirs(path)
    _mount("-t", "tmpfs", "-o", "size=256m,mode=0777", "tmpfs", path)


def launcher_argv(spec_path):
    """The command that runs the process that `spec_path` describes in its container."""
    return [sys.executable, "-I", os.path.abspath(__file__), spec_path]


def write_spec(path, root, identity, argv, env):
    """Describes one process of a container for the launcher. The file holds the
    environment, the token among it: it stays in the run's private directory, and the
    process table never shows it."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"root": root, "identity": identity, "argv": argv, "env": env}, f)


# ---------------------------------------------------------------- the launcher

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
PR_CAPBSET_DROP = 24
PR_SET_NO_NEW_PRIVS = 38
PR_CAP_AMBIENT = 47
PR_CAP_AMBIENT_CLEAR_ALL = 4
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
AUDIT_ARCH_X86_64 = 0xC000003E
X32_SYSCALL_BIT = 0x40000000
SECCOMP_RET_KILL_PROCESS = 0x80000000
SECCOMP_RET_ERRNO = 0x00050000
SECCOMP_RET_ALLOW = 0x7FFF0000
EPERM, ENOSYS = 1, 38
BPF_LD_W_ABS, BPF_JEQ_K, BPF_JGE_K, BPF_RET_K = 0x20, 0x15, 0x35, 0x06
SYS_PIVOT_ROOT = 155  # x86_64
LINUX_CAPABILITY_VERSION_3 = 0x20080522
# prctl reads its optional arguments as unsigned longs.
_ZERO3 = (ctypes.c_ulong(0),) * 3


class _CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class _CapData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]


def _check(result, what):
    if result != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{what}: {os.strerror(errno)}")


def _capset(capset, capabilities):
    """Effective and permitted sets to `capabilities`, inheritable empty."""
    header = _CapHeader(LINUX_CAPABILITY_VERSION_3, 0)
    data = (_CapData * 2)()
    for number in capabilities:
        data[number // 32].effective |= 1 << (number % 32)
        data[number // 32].permitted |= 1 << (number % 32)
    _check(capset(ctypes.byref(header), data), "capset")


class _SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]


class _SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(_SockFilter))]


def _seccomp_filter(refused):
    """A classic BPF program: another architecture is killed, the x32 ABI and the system
    calls of `refused` ({"EPERM": [...], "ENOSYS": [...]}) fail with that error, the rest
    is allowed."""
    eperm, enosys = refused["EPERM"], refused["ENOSYS"]
    program = [(BPF_LD_W_ABS, 0, 0, 4), (BPF_JEQ_K, 1, 0, AUDIT_ARCH_X86_64), (BPF_RET_K, 0, 0, SECCOMP_RET_KILL_PROCESS),
               (BPF_LD_W_ABS, 0, 0, 0)]
    checks = [(X32_SYSCALL_BIT, "EPERM", BPF_JGE_K)] + [(n, "EPERM", BPF_JEQ_K) for n in eperm] \
        + [(n, "ENOSYS", BPF_JEQ_K) for n in enosys]
    for index, (number, error, code) in enumerate(checks):
        # Jumps count from the next instruction: past the remaining checks and ALLOW.
        to_eperm = len(checks) - index
        program.append((code, to_eperm if error == "EPERM" else to_eperm + 1, 0, number))
    program += [(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW), (BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | EPERM),
                (BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | ENOSYS)]
    if len(checks) > 250:
        raise OSError(0, "too many system calls for one-byte jumps")
    filters = (_SockFilter * len(program))(*[_SockFilter(*i) for i in program])
    return _SockFprog(len(program), filters), filters


def launch(spec):
    """Becomes the process that `spec` describes; returns only by raising."""
    libc = ctypes.CDLL(None, use_errno=True)
    # Looked up now: after pivot_root nothing of the machine's tree can be loaded.
    unshare, mount, syscall, umount2, prctl, capset = (libc.unshare, libc.mount, libc.syscall, libc.umount2,
                                                       libc.prctl, libc.capset)
    identity = spec["identity"]
    if os.uname().machine != "x86_64":
        raise OSError(0, "the launcher knows pivot_root's number on x86_64 only")
    # A mount namespace of the container's own, whose root is the container's root
    # alone: the machine's tree is detached, so not even root could climb out to it.
    _check(unshare(CLONE_NEWNS), "unshare")
    _check(mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    os.chdir(spec["root"])
    _check(syscall(ctypes.c_long(SYS_PIVOT_ROOT), b".", b"."), "pivot_root")
    _check(umount2(b".", MNT_DETACH), "umount the old root")
    os.chdir("/")
    # While the launcher still holds CAP_SETPCAP: the bounding set keeps what the
    # container may have, so that nothing the process executes can regain the rest.
    last = int(open("/proc/sys/kernel/cap_last_cap").read())
    for number in range(last + 1):
        if number not in identity["capabilities"]:
            _check(prctl(PR_CAPBSET_DROP, ctypes.c_ulong(number), *_ZERO3), f"drop capability {number}")
    if identity["seccomp_refused"]:
        # Installed while the launcher still holds CAP_SYS_ADMIN, so that it takes with
        # or without no_new_privs; nothing the launcher does from here on is refused.
        program, _filters = _seccomp_filter(identity["seccomp_refused"])
        _check(prctl(PR_SET_SECCOMP, ctypes.c_ulong(SECCOMP_MODE_FILTER), ctypes.byref(program), *_ZERO3[:2]),
               "seccomp filter")
    os.setgroups(identity["groups"])
    os.setresgid(identity["gid"], identity["gid"], identity["gid"])
    if identity["uid"] != 0:
        # Leaving user 0 clears the permitted and effective sets; the inheritable
        # set stays unless cleared.
        os.setresuid(identity["uid"], identity["uid"], identity["uid"])
        _capset(capset, [])
    else:
        _capset(capset, identity["capabilities"])
    _check(prctl(PR_CAP_AMBIENT, ctypes.c_ulong(PR_CAP_AMBIENT_CLEAR_ALL), *_ZERO3), "clear the ambient set")
    if identity["no_new_privs"]:
        _check(prctl(PR_SET_NO_NEW_PRIVS, ctypes.c_ulong(1), *_ZERO3), "no_new_privs")
    os.execve(spec["argv"][0], spec["argv"], spec["env"])


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    try:
        launch(spec)
    except OSError as error:
        # Nothing of the machine's tree may be reachable any more: no imports from here.
        os.write(2, f"container launcher: {spec['argv'][0]}: {error}\n".encode())
        os._exit(127)


if __name__ == "__main__":
    main()
