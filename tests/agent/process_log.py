"""The process log as the collector's filelog receiver reads it: a line is complete once
its line feed is written; a complete line that is a JSON object becomes a record, and one
that is not (a partial record left by an append that failed, such as on a full disk, with
the next record written after it) is sent on unparsed, which the checks count instead of
reading. A last line still without its line feed is not read yet.

    from process_log import read_process_log
"""

import json


def read_process_log(data):
    """(records [(timestamp, pid)] in file order, count of complete lines that are no record)."""
    records = []
    not_records = 0
    for line in data.split(b"\n")[:-1]:
        try:
            record = json.loads(line)
            records.append((record["timestamp"], record["pid"]))
        except (ValueError, TypeError, KeyError):
            not_records += 1
    return records, not_records
