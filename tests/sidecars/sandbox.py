"""Runs the manifest's two sidecar programs under a real busybox.

The programs use fixed paths ("/hostfs/proc", "/var/log/otel-collector") and
port 9999, so each runs inside a chroot made here: a private tmpfs holding
busybox with its applets, a process table written by the caller (or the
machine's /proc bound in) and an empty /var/log. The busybox is the published
image's whole root file system where the checkout has that image beside it
(../shared/images, use_published_busybox), Debian's busybox-static elsewhere. The caller must run as root
in a mount namespace of its own (unshare --mount); a network namespace of its
own keeps port 9999 private as well.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

import yaml

BUSYBOX = "/bin/busybox"
# The published busybox image (BusyBox 1.38.0 on glibc, with its C library), an
# OCI layout beside the checkout, and the root file system unpacked from it.
PUBLISHED_LAYOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "images",
                                "busybox-1.38.0-glibc-amd64")
PUBLISHED_REF = "busybox:1.38.0-glibc"
_image_rootfs = None
CHROOT = shutil.which("chroot")
PROC = "hostfs/proc"
LOG_DIR = "var/log/otel-collector"
LOG = LOG_DIR + "/process-metrics.log"
PLACEHOLDERS = ("GATEWAY_IP_PLACEHOLDER", "OU_PLACEHOLDER", "CLUSTER_NAME_PLACEHOLDER",
                "GATEWAY_TOKEN_PLACEHOLDER")


def sidecar_programs(text):
    """Maps container name to its program, the third element of its command,
    in the manifest `text`."""
    programs = {}
    for doc in yaml.safe_load_all(text):
        if not doc or doc.get("kind") != "DaemonSet":
            continue
        for container in doc["spec"]["template"]["spec"]["containers"]:
            command = container.get("command") or []
            if command[:2] == ["/bin/sh", "-c"] and len(command) == 3:
                programs[container["name"]] = command[2]
    # Rendering fills only the placeholders; with none in a program, the
    # template's program is the rendered one.
    for name, program in programs.items():
        for placeholder in PLACEHOLDERS:
            if placeholder in program:
                raise ValueError(f"{name}: program holds {placeholder}")
    return programs


def status_text(ppid, threads, rss_kb=None, vsz_kb=None):
    """A status file laid out as the kernel writes it; a kernel thread has no Vm lines."""
    lines = ["Name:\tx", "Umask:\t0022", "State:\tS (sleeping)", "Tgid:\t1", "Ngid:\t0",
             "Pid:\t1", f"PPid:\t{ppid}", "TracerPid:\t0", "Uid:\t0\t0\t0\t0",
             "Gid:\t0\t0\t0\t0", "FDSize:\t64", "Groups:\t ", "NStgid:\t1", "NSpid:\t1",
             "NSpgid:\t1", "NSsid:\t1", "Kthread:\t0"]
    if vsz_kb is not None:
        lines += [f"VmPeak:\t{vsz_kb:>8} kB", f"VmSize:\t{vsz_kb:>8} kB", "VmLck:\t       0 kB",
                  "VmPin:\t       0 kB", f"VmHWM:\t{rss_kb:>8} kB", f"VmRSS:\t{rss_kb:>8} kB",
                  "RssAnon:\t     112 kB", "RssFile:\t    1676 kB", "RssShmem:\t       0 kB",
                  "VmData:\t     360 kB", "VmStk:\t     132 kB", "VmExe:\t      20 kB",
                  "VmLib:\t    1524 kB", "VmPTE:\t      48 kB", "VmSwap:\t       0 kB",
                  "HugetlbPages:\t       0 kB"]
    lines += ["CoreDumping:\t0", "THP_enabled:\t1", "untag_mask:\t0xffffffffffffffff",
              f"Threads:\t{threads}", "SigQ:\t1/96352", "SigPnd:\t0000000000000000",
              "ShdPnd:\t0000000000000000", "SigBlk:\t0000000000000000",
              "SigIgn:\t0000000000000000", "SigCgt:\t0000000000000000",
              "CapInh:\t0000000000000000", "CapPrm:\t000001ffffffffff",
              "CapEff:\t000001ffffffffff", "CapBnd:\t000001ffffffffff",
              "CapAmb:\t0000000000000000", "NoNewPrivs:\t0", "Seccomp:\t0",
              "Seccomp_filters:\t0", "Speculation_Store_Bypass:\tvulnerable",
              "SpeculationIndirectBranch:\talways enabled", "Cpus_allowed:\t3",
              "Cpus_allowed_list:\t0-1", "Mems_allowed:\t00000000,00000001",
              "Mems_allowed_list:\t0", "voluntary_ctxt_switches:\t10",
              "nonvoluntary_ctxt_switches:\t2"]
    return "\n".join(lines) + "\n"


def use_published_busybox(workdir):
    """Unpacks the published image into `workdir` where the checkout has it, so
    that every Sandbox runs its busybox; says which busybox the sandboxes run."""
    global _image_rootfs
    missing = None
    if not os.path.isfile(os.path.join(PUBLISHED_LAYOUT, "index.json")):
        missing = f"no published image at {os.path.normpath(PUBLISHED_LAYOUT)}"
    elif not shutil.which("umoci"):
        missing = "no umoci to unpack the published image"
    if missing:
        version = subprocess.run([BUSYBOX], capture_output=True, text=True).stdout.split("\n")[0]
        return f"Debian's busybox-static ({version.strip()}); {missing}"
    bundle = os.path.join(workdir, "busybox")
    subprocess.run(["umoci", "raw", "unpack", "--image", f"{PUBLISHED_LAYOUT}:{PUBLISHED_REF}", bundle],
                   check=True, capture_output=True)
    _image_rootfs = bundle
    version = subprocess.run([CHROOT, bundle, "/bin/busybox"], capture_output=True, text=True).stdout
    return f"the published image {PUBLISHED_REF} ({version.splitlines()[0].strip()})"


def _mount(*args):
    subprocess.run(["mount", *args], check=True)


class Sandbox:
    """A chroot with busybox, an empty process table and no /var/log/otel-collector."""

    def __init__(self, real_proc=False):
        self._tmp = tempfile.TemporaryDirectory(prefix="sidecars-")
        self.root = self._tmp.name
        _mount("-t", "tmpfs", "-o", "mode=755", "sidecars", self.root)
        if _image_rootfs:
            subprocess.run(["cp", "-a", _image_rootfs + "/.", self.root], check=True)
        for d in ("bin", "dev", "var/log", PROC):
            os.makedirs(self.path(d), exist_ok=True)
        if not _image_rootfs:
            subprocess.run(["cp", BUSYBOX, self.path("bin/busybox")], check=True)
            subprocess.run([CHROOT, self.root, "/bin/busybox", "--install", "-s", "/bin"], check=True)
        if not os.path.exists(self.path("dev/null")):
            os.mknod(self.path("dev/null"), 0o20666, os.makedev(1, 3))
        if real_proc:
            _mount("--rbind", "/proc", self.path(PROC))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", "--recursive", "--lazy", self.root], check=False)
        self._tmp.cleanup()

    def path(self, rel):
        return os.path.join(self.root, rel)

    def add_process(self, name, comm=None, stat="1 (x) S 0\n", status=None):
        """Writes /hostfs/proc/<name>; a file given as None is left out."""
        d = self.path(f"{PROC}/{name}")
        os.makedirs(d)
        for file, content in (("comm", comm), ("stat", stat), ("status", status)):
            if content is not None:
                with open(os.path.join(d, file), "wb") as f:
                    f.write(content if isinstance(content, bytes) else content.encode())

    def files(self):
        """Every path under the root except the process table, relative to it."""
        found = set()
        for top, dirs, names in os.walk(self.root):
            rel = os.path.relpath(top, self.root)
            if rel == "hostfs":
                dirs.clear()
            found.update(os.path.normpath(os.path.join(rel, n)) for n in dirs + names)
        return found

    def start(self, program, env=None):
        """Starts `/bin/sh -c program` inside the root in a process group of its own."""
        return subprocess.Popen([CHROOT, self.root, "/bin/sh", "-c", program],
                                env={"PATH": "/bin", **(env or {})}, start_new_session=True)

    def run_one_sweep(self, program, env=None, timeout=60):
        """Runs the logger until its first sweep has ended, then stops it;
        returns the arguments of the pause that follows the sweep."""
        shell = self.start(program, env)
        try:
            return wait_for_sleep(shell, timeout)
        finally:
            stop(shell)


def wait_for_sleep(shell, timeout):
    """Waits until `shell` has a child named sleep, which means that its sweep
    is over; returns that child's arguments."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if shell.poll() is not None:
            raise RuntimeError(f"the logger ended with status {shell.returncode}")
        for pid, comm in _children(shell.pid):
            if comm == "sleep":
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    return f.read().decode().split("\0")[:-1]
        time.sleep(0.005)
    raise TimeoutError("the logger did not reach its pause")


def _children(pid):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index(b"(") + 1:stat.rindex(b")")]
        if int(stat[stat.rindex(b")") + 2:].split()[1]) == pid:
            yield int(entry), comm.decode(errors="replace")


def stop(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
