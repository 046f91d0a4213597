"""What the agent delivered, read at the gateway and in its own telemetry: whether every
signal arrived with the run's attributes (missing_data), the points and records in the
order they arrived, their times and the holes and copies among them, the collector's own
counters (its port 8888) and the lines of its log.

A run is a dict with the run's "ou", "cluster", "node" (the node's name) and
"collector_comm" (the collector's name in the process table).
"""

import datetime
import json
import time

from otlp_received import attrs, data_points


class Failed(Exception):
    """A check of the agent failed; its text says what was seen."""


# One metric per host-metrics scraper, and every metric the process scraper enables.
SCRAPER_METRICS = {
    "cpu": ["system.cpu.utilization"],
    "disk": ["system.disk.io"],
    "load": ["system.cpu.load_average.1m"],
    "filesystem": ["system.filesystem.utilization"],
    "memory": ["system.memory.utilization"],
    "network": ["system.network.io"],
    "paging": ["system.paging.faults"],
    "processes": ["system.processes.count"],
    "process": ["process.cpu.utilization", "process.memory.usage", "process.memory.virtual", "process.threads"],
}


PROCESS_RECORD_FIELDS = ["timestamp", "pid", "ppid", "process_name", "rss_kb", "vsz_kb", "threads"]



def metric_resource_attrs(run):
    node = run["node"]
    return {"instance": node, "hostname": node, "job": "otel-hostmetrics", "ou": run["ou"],
            "entity_id": run["cluster"], "agent_type": "k8s-node"}



def log_resource_attrs(run):
    return {"hostname": run["node"], "ou": run["ou"], "job": "otel-process-metrics", "entity_id": run["cluster"],
            "log_type": "process_metrics", "agent_type": "k8s-node"}



def mismatched(resource, expected):
    return {k: resource.get(k) for k, v in expected.items() if resource.get(k) != v}



def missing_data(run, received):
    """What has not arrived yet, or arrived wrong (wrong data is raised at once)."""
    missing = []
    names = {}
    for resource, scope, metric in received.metric_resources:
        wrong = mismatched(resource, metric_resource_attrs(run))
        if wrong:
            raise Failed(f"metric {metric['name']} arrived with resource attributes {wrong}")
        names.setdefault(metric["name"], []).append((scope, metric))

    for scraper, metrics in SCRAPER_METRICS.items():
        for name in metrics:
            found = names.get(name, [])
            if not found:
                missing.append(f"host metric {name} ({scraper} scraper)")
            elif not any(f"/{scraper}scraper" in scope for scope, _ in found):
                raise Failed(f"{name} came from {found[0][0]}, not from the {scraper} scraper")

    expected_labels = {"ou": run["ou"], "name": run["node"], "entity_id": run["cluster"], "agent_type": "k8s-node"}
    identity = [p for _, metric in names.get("hostname", []) for p in data_points(metric)]
    if not identity:
        missing.append("identity metric hostname")
    for point in identity:
        labels = attrs(point.get("attributes"))
        if {k: labels.get(k) for k in expected_labels} != expected_labels or point.get("asDouble") != 1:
            raise Failed(f"identity metric arrived as {labels} = {point.get('asDouble')}")

    records = received.log_resources
    if not records:
        missing.append("process-metrics log records")
    own = False
    for resource, record in records:
        wrong = mismatched(resource, log_resource_attrs(run))
        if wrong:
            raise Failed(f"a process record arrived with resource attributes {wrong}")
        fields = attrs(record.get("attributes"))
        # The parsed record's members, and the file name that filelog adds by default.
        if sorted(fields) != sorted(PROCESS_RECORD_FIELDS + ["log.file.name"]) \
                or fields["log.file.name"] != "process-metrics.log":
            raise Failed(f"a process record arrived with attributes {sorted(fields)}")
        for numeric in ("pid", "ppid", "rss_kb", "vsz_kb", "threads"):
            if not isinstance(fields[numeric], (int, float)):
                raise Failed(f"{numeric} of a process record arrived as {fields[numeric]!r}")
        stamp = datetime.datetime.strptime(fields["timestamp"], "%Y-%m-%dT%H:%M:%SZ")
        stamp_ns = int(stamp.replace(tzinfo=datetime.timezone.utc).timestamp()) * 10**9
        if int(record.get("timeUnixNano", 0)) != stamp_ns:
            raise Failed(f"a record of {fields['timestamp']} arrived with time {record.get('timeUnixNano')}")
        if abs(time.time() - stamp_ns / 1e9) > 600:
            raise Failed(f"a process record is stamped {fields['timestamp']}, far from now")
        own = own or fields["process_name"] == run["collector_comm"]
    if records and not own:
        missing.append("a process record of the collector itself")
    return missing



def delivered_records(received):
    """The process records at the gateway: [(timestamp, pid)], in arrival order."""
    out = []
    for _, record in received.log_resources:
        fields = attrs(record.get("attributes"))
        out.append((fields.get("timestamp"), fields.get("pid")))
    return out



def stamp_seconds(timestamp):
    return datetime.datetime.strptime(timestamp, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()



def metric_points(received, scope_part):
    """The data points of the metrics from scopes naming `scope_part`, each keyed by
    (metric, time, attributes, resource), in arrival order."""
    points = []
    for resource, scope, metric in received.metric_resources:
        if scope_part in scope:
            # The process scraper gives each process a resource of its own.
            where = json.dumps(resource, sort_keys=True)
            for point in data_points(metric):
                key = (metric["name"], int(point.get("timeUnixNano", 0)),
                       json.dumps(point.get("attributes", []), sort_keys=True), where)
                points.append(key)
    return points



def scrape_times(points, name):
    """The distinct times, in seconds, of the points of metric `name`."""
    return sorted({key[1] / 1e9 for key in points if key[0] == name})



def gaps(times, period):
    """The holes in a series of scrape times that should lie `period` apart."""
    return [(a, b) for a, b in zip(times, times[1:]) if b - a > 1.5 * period]



def duplicates(keys):
    seen, twice = set(), set()
    for key in keys:
        (twice if key in seen else seen).add(key)
    return twice



def own_total(values, name, **labels):
    """Sum of the own metric `name` over the series whose labels include `labels`."""
    want = {(k, f'"{v}"') for k, v in labels.items()}
    return sum(v for (n, pairs), v in values.items() if n == name and want <= set(pairs))



def accepted(own):
    """What the receivers have produced so far, by their own counters."""
    return {"host": own_total(own, "otelcol_receiver_accepted_metric_points", receiver="hostmetrics"),
            "identity": own_total(own, "otelcol_receiver_accepted_metric_points", receiver="prometheus/custom"),
            "records": own_total(own, "otelcol_receiver_accepted_log_records", receiver="filelog/process")}



def dropped_by_collector(own):
    """What the collector itself counts as given up: refused by a processor, not
    queued, or failed for good."""
    return sum(own_total(own, f"otelcol_{what}_{kind}")
               for what in ("exporter_send_failed", "exporter_enqueue_failed", "processor_refused")
               for kind in ("metric_points", "log_records"))



def log_fields(line):
    """The structured fields at the end of a line of the collector's log."""
    try:
        return json.loads(line[line.index("\t{") + 1:])
    except ValueError:
        return {}



def tail(text, lines=40):
    return "\n".join(text.splitlines()[-lines:])



def complaints(collector_log):
    return tail("\n".join(line for line in collector_log.splitlines() if "\twarn\t" in line or "\terror\t" in line))
