"""What the end-to-end tests and the scale benchmark share: the installer run
in the background as an operator would, and kubectl's JSON output read back.

    from installer_runs import InstallerRun, json_objects

(e2e/cluster is on the path of the scripts there; scripts/bench-scale adds it.)
"""

import json
import os
import subprocess
import threading
import time


def json_objects(text):
    """Splits kubectl's output of several JSON documents in a row; returns
    (objects, the incomplete rest)."""
    decoder = json.JSONDecoder()
    objects = []
    while True:
        text = text.lstrip()
        try:
            obj, end = decoder.raw_decode(text)
        except ValueError:
            return objects, text
        objects.append(obj)
        text = text[end:]


class InstallerRun:
    """The installer run in the background, its output lines read as they come
    with the time each arrived (seconds since the start), so that a caller can
    act at a given step; its peak resident memory sampled, and its CPU and its
    kubectl children's read when it ends."""

    def __init__(self, cmd, env):
        self.started = time.monotonic()
        self.started_wall = time.time()
        self.ended = None  # seconds since the start
        self.lines = []  # (seconds since the start, line)
        # When each dot of the rollout wait arrived: one per poll without a verdict.
        self.dots = []
        self.stderr = []
        self.peak_rss_kib = 0
        self.own_cpu = self.children_cpu = None
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.readers = [threading.Thread(target=self.follow, daemon=True),
                        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True),
                        threading.Thread(target=self.sample_memory, daemon=True)]
        for reader in self.readers:
            reader.start()

    def follow(self):
        # Character by character: the wait's dots come one a poll on a line
        # that ends only with the verdict.
        line = ""
        while True:
            char = self.proc.stdout.read(1)
            with self.cond:
                now = time.monotonic() - self.started
                if char == ".":
                    if not line.strip("."):
                        self.dots.append(now)
                if char:
                    line += char
                if line and (char in ("\n", "")):
                    self.lines.append((now, line))
                    line = ""
                self.cond.notify_all()
            if not char:
                return

    def sample_memory(self):
        path = "/proc/%d/status" % self.proc.pid
        while self.proc.returncode is None:
            try:
                with open(path, encoding="utf-8") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak_rss_kib = max(self.peak_rss_kib, int(line.split()[1]))
            except (OSError, ValueError):
                return
            time.sleep(0.2)

    def wait_for_dots(self, count, since, seconds):
        """Waits until count dots have arrived after `since` (seconds since the
        start); returns their times."""
        deadline = time.monotonic() + seconds
        with self.cond:
            while len([t for t in self.dots if t > since]) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.readers[0].is_alive():
                    raise AssertionError("the installer made no %d polls after %.1f s:\n%s"
                                         % (count, since, self.stdout()))
                self.cond.wait(min(left, 1))
            return [t for t in self.dots if t > since][:count]

    def wait_for_line(self, prefix, seconds):
        """Waits until a line that starts with prefix has arrived."""
        deadline = time.monotonic() + seconds
        with self.cond:
            while not any(line.startswith(prefix) for _, line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.readers[0].is_alive():
                    raise AssertionError("the installer printed no line starting %r:\n%s"
                                         % (prefix, self.stdout()))
                self.cond.wait(min(left, 1))

    def line_time(self, prefix):
        """When the first line that starts with prefix arrived, or None."""
        with self.cond:
            return next((t for t, line in self.lines if line.startswith(prefix)), None)

    def finish(self, seconds):
        """Waits for the installer; returns (exit status, stdout, stderr). Its
        CPU and that of the kubectl children it waited for are read from /proc
        before it is reaped. One that has not ended in time is killed, and
        subprocess.TimeoutExpired raised."""
        deadline = time.monotonic() + seconds
        try:
            # A caller's poll() may have reaped it already: then there is no
            # CPU left to read.
            while self.proc.returncode is None:
                try:
                    ended = os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG)
                except ChildProcessError:
                    break
                if ended is not None:
                    self.read_cpu()
                    break
                if time.monotonic() > deadline:
                    raise subprocess.TimeoutExpired(self.proc.args, seconds)
                time.sleep(0.1)
            self.ended = time.monotonic() - self.started
            self.proc.wait()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for reader in self.readers:
                reader.join(10)
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.proc.returncode, self.stdout(), "".join(self.stderr)

    def read_cpu(self):
        with open("/proc/%d/stat" % self.proc.pid, encoding="utf-8") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        self.own_cpu = (int(fields[11]) + int(fields[12])) / tick
        self.children_cpu = (int(fields[13]) + int(fields[14])) / tick
        # The clock ticks of stat are too coarse for the installer's own share;
        # schedstat counts its time on a CPU in nanoseconds (it has one thread).
        try:
            with open("/proc/%d/schedstat" % self.proc.pid, encoding="utf-8") as f:
                self.own_cpu = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass

    def stdout(self):
        with self.cond:
            return "".join(line for _, line in self.lines)
