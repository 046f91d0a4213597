#!/usr/bin/env python3
"""Feeds the same corpus (corpus.py) to our code (the C++ driver) and to Go's
standard library (go/main.go: flag, encoding/json, strconv.Quote,
strings.TrimSpace) and compares what they print, record by record, byte for
byte. Only the differences that BY_DESIGN lists are set aside.

Usage: run.py --driver PATH [--keep DIR]

The Go program is built with the machine's Go (GOTOOLCHAIN=local, no modules
beyond the standard library) once per source and toolchain, into
${VELDRA_CACHE:-$HOME/.cache/veldra-node-agent}/differential-<hash>.
"""

import argparse
import collections
import fcntl
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
import corpus  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
GO_SOURCE = HERE / "go"

# Records, one line per case, fields separated by tabs; byte strings in hex.
#   unicode  <version>
#   flag     <parsed|help|failed> <failure> <gateway> <ou> <cluster-name> <kubeconfig> <token> <api-key-id>
#            <api-key-secret> <true|false: version> <rest: count ":" comma-separated, or "-" unless parsed>
#   decode   ok <token>  |  error <syntax|type|...> <message>
#   encode   <body>
#   quote    <quoted text>
#   trim     <trimmed text>
FLAG_FAILURE, FLAG_VERSION = 2, 10
DECODE_MESSAGE = 3


def _decoder_wording(record):
    if record[0] == "decode" and record[1] == "error":
        record[DECODE_MESSAGE] = "(wording)"


def _switch_after_failed_value(record):
    if record[0] == "flag" and bytes.fromhex(record[FLAG_FAILURE]).startswith(b"invalid boolean value "):
        record[FLAG_VERSION] = "(not used)"


# Where ours differs from Go on purpose. Each entry: what differs, why, and
# how the comparison sets it aside (a function that masks both records).
BY_DESIGN = [
    ("the wording of a decoding failure",
     "ours names the line and column and keeps the JSON library's words; the failure's class "
     "(syntax error or a value of the wrong type) is still compared",
     _decoder_wording),
    ("the switch's value after a failed switch value (-version -version=x)",
     "Go's flag sets the switch to false before it reports the bad value, ours leaves it as it was; "
     "the process exits with status 2 before any value is used",
     _switch_after_failed_value),
]


def cache_root():
    return pathlib.Path(os.environ.get("VELDRA_CACHE") or pathlib.Path.home() / ".cache/veldra-node-agent")


def find_go():
    go = shutil.which("go") or "/usr/local/go/bin/go"
    if not os.access(go, os.X_OK):
        sys.exit("run.py: Go is not installed (neither on PATH nor /usr/local/go/bin/go)")
    return go


def cached_go_build(source, name, kind, **env):
    """The Go program built from `source`, built first (once per source and
    toolchain, into the cache's `kind`-<hash> directory) if there is none yet."""
    go = find_go()
    env = dict(os.environ, GOTOOLCHAIN="local", **env)
    toolchain = subprocess.run([go, "version"], env=env, check=True, capture_output=True).stdout
    digest = hashlib.sha256(toolchain)
    for entry in sorted(p.name for p in source.iterdir()):
        digest.update(entry.encode() + b"\0" + (source / entry).read_bytes())
    dest = cache_root() / f"{kind}-{digest.hexdigest()[:16]}" / name
    if dest.exists():
        return dest
    dest.parent.mkdir(parents=True, exist_ok=True)
    with open(cache_root() / f".{kind}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # a second run waits for the first one's build
        if not dest.exists():
            start = time.monotonic()
            partial = dest.with_suffix(".partial")
            subprocess.run([go, "build", "-o", str(partial), "."], cwd=source, env=env, check=True)
            partial.rename(dest)
            print(f"built {dest} in {time.monotonic() - start:.0f} s", file=sys.stderr)
    return dest


def go_program():
    """The Go standard library's side of the comparison; it needs no module."""
    return cached_go_build(GO_SOURCE, "go-stdlib-cases", "differential", GOPROXY="off")


def write_corpus(path):
    """Writes the corpus, one case a line: the piece, then its inputs in hex, tab-separated."""
    lines = ["\t".join([case[0], *(field.hex() for field in case[1:])]) for case in corpus.cases()]
    lines += corpus.code_point_lines()
    path.write_text("\n".join(lines) + "\n")
    return collections.Counter(line.split("\t", 1)[0] for line in lines), lines


def run_side(command, corpus_path):
    with open(corpus_path, "rb") as stdin:
        return subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE)


def output_lines(process, name):
    out, _ = process.communicate()
    if process.returncode != 0:
        sys.exit(f"run.py: {name} exited with status {process.returncode}")
    return out.decode("ascii").splitlines()


def quoted_inputs(go, case_lines, work):
    """The inputs of these cases in Go's %q form."""
    path = work / "mismatched-cases"
    path.write_text("".join(line + "\n" for line in case_lines))
    return output_lines(run_side([str(go), "-quote"], path), "the Go program")


def show(record):
    """A record for a human: hex fields as text."""
    shown = []
    for field in record[1:]:
        try:
            text = bytes.fromhex(field).decode("utf-8", "backslashreplace")
            shown.append(repr(text) if len(text) < 300 else repr(text[:300]) + f"... ({len(text)} characters)")
        except ValueError:
            shown.append(field)
    return " ".join(shown)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True, help="the C++ driver")
    parser.add_argument("--keep", help="keep the corpus and both outputs in this directory")
    parser.add_argument("--show", type=int, default=100, help="mismatches to report in full")
    args = parser.parse_args()

    go = go_program()
    work = pathlib.Path(args.keep or tempfile.mkdtemp(prefix="veldra-differential-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        start = time.monotonic()
        counts, cases = write_corpus(work / "corpus")
        # Both sides at once: the machine has two cores.
        ours_process = run_side([args.driver], work / "corpus")
        go_process = run_side([str(go)], work / "corpus")
        ours, theirs = output_lines(ours_process, "the driver"), output_lines(go_process, "the Go program")
        if args.keep:
            (work / "ours").write_text("\n".join(ours) + "\n")
            (work / "go").write_text("\n".join(theirs) + "\n")
        if not len(cases) == len(ours) == len(theirs):
            sys.exit(f"run.py: {len(cases)} cases, but {len(ours)} records from ours and {len(theirs)} from Go")

        mismatches = []
        set_aside = collections.Counter()
        for index, (mine, go_line) in enumerate(zip(ours, theirs)):
            if mine == go_line:
                continue
            mine, go_record = mine.split("\t"), go_line.split("\t")
            for what, _, mask in BY_DESIGN:
                before = (list(mine), list(go_record))
                mask(mine)
                mask(go_record)
                if (mine, go_record) != before and mine == go_record:
                    set_aside[what] += 1
                    break
            if mine != go_record:
                mismatches.append(index)

        summary = ", ".join(f"{n} {piece}" for piece, n in counts.items())
        print(f"{len(cases)} cases ({summary}) in {time.monotonic() - start:.1f} s")
        print("by design, not compared:")
        for what, why, _ in BY_DESIGN:
            print(f"  {what} ({set_aside[what]} cases): {why}")
        if not mismatches:
            print("no mismatch")
            return 0

        per_piece = collections.Counter(cases[i].split("\t")[0] for i in mismatches)
        print(f"{len(mismatches)} MISMATCHES: " + ", ".join(f"{n} {piece}" for piece, n in per_piece.items()))
        shown = mismatches[:args.show]
        for index, quoted in zip(shown, quoted_inputs(go, [cases[i] for i in shown], work)):
            quoted = quoted.replace("\t", " ", 1)
            print(f"\ncase {index}: {quoted if len(quoted) < 400 else quoted[:400] + '...'}")
            print(f"  go:   {show(theirs[index].split(chr(9)))}")
            print(f"  ours: {show(ours[index].split(chr(9)))}")
        if len(mismatches) > len(shown):
            print(f"\n{len(mismatches) - len(shown)} more mismatches not shown (--show N shows more)")
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
