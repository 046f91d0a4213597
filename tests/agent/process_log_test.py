#!/usr/bin/env python3
"""How the agent tests read the process log: records, the lines that are none, and a last
line not yet complete."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_log import read_process_log  # noqa: E402

A = b'{"timestamp":"2027-01-03T07:00:00Z","pid":1,"ppid":0,"process_name":"init","rss_kb":1,"vsz_kb":2,"threads":1}'
B = b'{"timestamp":"2027-01-03T07:00:00Z","pid":22,"ppid":1,"process_name":"sh","rss_kb":1,"vsz_kb":2,"threads":1}'


class ReadProcessLog(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("two records", A + b"\n" + B + b"\n", [(1,), (22,)], 0),
            ("a partial record, then the next record on its line", A[:40] + B + b"\n" + A + b"\n", [(1,)], 1),
            ("a partial record cut where the disk filled, then a line feed", A[:57] + b"\n" + B + b"\n", [(22,)], 1),
            ("a last line still being written", A + b"\n" + B[:30], [(1,)], 0),
            ("an empty line and one that is no object", b"\n[1]\n" + A + b"\n", [(1,)], 2),
            ("a valid object without the fields", b'{"pid":3}\n' + B + b"\n", [(22,)], 1),
            ("nothing", b"", [], 0),
        ]
        for what, data, pids, not_records in cases:
            with self.subTest(what):
                records, bad = read_process_log(data)
                self.assertEqual([(pid,) for _, pid in records], pids)
                self.assertEqual(bad, not_records)


if __name__ == "__main__":
    unittest.main()
