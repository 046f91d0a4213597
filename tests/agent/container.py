"""The name under which e2e/cluster/test_real_node.py imports security_context (what a
securityContext gives a container). The container launcher that this module held is gone:
the agent tests run on the real node.
"""

from security_context import (CAPABILITIES, RUNTIME_DEFAULT_CAPABILITIES, Unsupported,  # noqa: F401
                              confinement)
