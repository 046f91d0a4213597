#!/usr/bin/env bash
# scripts/lib.sh's with_progress, as the demo runs its long builds: one line of progress in
# place of Go's module downloads, the whole output kept in the log it names, the command's
# standard output handed back, and a failure shown with the log's end.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
trap 'exit 1' TERM INT HUP
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A build as Go runs one on a first run: hundreds of downloads on standard error, then its
# own messages, and its result on standard output.
cat >"$work/build" <<'BUILD'
#!/usr/bin/env bash
for i in $(seq 1 300); do echo "go: downloading example.com/module$i v1.0.$i" >&2; done
sleep 2
echo "builder: compiling the collector" >&2
sleep 2
echo "/cache/the-result"
BUILD
printf '#!/bin/sh\necho "builder: one message" >&2\necho "compile error: no such package" >&2\nexit 3\n' \
  >"$work/failing"
chmod +x "$work/build" "$work/failing"

# run_with_progress NAME COMMAND: with_progress in a shell of its own, printing step_out last.
run_with_progress() {
  bash -c '. "$1/scripts/lib.sh" && with_progress "$2" "$3" "$4" && echo "step_out=$step_out"' \
    _ "$ROOT" "$work/logs" "$1" "$2"
}

# --- not a terminal: no downloads shown, the log holds them all -----------------------
out="$(run_with_progress collector "$work/build" 2>&1)"
[[ $? == 0 ]] || fail "a build that succeeded failed: $out"
[[ $out != *"go: downloading"* ]] || fail "Go's downloads were shown: $out"
[[ $out == *"Full log: $work/logs/collector.log"* ]] || fail "the log is not named: $out"
[[ $(tail -n 1 <<<"$out") == "step_out=/cache/the-result" ]] || fail "the build's output was not handed back: $out"
[[ $(grep -c '^go: downloading' "$work/logs/collector.log") == 300 ]] ||
  fail "the log does not hold every download: $(wc -l <"$work/logs/collector.log") lines"
grep -qx "builder: compiling the collector" "$work/logs/collector.log" || fail "the log lost the build's message"
[[ ! -e "$work/logs/collector.log.out" ]] || fail "the standard output's scratch file was left"

# --- on a terminal: one line rewritten in place, with the count of downloads -------------
if command -v script >/dev/null; then
  script -qec "bash -c '. \"$ROOT/scripts/lib.sh\" && with_progress \"$work/logs\" tty \"$work/build\"'" \
    "$work/typescript" >/dev/null 2>&1
  screen="$(tr -d '\r' <"$work/typescript")"
  [[ $screen == *"downloading Go modules: 300 so far"* ]] || fail "no count of the downloads on a terminal: $screen"
  [[ $screen == *"builder: compiling the collector"* ]] || fail "no latest message on a terminal: $screen"
  [[ $screen != *"go: downloading"* ]] || fail "Go's downloads were shown on a terminal"
else
  echo "script (util-linux) is missing: the terminal's progress line is not checked"
fi

# --- a failure: the log's end and its name, and a non-zero status ---------------------------
out="$(run_with_progress control-plane "$work/failing" 2>&1)"
[[ $? != 0 ]] || fail "a failed build returned 0: $out"
[[ $out == *"compile error: no such package"* && $out == *"control-plane failed (full log: $work/logs/control-plane.log)"* ]] ||
  fail "the failure does not show the log's end and name: $out"
[[ $out != *"step_out="* && $out != *"Done in"* ]] || fail "a failed build was reported done: $out"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "PASSED"
