# shellcheck shell=bash
# Sourced by up and node-up, which define log and state.
#
# wait_for WHAT SECONDS COMMAND...: polls until the command succeeds. Where WHAT is
# the name of a process started with run (pids/WHAT.pid), it gives up as soon as
# that process is gone; either way a failure shows the end of its log, so that a
# start that fails on a test machine says why where its output is all there is.
wait_for() {
  local what=$1 limit=$2 t=0 pid=""
  shift 2
  [[ -f "$state/pids/$what.pid" ]] && pid="$(cat "$state/pids/$what.pid")"
  until "$@" >/dev/null 2>&1; do
    if [[ -n "$pid" ]] && ! kill -0 "$pid" 2>/dev/null; then
      log "$what exited before it came up"
      log_tail "$what"
      return 1
    fi
    if ((t >= limit * 2)); then
      log "$what did not come up within ${limit}s"
      log_tail "$what"
      return 1
    fi
    sleep 0.5
    t=$((t + 1))
  done
}

# log_tail NAME: the last lines of logs/NAME.log, if it has any.
log_tail() {
  [[ -s "$state/logs/$1.log" ]] || return 0
  log "the end of $state/logs/$1.log:"
  tail -n 15 "$state/logs/$1.log" | sed 's/^/  | /' >&2
}
