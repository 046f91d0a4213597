"""Free TCP ports for the test clusters' servers, which take a port on their command line.

    python3 e2e/cluster/free_ports.py HOST...     one free port on each HOST, on one line

A port is free when it is checked, not when the server binds it seconds later. Two
things take ports in between, and both are kept away here:
  - outgoing connections, which take theirs from the kernel's ephemeral range
    (net.ipv4.ip_local_port_range): ports are chosen below or above it, never in it;
  - the other clusters of a parallel test run, choosing at the same moment: every
    port handed out is noted, under a lock, in a file of this user's (reservations_path),
    and not handed out again for ten minutes, by which time its server holds it.
"""

import fcntl
import os
import random
import socket
import sys
import tempfile
import time

HELD_FOR = 600  # seconds a port handed out stays reserved
LOWEST = 20000  # below this lie the fixed ports of well-known servers (etcd, kubelets, ...)


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def candidates():
    low, high = ephemeral_range()
    for lowest in (LOWEST, 1024):
        ranges = [(lowest, min(low - 1, 65535)), (max(high + 1, lowest), 65535)]
        ranges = [(a, b) for a, b in ranges if a <= b]
        if sum(b - a + 1 for a, b in ranges) >= 2000:
            return ranges
    return []  # the whole range is ephemeral: leave the choice to the kernel


def is_free(host, port):
    # No SO_REUSEADDR: a port that still has a connection in TIME_WAIT is passed over too.
    with socket.socket() as s:
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def kernel_choice(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def reservations_path():
    # Where root's lock files go (a tmpfs, emptied at boot), else this user's runtime directory.
    for folder in ("/run/lock", os.environ.get("XDG_RUNTIME_DIR", "")):
        if folder and os.path.isdir(folder) and os.access(folder, os.W_OK):
            break
    else:
        folder = tempfile.gettempdir()
    return os.path.join(folder, f"veldra-node-agent-ports-{os.getuid()}")


class Reservations:
    """The ports handed out lately, in a file only this user can write, locked while in use."""

    def __enter__(self):
        self.held, self.file = {}, None
        try:
            fd = os.open(reservations_path(), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except OSError:
            return self  # not ours (another user's, a link): choose without it
        self.file = os.fdopen(fd, "r+b")
        st = os.fstat(fd)
        if st.st_uid != os.getuid() or st.st_mode & 0o022:
            self.file.close()
            self.file = None
            return self
        fcntl.flock(fd, fcntl.LOCK_EX)
        now = time.time()
        for line in self.file:
            try:
                port, when = line.split()  # bytes; int() and float() take them
                if now - float(when) < HELD_FOR:
                    self.held[int(port)] = float(when)
            except ValueError:
                continue
        return self

    def __exit__(self, *_):
        if self.file is None:
            return
        self.file.seek(0)
        self.file.truncate()
        self.file.writelines(f"{port} {when:.0f}\n".encode() for port, when in sorted(self.held.items()))
        self.file.close()

    def take(self, port):
        self.held[port] = time.time()


def pick(ranges, rng):
    k = rng.randrange(sum(b - a + 1 for a, b in ranges))
    for a, b in ranges:
        if k <= b - a:
            return a + k
        k -= b - a + 1
    raise AssertionError("unreachable")


def free_ports(hosts, rng=random):
    ranges = candidates()
    chosen = []
    with Reservations() as reserved:
        for host in hosts:
            # The kernel's own choice first, as the fallback and to refuse a host that
            # cannot be bound at all (a typo, not this machine's) before a thousand tries.
            fallback = kernel_choice(host)
            port = None
            for _ in range(1000 if ranges else 0):
                p = pick(ranges, rng)
                if p not in reserved.held and p not in chosen and is_free(host, p):
                    port = p
                    break
            if port is None:
                port = fallback
            reserved.take(port)
            chosen.append(port)
    return chosen


def main(hosts):
    if not hosts:
        sys.exit(__doc__)
    try:
        ports = free_ports(hosts)
    except OSError as e:
        sys.exit(f"free_ports: no port on {' '.join(hosts)}: {e}")
    try:
        os.write(1, (" ".join(str(p) for p in ports) + "\n").encode())
    except OSError as e:
        sys.exit(f"free_ports: cannot write the ports: {e}")


if __name__ == "__main__":
    main(sys.argv[1:])
