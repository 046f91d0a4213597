#!/usr/bin/env bash
# e2e/cluster/up and down touch only a state directory that up made: down
# refuses a foreign, mistyped or wrongly marked directory and leaves it as it
# is, up refuses to fill a directory that already holds something else, and a
# start that fails still leaves a tree that down recognises and removes. And up
# leaves out the real node where it cannot run, saying why in one line, and
# refuses to start where it cannot run but VELDRA_REAL_NODE=1 asks for it.
#
# No cluster starts: a kubectl that always fails ends up's start early, at its
# first kubeconfig, after up has marked the directory and made its keys.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
trap 'exit 1' TERM INT HUP
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mkdir "$work/bin"
printf '#!/bin/sh\necho "fake kubectl: no cluster here" >&2\nexit 1\n' >"$work/bin/kubectl"
chmod +x "$work/bin/kubectl"
export PATH="$work/bin:$PATH"
# build-tools would build Kubernetes: up gets a binary directory that is never reached.
export VELDRA_K8S_BIN="$work/no-binaries"
unset VELDRA_CLUSTER_DIR

# expect_refusal WHAT STATUS OUTPUT: a non-zero status and a message that says why.
expect_refusal() {
  local what=$1 status=$2 output=$3
  [[ $status != 0 ]] || fail "$what: exit status 0"
  grep -q "not made by e2e/cluster/up\|not the marker" <<<"$output" || fail "$what: no reason given: $output"
}

# --- down leaves foreign directories alone -------------------------------------
mkdir -p "$work/foreign/sub" "$work/wrong-marker" "$work/target"
echo "a user's file" >"$work/foreign/sub/file"
echo "something else" >"$work/wrong-marker/.veldra-cluster"
echo "a user's file" >"$work/target/file"
ln -s "$work/target" "$work/link"
for args in "foreign" "--keep foreign" "wrong-marker" "link"; do
  set -- $args
  dir="$work/${!#}"
  out="$("$here/down" "${@:1:$#-1}" "$dir" 2>&1)"
  expect_refusal "down $args" $? "$out"
done
[[ "$(cat "$work/foreign/sub/file" 2>/dev/null)" == "a user's file" ]] || fail "down removed a foreign directory's file"
[[ -f "$work/wrong-marker/.veldra-cluster" ]] || fail "down touched a directory with a wrong marker"
[[ -f "$work/target/file" && -L "$work/link" ]] || fail "down removed a symbolic link's target or the link"

out="$("$here/down" "$work/absent" 2>&1)"
[[ $? == 0 && $out == *"nothing to stop"* ]] || fail "down of a missing directory: $out"

# --- up does not move into a directory that holds something else -------------
out="$("$here/up" "$work/foreign" 2>&1)"
[[ $? != 0 && $out == *"not empty and was not made by e2e/cluster/up"* ]] || fail "up into a foreign directory: $out"
[[ ! -e "$work/foreign/.veldra-cluster" && ! -e "$work/foreign/pki" ]] || fail "up wrote into a foreign directory"
out="$("$here/up" "$work/wrong-marker" 2>&1)"
expect_refusal "up into a wrongly marked directory" $? "$out"

# --- a failed start: marked first, so down --keep (up's own cleanup) and down work
out="$("$here/up" "$work/cluster" 2>&1)"
[[ $? != 0 ]] || fail "up with a failing kubectl succeeded"
[[ $out == *"start failed"* && $out == *"stopped; logs kept"* ]] || fail "up's failure did not run down --keep: $out"
[[ -f "$work/cluster/.veldra-cluster" && -d "$work/cluster/pki" ]] || fail "the failed start left no marked tree"
# Up again into its own tree is allowed (it fails the same way, not with a refusal).
out="$("$here/up" "$work/cluster" 2>&1)"
[[ $out == *"start failed"* && $out != *"not made by"* && $out != *"not empty"* ]] || fail "up into its own tree: $out"
out="$("$here/down" "$work/cluster" 2>&1)"
[[ $? == 0 && ! -e "$work/cluster" ]] || fail "down did not remove up's tree: $out"

# --- the real node: left out with the reason where it cannot run, an error when asked for
# Where it cannot run is shown by a user other than root (as root, by running as nobody).
# nobody may not reach the checkout (a clone in root's 0700 home): it runs copies of the
# cluster scripts from a directory of the test's own, which it can read, from a working
# directory it can enter.
as_user=() user_dir="$work"
if [[ "$(id -u)" == 0 ]]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  chmod 755 "$work"
  # A TMPDIR under a private directory would hide $work from nobody as well.
  if ! "${as_user[@]}" test -x "$work"; then
    user_dir="$(mktemp -d -p /tmp)"
    chmod 755 "$user_dir"
    trap 'rm -rf -- "$work" "$user_dir"' EXIT
  fi
fi
cp -R "$here" "$user_dir/scripts"
chmod -R a+rX "$user_dir/scripts"
mkdir -m 777 "$user_dir/user"
unprivileged() { (cd "$user_dir/user" && "${as_user[@]}" "$@"); }
out="$(VELDRA_REAL_NODE=1 unprivileged "$user_dir/scripts/up" "$user_dir/user/asked" 2>&1)"
[[ $? != 0 && $out == *"VELDRA_REAL_NODE=1, but the real node cannot run here: it needs root"* ]] ||
  fail "up with VELDRA_REAL_NODE=1 where the node cannot run: $out"
[[ ! -e "$user_dir/user/asked" ]] || fail "up with VELDRA_REAL_NODE=1 where the node cannot run wrote its state dir"
out="$(unprivileged "$user_dir/scripts/up" "$user_dir/user/default" 2>&1)"
[[ $(grep -c "no real node: it needs root" <<<"$out") == 1 && $out == *"start failed"* ]] ||
  fail "up without VELDRA_REAL_NODE where the node cannot run: $out"
out="$(VELDRA_REAL_NODE=yes "$here/up" "$work/wrong" 2>&1)"
[[ $? != 0 && $out == *"VELDRA_REAL_NODE must be 0, 1 or unset"* ]] || fail "up with VELDRA_REAL_NODE=yes: $out"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "PASSED"
