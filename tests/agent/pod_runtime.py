"""The names that e2e/cluster/test_real_node.py and e2e/cluster/gateway-received import
from here: what the gateway received (otlp_received) and where the collectors are
(node_agent). The pod runtime that this module held is gone: the agent tests run on the
real node.
"""

from delivery import Failed  # noqa: F401
from node_agent import find_collectors  # noqa: F401
from otlp_received import Received, attr_value, attrs, data_points  # noqa: F401
