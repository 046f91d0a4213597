#!/usr/bin/env python3
"""The process scraper's errors, as the manifest configures it, through the real collector:
processes that end between the scraper's listing and its reads (a node's normal life) log
nothing, and a listing that fails is still logged as an error.

The manifest's process scraper (from the rendered ConfigMap, unchanged but for its
interval and root) runs in the pinned agent collector on this machine, exporting to a
closed port on loopback (its export errors are not what is looked at):
  - with root_path /, while short-lived processes are started as fast as the machine
    allows for 20 s: no "error reading" line may appear;
  - with a root_path that holds no proc: "Error scraping metrics" must appear.

    process_errors_test.py RENDER_MANIFEST

Needs the collectors built by e2e/collector/build.sh (exit status 77 without).
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import yaml

HERE = pathlib.Path(__file__).resolve().parent
CHURN_S = 20


def collectors():
    build = HERE.parent.parent / "e2e" / "collector" / "build.sh"
    done = subprocess.run([str(build), "--cached-only"], capture_output=True, text=True)
    if done.returncode != 0:
        print("skipped: " + done.stderr.strip())
        sys.exit(77)
    return pathlib.Path(done.stdout.strip())


def process_scraper(render_manifest):
    manifest = subprocess.run([render_manifest], capture_output=True, text=True, check=True).stdout
    config_map = next(d for d in yaml.safe_load_all(manifest) if d and d["kind"] == "ConfigMap")
    return yaml.safe_load(config_map["data"]["config.yaml"])["receivers"]["hostmetrics"]["scrapers"]["process"]


def run_collector(binary, tmp, root, scraper, seconds, churn):
    config = {
        "receivers": {"hostmetrics": {"collection_interval": "1s", "root_path": str(root),
                                      "scrapers": {"process": scraper}}},
        "exporters": {"otlphttp": {"endpoint": "http://127.0.0.1:9", "retry_on_failure": {"enabled": False},
                                   "sending_queue": {"enabled": False}}},
        "service": {"telemetry": {"metrics": {"level": "none"}},
                    "pipelines": {"metrics": {"receivers": ["hostmetrics"], "exporters": ["otlphttp"]}}},
    }
    path = tmp / "config.yaml"
    path.write_text(json.dumps(config))
    log_path = tmp / "collector.log"
    with open(log_path, "w") as log:
        collector = subprocess.Popen([str(binary), f"--config={path}"], stdout=log, stderr=log)
    started = 0
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if churn:
                # Twenty at a time, each gone within milliseconds.
                for p in [subprocess.Popen(["/bin/true"]) for _ in range(20)]:
                    p.wait()
                started += 20
            else:
                time.sleep(0.5)
    finally:
        collector.terminate()
        collector.wait()
    return log_path.read_text(), started


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = collectors() / "otelcol-agent"
    # The churn takes what CPU is left over: tests beside this one keep their pace.
    os.nice(10)
    scraper = process_scraper(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory(prefix="veldra-process-errors-") as tmp:
        tmp = pathlib.Path(tmp)
        text, started = run_collector(binary, tmp, "/", scraper, CHURN_S, churn=True)
        reading = [line for line in text.splitlines() if "error reading" in line]
        print(f"{started} short-lived processes in {CHURN_S} s: {len(reading)} 'error reading' lines")
        if "Everything is ready" not in text:
            failures.append("the collector did not start:\n" + text[-2000:])
        failures += [line[:300] for line in reading[:5]]
        empty = tmp / "no-proc"
        empty.mkdir()
        text, _ = run_collector(binary, tmp, empty, scraper, 5, churn=False)
        listing = [line for line in text.splitlines() if "Error scraping metrics" in line]
        print(f"a root without proc: {len(listing)} 'Error scraping metrics' lines")
        if not listing:
            failures.append("a listing that failed was not logged:\n" + text[-2000:])
    for failure in failures:
        print("  " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
