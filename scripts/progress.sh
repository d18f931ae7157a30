# Sourced by the scripts that build and install: runs one long step whose output would be
# a flood (pip, apt-get) with that output kept in a log file, and prints one line every
# QUILLO_PROGRESS_INTERVAL seconds (30) while the step runs, so that a build is told from a
# hang. The line names the build's last "[n/N]" step when the log holds one. A step that
# fails keeps its exit status, and the last lines of its output follow on stderr with the
# path of the whole log; the log of a step that succeeds is removed.
#
#   progress_run NAME WHAT command [args...]
#     prints "NAME: still WHAT, 1 min 30 s so far (build step [57/120])" every 30 s
#
# The step runs in the foreground, so that Ctrl-C stops it as before, under the caller's
# set -e, with its input from /dev/null: a question it would ask fails at once instead of
# waiting, unseen, for an answer. The lines come from a ticker that reads a pipe only the
# caller holds open: the pipe's end (the step ended, or the caller was killed) ends it at
# once, with no process left behind to hold the caller's output open.

progress_run() {
  local name=$1 what=$2
  shift 2
  local interval=${QUILLO_PROGRESS_INTERVAL:-30} log tick ticker status=0 errexit=
  [[ $interval =~ ^[1-9][0-9]*$ ]] || interval=30
  case $- in *e*) errexit=1 ;; esac
  log=$(mktemp "${TMPDIR:-/tmp}/quillo-$name.XXXXXX.log")
  exec {tick}> >(_progress_ticker "$name" "$what" "$interval" "$log")
  ticker=$!
  # Not `step || status=$?`: that would switch set -e off inside the step.
  set +e
  (
    if [ -n "$errexit" ]; then set -e; fi
    "$@"
  ) {tick}>&- </dev/null >"$log" 2>&1
  status=$?
  if [ -n "$errexit" ]; then set -e; fi
  exec {tick}>&-
  wait "$ticker" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    {
      echo "$name: $what failed (exit status $status); the last 80 lines of its output follow," \
        "all of it is in $log"
      tail -n 80 "$log"
    } >&2
    return "$status"
  fi
  rm -f "$log"
}

# The other half of progress_run: a line every interval, until its input (the pipe) ends.
# The time it names is counted in intervals, a round figure.
_progress_ticker() {
  local name=$1 what=$2 interval=$3 log=$4 ticks=0 step
  while :; do
    read -r -t "$interval" _ && continue  # nothing is written to the pipe
    [ $? -gt 128 ] || return 0
    ticks=$((ticks + 1))
    step=$(grep -Eo '^ *\[[0-9]+/[0-9]+\]' "$log" 2>/dev/null | tail -n 1) || true
    echo "$name: still $what, $(_progress_elapsed $((ticks * interval))) so far${step:+ (build step ${step##* })}"
  done
}

_progress_elapsed() {
  local s=$1
  if [ "$s" -lt 60 ]; then
    echo "$s s"
  elif [ $((s % 60)) -eq 0 ]; then
    echo "$((s / 60)) min"
  else
    echo "$((s / 60)) min $((s % 60)) s"
  fi
}
