# Sourced by the operator's scripts (start, backup, restore): PY, the Python the server is
# installed in (.venv's, or QUILLO_PYTHON), checked to run as this user and to import the
# project; otherwise one line naming what to do, and the script stops. A stop (Ctrl-C,
# SIGTERM, SIGHUP) is one line too, and the status 128 + the signal's number.
#   stops_said NAME SAID   a stop of the script is "NAME: stopped (Ctrl-C): SAID"; one that
#                          stopped a step of Python (its status above 128) is the step's to say
#   python_step ARGS...    runs "$PY" ARGS with the stops blocked (by stops_blocked, which
#                          scripts/backup and restore run their Python with too) until the step
#                          holds them itself (mysite.upkeep.stops): none cuts its imports
#                          short, and the step says one that came before
#   server_python NAME     NAME is the script's name, the line's first word
stops_said() {
  _stops=("$1" "$2")
  trap '_stopped $? Ctrl-C 2' INT
  trap '_stopped $? SIGTERM 15' TERM
  trap '_stopped $? SIGHUP 1' HUP
}

_stopped() {
  [ "$1" -gt 128 ] || echo "${_stops[0]}: stopped ($2): ${_stops[1]}" >&2
  exit $((128 + $3))
}

stops_blocked=(env --block-signal=INT,TERM,HUP)

python_step() {
  "${stops_blocked[@]}" "$PY" "$@"
}

server_python() {
  local name=$1 failure reason
  PY=${QUILLO_PYTHON:-$here/.venv/bin/python}
  if failure=$(trap '' INT TERM HUP; "$PY" -c 'import django, uvicorn, mysite' 2>&1 >/dev/null); then
    return 0
  fi
  reason=$(printf '%s\n' "$failure" | sed '/^[[:space:]]*$/d' | tail -n 1)
  reason=${reason##*: }
  if ! [ -e "$PY" ] && ! [ -L "$PY" ]; then
    echo "$name: $PY does not exist: build the server into .venv with bash scripts/serve, or give" \
      "QUILLO_PYTHON the Python of an environment it is installed in" >&2
  elif ! [ -x "$PY" ] || [ "$reason" = "Permission denied" ]; then
    echo "$name: $PY cannot be run by user $(id -un) ($reason): make .venv as this user, or from a" \
      "Python every user can read (README, \"Running as a service\")" >&2
  else
    echo "$name: $PY cannot import the server ($reason): build it into .venv with bash scripts/serve," \
      "or give QUILLO_PYTHON the Python of an environment it is installed in" >&2
  fi
  exit 1
}
