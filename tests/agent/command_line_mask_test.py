#!/usr/bin/env python3
"""The agent's masking of secrets in command lines, through the real collector.

Processes are started on this machine with the command lines of the table
below; the pinned agent collector scrapes them with its process scraper,
passes them through the manifest's own transform processor (taken from the
rendered ConfigMap, unchanged) and exports them over OTLP/HTTP to the pinned
gateway collector on loopback, which writes what it received to a file. Each
process's process.command_line must arrive exactly as the table says, and no
secret of the table may arrive anywhere.

    command_line_mask_test.py RENDER_MANIFEST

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
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent.parent / "e2e" / "cluster"))
from otlp_received import Received  # noqa: E402
from free_ports import free_ports  # noqa: E402

STUB = "vdrmaskstub"  # the processes' name, which the scraper's filter takes

# (arguments, what the collector must send of them, joined by spaces). Every
# secret of the table holds "S3KR1T", which must not arrive at all.
CASES = [
    # = and : attached, separate values after an option
    (["--password=S3KR1T-a"], "--password=***"),
    (["--password", "S3KR1T-b"], "--password ***"),
    (["-password", "S3KR1T-c"], "-password ***"),
    (["--db-password=S3KR1T-d", "--db-host=db.local"], "--db-password=*** --db-host=db.local"),
    (["--PASSWORD=S3KR1T-e"], "--PASSWORD=***"),
    (["PGPASSWORD=S3KR1T-f", "psql"], "PGPASSWORD=*** psql"),
    (["--passwd", "S3KR1T-g"], "--passwd ***"),
    (["--pwd=S3KR1T-h"], "--pwd=***"),
    (["--client-secret", "S3KR1T-i", "--client-id", "app"], "--client-secret *** --client-id app"),
    (["--token=S3KR1T-j"], "--token=***"),
    (["--auth-token", "S3KR1T-k"], "--auth-token ***"),
    (["--api-key=S3KR1T-l"], "--api-key=***"),
    (["--api_key", "S3KR1T-m"], "--api_key ***"),
    (["--apikey=S3KR1T-n"], "--apikey=***"),
    (["--apiKey=S3KR1T-o"], "--apiKey=***"),
    (["--API-KEY", "S3KR1T-p"], "--API-KEY ***"),
    (["AWS_SECRET_ACCESS_KEY=S3KR1T-q", "aws", "s3", "ls"], "AWS_SECRET_ACCESS_KEY=*** aws s3 ls"),
    (["--credentials=S3KR1T-r"], "--credentials=***"),
    (["--credential", "S3KR1T-s"], "--credential ***"),
    (["--auth=S3KR1T-t"], "--auth=***"),
    (["password:S3KR1T-u"], "password:***"),
    (["--secret:S3KR1T-v"], "--secret:***"),
    (["-H", "Authorization: Bearer S3KR1T-w"], "-H Authorization: Bearer ***"),
    (["-H", "X-Api-Key: S3KR1T-x"], "-H X-Api-Key: ***"),
    # quoting: what a shell hands on with its quotes still in the text
    (["-c", "mysql --password='S3KR1T y' --host=db"], "-c mysql --password=*** --host=db"),
    (["-c", 'app --token="S3KR1T z" --verbose'], "-c app --token=*** --verbose"),
    (["-c", "app --secret=S3KR1T-A'"], "-c app --secret=***"),
    # URLs: the user information goes, the rest stays
    (["--url=https://admin:S3KR1T-B@db.example:5432/app"], "--url=https://***@db.example:5432/app"),
    (["postgres://app:S3KR1T-C@10.0.0.5/db?sslmode=require"], "postgres://***@10.0.0.5/db?sslmode=require"),
    (["redis://:S3KR1T-D@cache:6379"], "redis://***@cache:6379"),
    (["https://user:p@S3KR1T-E@host/x"], "https://***@host/x"),
    (["--mirror", "https://S3KR1T-F@git.example/repo.git"], "--mirror https://***@git.example/repo.git"),
    # several in one line
    (["--token", "S3KR1T-G", "--password=S3KR1T-H", "run"], "--token *** --password=*** run"),
    # words that look secret and are not: stay readable
    (["--keyboard=us", "--tokenizer=bpe", "--author=bob"], "--keyboard=us --tokenizer=bpe --author=bob"),
    (["--password-file=/run/secrets/pw", "--token-ttl=30m"], "--password-file=/run/secrets/pw --token-ttl=30m"),
    (["--secret-name=db-creds", "--monkey=1"], "--secret-name=db-creds --monkey=1"),
    (["cat", "/etc/passwd", "token", "secret.txt"], "cat /etc/passwd token secret.txt"),
    (["get", "secret", "mysecret", "-o", "yaml"], "get secret mysecret -o yaml"),
    (["--password", "--verbose"], "--password --verbose"),
    (["https://example.com/a@b", "mailto:x@y"], "https://example.com/a@b mailto:x@y"),
]


def collectors():
    build = HERE.parent.parent / "e2e" / "collector" / "build.sh"
    done = subprocess.run([str(build), "--cached-only"], capture_output=True, text=True)
    if done.returncode != 0:
        print("skipped: " + done.stderr.strip())
        sys.exit(77)
    return pathlib.Path(done.stdout.strip())


def transform_of(render_manifest):
    manifest = subprocess.run([render_manifest], capture_output=True, text=True, check=True).stdout
    config_map = next(d for d in yaml.safe_load_all(manifest) if d and d["kind"] == "ConfigMap")
    config = yaml.safe_load(config_map["data"]["config.yaml"])
    pipeline = config["service"]["pipelines"]["metrics"]["processors"]
    names = [n for n in pipeline if n.startswith("transform")]
    if len(names) != 1:
        sys.exit(f"expected one transform processor in the metrics pipeline, found {names}")
    return names[0], config["processors"][names[0]]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bin_dir = collectors()
    name, transform = transform_of(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="veldra-mask-") as tmp:
        tmp = pathlib.Path(tmp)
        stub = tmp / STUB
        # The shell waits on its standard input, so the process stays as it
        # was started (no child, no exec) until the test closes the pipe.
        stub.write_text("#!/bin/sh\nread -r _\n")
        stub.chmod(0o755)
        port, = free_ports(['127.0.0.1'])
        received_file = tmp / "received.json"
        gateway_config = {
            "receivers": {"otlp": {"protocols": {"http": {"endpoint": f"127.0.0.1:{port}"}}}},
            "exporters": {"file": {"path": str(received_file), "format": "json"}},
            "service": {"telemetry": {"metrics": {"level": "none"}},
                        "pipelines": {"metrics": {"receivers": ["otlp"], "exporters": ["file"]}}},
        }
        agent_config = {
            "receivers": {"hostmetrics": {"collection_interval": "2s", "scrapers": {"process": {
                "include": {"names": [STUB], "match_type": "strict"}, "mute_process_all_errors": True}}}},
            "processors": {name: transform},
            "exporters": {"otlphttp": {"endpoint": f"http://127.0.0.1:{port}", "tls": {"insecure": True}}},
            "service": {"telemetry": {"metrics": {"level": "none"}},
                        "pipelines": {"metrics": {"receivers": ["hostmetrics"], "processors": [name],
                                                  "exporters": ["otlphttp"]}}},
        }
        for which, config in (("gateway", gateway_config), ("agent", agent_config)):
            (tmp / f"{which}.yaml").write_text(json.dumps(config))
        procs = []
        started = []
        try:
            gateway = subprocess.Popen([str(bin_dir / "otelcol-gateway"), f"--config={tmp / 'gateway.yaml'}"],
                                       stdout=subprocess.DEVNULL, stderr=open(tmp / "gateway.log", "w"))
            started.append(gateway)
            for args, _ in CASES:
                procs.append(subprocess.Popen([str(stub)] + args, stdin=subprocess.PIPE))
            agent = subprocess.Popen([str(bin_dir / "otelcol-agent"), f"--config={tmp / 'agent.yaml'}"],
                                     stdout=subprocess.DEVNULL, stderr=open(tmp / "agent.log", "w"))
            started.append(agent)
            prefix = f"/bin/sh {stub} "
            wanted = {p.pid: prefix + expected for p, (_, expected) in zip(procs, CASES)}
            got = {}
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not wanted.keys() <= got.keys():
                time.sleep(1)
                for resource, _, _ in Received(received_file).metric_resources:
                    if resource.get("process.pid") in wanted:
                        got[resource["process.pid"]] = resource.get("process.command_line")
        finally:
            for p in procs:
                p.stdin.close()
            for p in procs:
                p.wait()
            for p in started:
                p.terminate()
                p.wait()
        failures = []
        for p, (args, expected) in zip(procs, CASES):
            if got.get(p.pid) != wanted[p.pid]:
                failures.append(f"{args!r}: sent {got.get(p.pid)!r}, wanted {wanted[p.pid]!r}")
        text = received_file.read_text() if received_file.exists() else ""
        if "S3KR1T" in text:
            failures.append("a secret of the table reached the gateway")
        if not got:
            failures.append("nothing arrived; the agent's log:\n" + (tmp / "agent.log").read_text()[-3000:])
        print(f"{len(CASES)} command lines, {len(got)} arrived, {len(failures)} wrong")
        for failure in failures:
            print("  " + failure)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
