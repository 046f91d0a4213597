#!/usr/bin/env python3
"""Renders the manifest with our code (the C++ driver's "render" piece) and reads
it back with the YAML reader of kubectl itself (kubectl-yaml/main.go:
apimachinery's YAML-or-JSON decoder at the version of the kubectl that the
end-to-end tests build), then expands the containers' env values with the
kubelet's own expansion ($(NAME) and $$), for every Unicode code point, the
corpus's hostile texts, texts with $ and texts generated from a fixed seed.
Every value must reach the containers byte for byte in each place the manifest
holds it, and exactly the values that are not valid UTF-8 must be refused.

The collector's configuration is then resolved with the collector's own config
loader (collector-config/main.go: confmap at the version of the collector we
run), from the ConfigMap's config.yaml and the collector container's
environment: the OU and the cluster name must arrive in every resource
processor as strings equal to the values given, the endpoint and the token as
given.

Usage: manifest_yaml.py --driver PATH

The Go program is built with the machine's Go (GOTOOLCHAIN=local; its modules,
pinned by go.sum, come from the module cache or GOPROXY) once per source and
toolchain, into ${VELDRA_CACHE:-$HOME/.cache/veldra-node-agent}/differential-yaml-<hash>.
"""

import argparse
import pathlib
import random
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
import corpus  # noqa: E402
from run import cached_go_build  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
GO_SOURCE = HERE / "kubectl-yaml"
COLLECTOR_SOURCE = HERE / "collector-config"
RUN = 4096  # code points to a value
NODE_NAME = b"differential-node"  # what kubectl-yaml gives a fieldRef to spec.nodeName by default
# Node names (valid DNS subdomains all) that YAML would read as something else
# than text, given in turn to the value sets that the collector's loader resolves.
NODE_NAMES = [b"123", b"001", b"0", b"1.20", b"1.2.3", b"1e3", b"0x1f", b"0o17", b"true", b"false", b"yes", b"no",
              b"on", b"off", b"y", b"n", b"null", b"nan", b"inf", b"2024-01-01", b"2024-01-01t10", b"12345678901234567890",
              b"1-2", b"real-node", b"ip-10-0-0-1.ec2.internal", NODE_NAME]
RESOURCE_PROCESSORS = [b"resource", b"resource/logs", b"resource/process"]


def go_program():
    """kubectl's YAML reader; its modules, pinned by go.sum, come from the module cache or GOPROXY."""
    return cached_go_build(GO_SOURCE, "kubectl-yaml", "differential-yaml", GOFLAGS="-mod=readonly -buildvcs=false")


def collector_program():
    """The collector's config loader; its modules, pinned by go.sum, come from the module cache or GOPROXY."""
    return cached_go_build(COLLECTOR_SOURCE, "collector-config", "differential-collector-config",
                           GOFLAGS="-mod=readonly -buildvcs=false")


# What the collector's config loader would read otherwise: YAML's other types,
# its mappings and lists, its own ${...} expansion and $$, the empty marker's
# text, and values that start with a digit (a UUID among them).
COLLECTOR_VALUES = [b"123", b"-1", b"0x1f", b"1e3", b"1_000", b".inf", b".NaN", b"true", b"True", b"yes", b"on",
                    b"Off", b"y", b"N", b"null", b"Null", b"~", b"#c", b"a #c", b"a: b", b"a:", b":", b"::", b"a:b",
                    b"a:\tb", b"a:\nb", b"- x", b"-", b"[a]", b"{a: b}", b"? a", b"!!int 1", b"&a x", b"*a",
                    b"|\n x",
                    b">", b"'q'", b'"q"', b"%YAML 1.2", b"@x", b"`x", b"2026-12-17", b"2026-12-17T02:35:00Z",
                    b"12:30:00", b"x${env:GATEWAY_TOKEN}", b"${env:GATEWAY_TOKEN}", b"${GATEWAY_TOKEN}", b"${a b}",
                    b"${nosuch:x}", b"${env:NOSUCH}", b"$${x}", b"$$${x}", b"a$$b", b"$", b"$$", b"${", b"}${",
                    b"${yaml:}", b"$${yaml:}", b"${yaml:}${yaml:}", b"a:${yaml:}", b"${yaml:b}", b"${yaml::}",
                    b"a: ${env:OU}", b"line one\nline two: x\n- three\n  # four", b"a\n---\nb: c", b"a\n...\n[b]",
                    b"\n", b" x", b"x ", b"\tx", b"123e4567-e89b-12d3-a456-426614174000",
                    b"12345678-1234-1234-1234-123456789012", b"2026e0000-1234-1234-1234-123456789012",
                    b"ABCDEF01-2345-6789-ABCD-EF0123456789", b"prod-cluster", b"real-node:$$-${env:GATEWAY_TOKEN}-$",
                    b"arn:aws:eks:us-east-1:123:cluster/a", b"10.0.0.1", b"10.0.0.1:4318", b"[::1]:4318", b"gw: x",
                    b"a: \"\\x24{nosuch:x}\"", b"- \"\\x24{env:GATEWAY_TOKEN}\"", b"[\"\\u0024{nosuch:x}\"]"]


def values():
    """(gateway, ou, cluster name, token) tuples of bytes."""
    for first in range(0, 0x110000, RUN):
        text = b"".join(corpus.UTF8[c] for c in range(first, first + RUN) if not 0xD800 <= c <= 0xDFFF)
        yield (b"gw", text, text, text)
    # Alone, between letters, and next to the quotes and the line ends that
    # hold them in the manifest.
    escaped = [corpus.UTF8[c] for c in (0x80, 0x85, 0x9F, 0x2028, 0x2029, 0xFEFF, 0xFFFE, 0xFFFF)]
    # What the kubelet expands in an env value: $$, and $(NAME) of a variable
    # the container defines before it, or of one it does not.
    dollars = [b"$", b"$$", b"$$$", b"$(", b"$()", b"$(OU)", b"$$(OU)", b"$(K8S_NODE_NAME)", b"$(K8S_CLUSTER_NAME",
               b"$(UNDEFINED)", b"$)$($$)", b"${OU}", b"team$$a$(K8S_NODE_NAME)b"]
    for text in corpus.HOSTILE_TEXTS + escaped + dollars + COLLECTOR_VALUES + [b"---", b"\n---\n", b"\n...\n", b"\r\n---", b"# c", b"{\"a\": 1}",
                                        b"%YAML 1.2", b"&a *a !t |", b"x" * 100_000]:
        for value in (text, b"a" + text + b"z", b'"' + text + b'\\', b"\n" + text + b" \n"):
            yield (value, value, value, value)
    # Most sets made valid, so that the reader sees many; the rest keep their
    # invalid bytes for the refusal.
    rng = random.Random(corpus.SEED)
    for _ in range(3_000):
        case = tuple(corpus.random_text(rng) for _ in range(4))
        if rng.random() < 0.8:
            case = tuple(text.decode("utf-8", "ignore").encode() for text in case)
        yield case


def is_utf8(text):
    try:
        text.decode("utf-8")  # strict: no surrogates, no overlong forms
        return True
    except UnicodeDecodeError:
        return False


def expected(gateway, ou, cluster, token):
    """What the containers receive: the DaemonSet's variables, then the Secret's token; None where
    the collector's configuration reads the value, which collector_mismatches judges instead."""
    return [None, None, None, b"K8S_NODE_NAME=${yaml:}" + NODE_NAME, b"K8S_CLUSTER_NAME=" + cluster, b"OU=" + ou,
            None]


def collector_expected(gateway, ou, cluster, token):
    """What the collector's config must hold: each value a string where it was given one (no
    installer run renders an empty gateway, OU, cluster name or token)."""
    places = {b"endpoint": b"https://" + gateway, b"token": token if token else None}
    for processor in RESOURCE_PROCESSORS:
        places[processor + b"/ou"] = ou if ou else None
        places[processor + b"/entity_id"] = cluster if cluster else None
    return places


def collector_mismatches(case, node, record):
    """What the collector's config reads otherwise than given, from one collector-config record."""
    fields = record.split("\t")
    if fields[1] == "error":
        return [f"the collector does not start: {bytes.fromhex(fields[2]).decode(errors='replace')!r}"]
    got = {}
    for field in fields[1:]:
        place, _, value = bytes.fromhex(field).partition(b"=")
        got[place] = value
    wrong = []
    for place, value in collector_expected(*case).items():
        if value is not None and got.get(place) != b"string:" + value:
            wrong.append(f"{place.decode()} is {show(got.get(place) or b'nothing')}")
    for place in [p + b"/hostname" for p in RESOURCE_PROCESSORS] + [b"resource/instance"]:
        if got.get(place) != b"string:" + node:
            wrong.append(f"{place.decode()} is {show(got.get(place) or b'nothing')} on node {node.decode()}")
    return wrong


def show(text):
    shown = repr(text[:200])
    return shown + (f"... ({len(text)} bytes)" if len(text) > 200 else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True, help="the C++ driver")
    parser.add_argument("--show", type=int, default=20, help="mismatches to report in full")
    args = parser.parse_args()

    go = go_program()
    collector = collector_program()
    start = time.monotonic()
    cases = list(values())
    request = "".join("render\t" + "\t".join(v.hex() for v in case) + "\n" for case in cases)
    rendered = subprocess.run([args.driver], input=request.encode(), capture_output=True, check=True)
    records = rendered.stdout.decode("ascii").splitlines()
    if len(records) != len(cases):
        sys.exit(f"manifest_yaml.py: {len(cases)} cases, {len(records)} records from the driver")

    problems = []
    to_read = []
    for case, record in zip(cases, records):
        refused = record.startswith("render\terror\t")
        if refused == all(is_utf8(v) for v in case):
            problems.append(f"{'refused' if refused else 'rendered'}: {', '.join(show(v) for v in case)}")
        elif not refused:
            to_read.append((case, record))
    read = subprocess.run([str(go)], input="".join(r + "\n" for _, r in to_read).encode(),
                          capture_output=True, check=True).stdout.decode("ascii").splitlines()
    if len(read) != len(to_read):
        sys.exit(f"manifest_yaml.py: {len(to_read)} manifests, {len(read)} records from the Go program")
    readable = []
    for (case, record), line in zip(to_read, read):
        fields = line.split("\t")
        if fields[1] == "error":
            # kubectl would have applied the documents before the one it stopped at.
            problems.append(f"kubectl's reader stops: {bytes.fromhex(fields[2]).decode()!r} "
                            f"for {', '.join(show(v) for v in case)}")
            continue
        readable.append((case, record))
        got = [bytes.fromhex(f) for f in fields[1:]]
        want = expected(*case)
        if len(got) != len(want) or any(w is not None and g != w for g, w in zip(got, want)):
            problems.append(f"read back {[show(g) for g in got]} from {', '.join(show(v) for v in case)}")

    # No process environment holds a NUL byte (execve ends each variable at
    # the first), so no container can start with such a value.
    to_resolve = [(case, record) for case, record in readable if not any(b"\0" in v for v in case)]
    nodes = [NODE_NAMES[i % len(NODE_NAMES)] for i in range(len(to_resolve))]
    environments = subprocess.run([str(go), "-collector"],
                                  input="".join(r.replace("render\t", "render\t" + node.hex() + "\t", 1) + "\n"
                                                for node, (_, r) in zip(nodes, to_resolve)).encode(),
                                  capture_output=True, check=True).stdout
    resolved = subprocess.run([str(collector)], input=environments, capture_output=True,
                              check=True).stdout.decode("ascii").splitlines()
    if len(resolved) != len(to_resolve):
        sys.exit(f"manifest_yaml.py: {len(to_resolve)} environments, {len(resolved)} records from collector-config")
    for node, (case, _), line in zip(nodes, to_resolve, resolved):
        for wrong in collector_mismatches(case, node, line):
            problems.append(f"collector: {wrong} from {', '.join(show(v) for v in case)}")

    print(f"{len(cases)} value sets, {len(cases) - len(to_read)} refused, {len(to_read)} read back by kubectl's "
          f"YAML reader, {len(to_resolve)} resolved by the collector's config loader (the rest hold a NUL byte), "
          f"in {time.monotonic() - start:.1f} s")
    if not problems:
        print("no mismatch")
        return 0
    print(f"{len(problems)} MISMATCHES")
    for problem in problems[:args.show]:
        print("  " + problem)
    return 1


if __name__ == "__main__":
    sys.exit(main())
