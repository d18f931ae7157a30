"""A start's turn to prepare its data folder and take its port: one start of a folder at a
time.

    python -m mysite.upkeep.start_turn FD

scripts/start gives FD, its descriptor of the folder's start lock (data_folder.START_LOCK_NAME),
which the script keeps open and hands on to the server it becomes; the lock is taken on that
descriptor, so it outlasts this process, and the server ends the turn once it listens. While
another start of the folder has its turn (it migrates the database, collects the static files,
or its server has yet to listen), one line names that start's process and this one waits, at
most WAIT seconds. With the turn, the address is checked again: the port another start's
server now listens on stops this one with the start checks' own line. Each failure is one
line on standard error and the exit status 1, a stop one line too (mysite.upkeep.stops).
"""
import fcntl
import os
import sys
import time

from mysite.upkeep import data_folder, stops
from mysite.upkeep.start_checks import Failed, check_address

# Seconds a start waits for another start of its folder to serve (a first migration of a
# database on a busy machine takes well under one of these minutes).
WAIT = 300


def _take(fd):
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def _other_start(var_dir):
    found = data_folder.holders(var_dir, data_folder.START_LOCK_NAME, holding=True)
    return " (process %s)" % ", ".join(said for said, _ in found) if found else ""


def wait_turn(fd, var_dir, wait=WAIT):
    """Takes the start lock on ``fd`` alone; while another start holds it, says so in one line
    and waits, at most ``wait`` seconds (Failed then)."""
    if _take(fd):
        return
    print("start: another start of %s is preparing it%s: this one waits until that one serves, at most %d "
          "minutes" % (var_dir, _other_start(var_dir), wait // 60), file=sys.stderr, flush=True)
    deadline = time.monotonic() + wait
    while not _take(fd):
        if time.monotonic() > deadline:
            raise Failed("another start of %s%s has not served within %d minutes: stop it, or start this one "
                         "once it serves" % (var_dir, _other_start(var_dir), wait // 60))
        time.sleep(0.2)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv

    def turn():
        wait_turn(int(argv[0]), os.environ["QUILLO_VAR_DIR"])
        check_address(os.environ)

    return stops.run("start", turn, lambda: "the server was not started", during="waiting for its turn")


if __name__ == "__main__":
    sys.exit(main())
