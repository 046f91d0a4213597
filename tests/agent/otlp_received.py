"""What a gateway collector received: the JSON lines that the gateway's file exporter
writes (one OTLP export a line, tests/agent/gateway-config.yaml), read back as the metrics
and log records each resource sent.

    from otlp_received import Received, attrs, data_points
"""

import json


def attr_value(value):
    for kind in ("stringValue", "boolValue", "doubleValue"):
        if kind in value:
            return value[kind]
    if "intValue" in value:
        return int(value["intValue"])
    return value


def attrs(items):
    return {a["key"]: attr_value(a.get("value", {})) for a in items or []}


def data_points(metric):
    for kind in ("gauge", "sum", "histogram", "summary", "exponentialHistogram"):
        if kind in metric:
            return metric[kind].get("dataPoints", [])
    return []


class Received:
    """What the gateway wrote to the files `paths`, in the order given."""

    def __init__(self, *paths):
        self.metric_resources = []  # (resource attributes, scope name, metric)
        self.log_resources = []  # (resource attributes, log record)
        lines = []
        for path in paths:
            try:
                with open(path) as f:
                    lines += f.readlines()
            except FileNotFoundError:
                pass
        for line in lines:
            try:
                request = json.loads(line)
            except json.JSONDecodeError:
                continue  # a line still being written
            for rm in request.get("resourceMetrics", []):
                resource = attrs(rm.get("resource", {}).get("attributes"))
                for sm in rm.get("scopeMetrics", []):
                    for metric in sm.get("metrics", []):
                        self.metric_resources.append((resource, sm.get("scope", {}).get("name", ""), metric))
            for rl in request.get("resourceLogs", []):
                resource = attrs(rl.get("resource", {}).get("attributes"))
                for sl in rl.get("scopeLogs", []):
                    for record in sl.get("logRecords", []):
                        self.log_resources.append((resource, record))
