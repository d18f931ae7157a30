# Sourced by the operator's scripts (start, backup, restore): PY, the Python the server is
# installed in (.venv's, or QUILLO_PYTHON), checked to run as this user and to import the
# project; otherwise one line naming what to do, and the script stops.
#   server_python NAME     NAME is the script's name, the line's first word
server_python() {
  local name=$1 failure reason
  PY=${QUILLO_PYTHON:-$here/.venv/bin/python}
  if failure=$("$PY" -c 'import django, uvicorn, mysite' 2>&1 >/dev/null); then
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
