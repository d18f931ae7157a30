# Sourced by the scripts that build, install and test: runs one long step whose output
# would be a flood (pip, apt-get) with that output kept in a log file, and prints one line
# every QUILLO_PROGRESS_INTERVAL seconds (30) while the step runs, so that a build is told
# from a hang. The line names the build's last "[n/N]" step when the log holds one. A step
# that fails keeps its exit status, and the last lines of its output follow on stderr with
# the path of the whole log; the log of a step that succeeds is removed.
#
#   progress_run NAME WHAT command [args...]
#     prints "NAME: still WHAT, 1 min 30 s so far (build step [57/120])" every 30 s
#
# Ctrl-C during the step is said as a stop, not as the step's failure (a build stopped so
# fails as any other): one line on stderr names what was stopped, what the caller's
# progress_on_stop says was left (when it sets it), and the step's log, kept; then the
# caller ends by the signal, with its status above 128.
#
# A step whose output is worth following as it comes (a test run) is shown instead, with a
# line of the helper's only after each interval in which it printed nothing:
#
#   progress_show NAME WHAT command [args...]
#     prints the step's output, and "NAME: still WHAT, 45 s so far" after 30 s of silence
#
# The step runs in the foreground, so that Ctrl-C stops it as before, under the caller's
# set -e; progress_run gives it its input from /dev/null: a question it would ask fails at
# once instead of waiting, unseen, for an answer. progress_run's lines come from a ticker
# that reads a pipe only the caller holds open: the pipe's end (the step ended, or the
# caller was killed) ends it at once, with no process left behind to hold the caller's
# output open.

progress_run() {
  local name=$1 what=$2
  shift 2
  local interval log tick ticker status trapped
  interval=$(_progress_interval)
  log=$(mktemp "${TMPDIR:-/tmp}/quillo-$name.XXXXXX.log")
  exec {tick}> >(_progress_ticker "$name" "$what" "$interval" "$log")
  ticker=$!
  # Ctrl-C reaches the step and this shell alike: the trap notes it, and runs once the step
  # has ended.
  trapped=$(trap -p INT)
  _progress_stopped=
  trap '_progress_stopped=1' INT
  _progress_step _progress_into_log "$log" "$tick" "$@"
  status=$_progress_status
  eval "${trapped:-trap - INT}"
  exec {tick}>&-
  wait "$ticker" 2>/dev/null || true
  if [ -n "$_progress_stopped" ]; then
    echo "$name: stopped (Ctrl-C) while $what${progress_on_stop:+: $progress_on_stop} (its output so far is" \
      "in $log)" >&2
    trap - INT
    kill -INT $$
  fi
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

progress_show() {
  local name=$1 what=$2
  shift 2
  local out relay stopper
  exec {out}> >(_progress_relay "$name" "$what" "$(_progress_interval)")
  relay=$!
  _progress_step _progress_into_pipe "$out" "$@"
  exec {out}>&-
  # The relay ends with the pipe, unless a process the step left running holds it open: it
  # is then stopped once it has had a few seconds to pass on what the step wrote.
  (sleep 5; kill "$relay") >/dev/null 2>&1 &
  stopper=$!
  wait "$relay" 2>/dev/null || true
  kill "$stopper" 2>/dev/null || true
  return "$_progress_status"
}

# Runs a step (a command, or a function of the caller) in a subshell under the caller's
# set -e, and leaves its exit status in _progress_status; the caller's set -e stays as it
# was, and the call itself succeeds. Not `step || status=$?`: that would switch set -e off
# inside the step. The step's redirections are made in the subshell (_progress_into_...):
# made on this call, they would leave the caller's own output, saved to be restored, open in
# the subshell and in what the step leaves running.
_progress_step() {
  local errexit=
  case $- in *e*) errexit=1 ;; esac
  set +e
  (
    if [ -n "$errexit" ]; then set -e; fi
    "$@"
  )
  _progress_status=$?
  if [ -n "$errexit" ]; then set -e; fi
  return 0
}

# progress_run's step: its output into the log, its input from /dev/null, without the pipe
# of the ticker.
_progress_into_log() {
  local log=$1 tick=$2
  shift 2
  exec {tick}>&- </dev/null >"$log" 2>&1
  "$@"
}

# progress_show's step: its output into the relay's pipe, held once.
_progress_into_pipe() {
  local out=$1
  shift
  exec >&"$out" {out}>&-
  "$@"
}

# QUILLO_PROGRESS_INTERVAL, or 30 when it is not a whole number of seconds.
_progress_interval() {
  local interval=${QUILLO_PROGRESS_INTERVAL:-30}
  [[ $interval =~ ^[1-9][0-9]*$ ]] || interval=30
  echo "$interval"
}

# The other half of progress_show: passes on its input (the pipe) as it comes, a line at
# once and a line under way (pytest's row of dots) at the end of each interval, and after
# an interval in which nothing came, a line of its own, on a line of its own.
_progress_relay() {
  local name=$1 what=$2 interval=$3 began=$SECONDS text status open=
  while :; do
    text= status=0
    IFS= read -r -t "$interval" text || status=$?
    if [ "$status" -eq 0 ]; then
      printf '%s\n' "$text"
      open=
    elif [ "$status" -le 128 ]; then
      printf '%s' "$text"   # the end of the pipe, after a last line without its end
      return 0
    elif [ -n "$text" ]; then
      printf '%s' "$text"
      open=1
    else
      if [ -n "$open" ]; then echo; fi
      open=
      echo "$name: still $what, $(_progress_elapsed $((SECONDS - began))) so far"
    fi
  done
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
