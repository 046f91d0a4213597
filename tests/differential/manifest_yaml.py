#!/usr/bin/env python3
"""Renders the manifest with our code (the C++ driver's "render" piece) and reads
it back with the YAML reader of kubectl itself (kubectl-yaml/main.go:
apimachinery's YAML-or-JSON decoder at the version of the kubectl that the
end-to-end tests build), then expands the containers' env values with the
kubelet's own expansion ($(NAME) and $$), for every Unicode code point, the
corpus's hostile texts, texts with $ and texts generated from a fixed seed.
Every value must reach the containers byte for byte in each place the manifest
holds it, and exactly the values that are not valid UTF-8 must be refused.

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
RUN = 4096  # code points to a value


def go_program():
    """kubectl's YAML reader; its modules, pinned by go.sum, come from the module cache or GOPROXY."""
    return cached_go_build(GO_SOURCE, "kubectl-yaml", "differential-yaml", GOFLAGS="-mod=readonly -buildvcs=false")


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
    for text in corpus.HOSTILE_TEXTS + escaped + dollars + [b"---", b"\n---\n", b"\n...\n", b"\r\n---", b"# c", b"{\"a\": 1}",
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
    """What the containers receive: the DaemonSet's variables, then the Secret's token."""
    return [b"K8S_CLUSTER_NAME=" + cluster, b"GATEWAY_OTLP_ENDPOINT=https://" + gateway, b"OU=" + ou,
            b"K8S_CLUSTER_NAME=" + cluster, b"OU=" + ou, token]


def show(text):
    shown = repr(text[:200])
    return shown + (f"... ({len(text)} bytes)" if len(text) > 200 else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True, help="the C++ driver")
    parser.add_argument("--show", type=int, default=20, help="mismatches to report in full")
    args = parser.parse_args()

    go = go_program()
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
    for (case, _), line in zip(to_read, read):
        fields = line.split("\t")
        if fields[1] == "error":
            # kubectl would have applied the documents before the one it stopped at.
            problems.append(f"kubectl's reader stops: {bytes.fromhex(fields[2]).decode()!r} "
                            f"for {', '.join(show(v) for v in case)}")
            continue
        got = [bytes.fromhex(f) for f in fields[1:]]
        if got != expected(*case):
            problems.append(f"read back {[show(g) for g in got]} from {', '.join(show(v) for v in case)}")

    print(f"{len(cases)} value sets, {len(cases) - len(to_read)} refused, {len(to_read)} read back by kubectl's "
          f"YAML reader, in {time.monotonic() - start:.1f} s")
    if not problems:
        print("no mismatch")
        return 0
    print(f"{len(problems)} MISMATCHES")
    for problem in problems[:args.show]:
        print("  " + problem)
    return 1


if __name__ == "__main__":
    sys.exit(main())
