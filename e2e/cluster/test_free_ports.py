"""free_ports.py: what it hands out and what it never hands out.

    e2e/cluster/test_free_ports.py
"""

import os
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import free_ports  # noqa: E402


class Sequence:
    """A random source that yields the given ports first (as offsets into the ranges), then its own."""

    def __init__(self, ranges, ports):
        self.offsets = []
        for port in ports:
            k = 0
            for a, b in ranges:
                if a <= port <= b:
                    self.offsets.append(k + port - a)
                    break
                k += b - a + 1
        self.rest = free_ports.random.Random(7)

    def randrange(self, n):
        return self.offsets.pop(0) if self.offsets else self.rest.randrange(n)


class FreePorts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "ports")
        self.saved = free_ports.reservations_path
        free_ports.reservations_path = lambda: self.path

    def tearDown(self):
        free_ports.reservations_path = self.saved
        self.tmp.cleanup()

    def test_never_in_the_ephemeral_range_nor_twice(self):
        low, high = free_ports.ephemeral_range()
        ports = free_ports.free_ports(["127.0.0.1"] * 200)
        self.assertEqual(len(set(ports)), 200, ports)
        inside = [p for p in ports if low <= p <= high]
        self.assertEqual(inside, [], "ports where outgoing connections take theirs")
        self.assertTrue(all(1024 <= p <= 65535 for p in ports), ports)

    def test_a_port_in_use_is_passed_over(self):
        with socket.socket() as busy:
            ranges = free_ports.candidates()
            busy.bind(("127.0.0.1", free_ports.pick(ranges, free_ports.random)))
            taken = busy.getsockname()[1]
            got = free_ports.free_ports(["127.0.0.1"], rng=Sequence(ranges, [taken]))
            self.assertNotEqual(got, [taken])

    def test_a_port_handed_out_is_held_for_the_next_callers(self):
        ranges = free_ports.candidates()
        first, = free_ports.free_ports(["127.0.0.1"])
        # Another process, choosing the same port first, gets another.
        done = subprocess.run(
            [sys.executable, "-c",
             "import sys; sys.path.insert(0, sys.argv[1]);"
             "import free_ports, test_free_ports as t; free_ports.reservations_path = lambda: sys.argv[2];"
             "r = free_ports.candidates();"
             "print(free_ports.free_ports(['127.0.0.1'], rng=t.Sequence(r, [int(sys.argv[3])]))[0])",
             HERE, self.path, str(first)],
            capture_output=True, text=True, check=True)
        self.assertNotEqual(int(done.stdout), first)
        # ... until it has been held long enough for its server to bind it.
        with open(self.path) as f:
            lines = [line.split() for line in f]
        with open(self.path, "w") as f:
            f.writelines(f"{port} {float(when) - free_ports.HELD_FOR - 1:.0f}\n" for port, when in lines)
        again = free_ports.free_ports(["127.0.0.1"], rng=Sequence(ranges, [first]))
        self.assertEqual(again, [first])

    def test_a_link_in_place_of_its_file_is_not_followed(self):
        os.symlink("/dev/null", self.path)
        ports = free_ports.free_ports(["127.0.0.1", "127.0.0.1"])
        self.assertEqual(len(set(ports)), 2)
        self.assertTrue(os.path.islink(self.path))


if __name__ == "__main__":
    unittest.main()
