"""The last guard of a test's local cluster: e2e/cluster/down STATE once the test's
process is gone, however it went (a CTest time-out's kill, Ctrl-C before the test's
own cleanup ran, a failure in it). down of a state dir that is down already does
nothing, so the test's own cleanup stays first.

    from cluster_guard import down_when_gone
    down_when_gone(state)
"""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def down_when_gone(state):
    # In a session of its own, so that a Ctrl-C meant for the test does not end it too.
    subprocess.Popen(["sh", "-c", 'while kill -0 "$1" 2>/dev/null; do sleep 2; done; exec "$2" "$3" >/dev/null 2>&1',
                      "cluster-guard", str(os.getpid()), os.path.join(HERE, "down"), state],
                     start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
