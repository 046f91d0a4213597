"""What the tests that run real containers on this machine share: commands run
with their output captured, and what the host's /proc shows of a process.

    from host_view import checked, mounts_of, run, status
"""

import subprocess


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, **kwargs)


def checked(cmd, **kwargs):
    result = run(cmd, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d): %s%s" % (cmd[0], result.returncode, result.stdout, result.stderr))
    return result.stdout


def status(pid):
    """The fields of /proc/PID/status, each split in words."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


def mounts_of(pid):
    """{mount point: options} as the process sees its mounts (the last mount on a point wins)."""
    with open("/proc/%d/mountinfo" % pid) as f:
        return {fields[4]: set(fields[5].split(",")) for fields in (line.split() for line in f)}
