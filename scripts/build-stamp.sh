# Sourced by scripts/install, which writes the stamp, and scripts/serve, which reads it, both
# from the repository folder: the stamp names the sources the package in .venv was built
# from, so that scripts/serve builds again only when they changed since the last install,
# whichever script ran it.
#   source_hash          what the sources hash to now: the tracked (and new, not ignored) files
#                        of the module sources, the host and the build files; empty outside a
#                        git checkout, so that a build always runs there
#   build_is_current     whether .venv holds a build of the sources as they are now
#   BUILD_STAMP          the stamp's file: removed before an install, written once it succeeded
#   build_turn NAME      the turn of this script among the builds of the checkout (below)
#   build_turn_end       ends it before the script goes on to something else than building
BUILD_STAMP=.venv/.serve-build-stamp

# Builds of one checkout take turns: two at once (a second scripts/serve started during the
# first one's build) would install into one .venv together and tear each other's files. The
# turn is the lock BUILD_LOCK, taken alone by scripts/serve around its check of the stamp
# and its install, and by scripts/install around its steps. The scripts a script runs while
# it has its turn (scripts/serve's install, and what the install runs) have it too: the
# descriptor is handed on in QUILLO_BUILD_LOCK_FD. A script that finds another build's turn
# says so in one line naming that build's process, and waits for it to end; a second
# scripts/serve then finds the build the first one made current.
BUILD_LOCK=build/install.lock

build_turn() {
  local name=$1 lock
  if [ -n "${QUILLO_BUILD_LOCK_FD:-}" ] && [ "/proc/self/fd/$QUILLO_BUILD_LOCK_FD" -ef "$BUILD_LOCK" ] &&
    flock --exclusive --nonblock "$QUILLO_BUILD_LOCK_FD"; then
    return 0   # the turn of the script that runs this one
  fi
  if ! { mkdir -p "$(dirname "$BUILD_LOCK")" && exec {lock}>>"$BUILD_LOCK"; } 2>/dev/null; then
    return 0   # a checkout this user cannot write to, where it builds nothing either
  fi
  if ! flock --exclusive --nonblock "$lock"; then
    echo "$name: another build of this checkout is running$(_build_turn_holder): this one waits for it to end"
    flock --exclusive "$lock"
  fi
  export QUILLO_BUILD_LOCK_FD=$lock
}

build_turn_end() {
  if [ -n "${QUILLO_BUILD_LOCK_FD:-}" ]; then
    eval "exec $QUILLO_BUILD_LOCK_FD>&-"
    unset QUILLO_BUILD_LOCK_FD
  fi
}

# " (process PID (COMMAND))" of the build that has the turn, named as mysite.upkeep.data_folder
# names the holders of a data folder's locks: the processes that hold BUILD_LOCK whose parent
# does not (the script that took the turn, not what it runs); empty where that cannot be told.
_build_turn_holder() {
  local py=${PYTHON:-python3.11}
  command -v "$py" >/dev/null || py=python3
  PYTHONPATH=host "$py" - "$BUILD_LOCK" 2>/dev/null <<'PY' || true
import os
import sys

from mysite.upkeep.data_folder import holders

found = {int(said.split(" ", 1)[0]): said
         for said, _ in holders(*os.path.split(os.path.abspath(sys.argv[1])), holding=True)}


def parent(pid):
    try:
        with open("/proc/%d/stat" % pid) as fh:
            return int(fh.read().rpartition(")")[2].split()[1])
    except (OSError, ValueError, IndexError):
        return None


took = [said for pid, said in sorted(found.items()) if parent(pid) not in found]
if took:
    print(" (process %s)" % ", ".join(took), end="")
PY
}

source_hash() {
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
  git ls-files -z --cached --others --exclude-standard -- \
      src native host CMakeLists.txt pyproject.toml scripts/install |
    sort -zu | { xargs -0 sha256sum 2>/dev/null || true; } | sha256sum
}

build_is_current() {
  local sources
  sources=$(source_hash)
  [ -n "$sources" ] && [ -x .venv/bin/python ] && [ "$(cat "$BUILD_STAMP" 2>/dev/null)" = "$sources" ]
}
