"""Who serves a database, as the database itself keeps it: a lock that every process serving
it holds shared, and that whatever replaces it takes alone.

Every process that serves a database holds its lock shared for as long as it runs: each
uvicorn worker and the server's main process (mysite.asgi, mysite.serving.worker), a Celery
worker and each process of its pool (mysite.celery_app), and, while they run, scripts/backup
and the start's checks and migrations (``hold``). Whatever replaces the database
(scripts/restore, a MariaDB start's put-back of the copy it saved, before that start holds it
shared) takes it alone first, from whatever folder or machine it runs, and otherwise refuses
in one line naming what holds it (``alone``). A start that only applies migrations holds it
shared: servers of the database go on serving meanwhile.
Each engine's class keeps it (serving_lock, mysite.upkeep.engine_base), with the same
methods (take, lost, held_alone, holders, close):

- PostgreSQL (postgres_engine.PostgreSQLLock): a session advisory lock (KEY) on a connection
  of its own, whose application_name says what holds it, its process and its machine.
- MariaDB (mariadb_engine.MariaDBLock): named locks (GET_LOCK) on a connection of its own.
  They are exclusive only, so each holder takes the first free one of SLOTS names fixed for
  the database, and whatever replaces it takes every one of them; what holds a name is said
  by the database (IS_USED_LOCK, the session's host in PROCESSLIST, and its process where
  performance_schema keeps the connection's attributes).
- SQLite (sqlite_engine.SQLiteLock): the file beside the database, its own resolved path
  followed by ".server.lock", whether it lies in the data folder or outside: the servers of
  every folder that names one database file hold one lock.

A database server may end the lock's session (a restart, a kill, an idle timeout): a serving
process finds that out at its next request without a round trip (the connection's socket
polled), and takes the lock again before it serves the request; while a restore holds it,
that process serves nothing of the database, and once it has it again after a restore it did
not see, the cache's entries of the replaced state are dropped first (``Held``).

The data folder's own lock (data_folder.LOCK_NAME) is taken with it, for what is the
folder's (its cache, its record): shared by ``hold``, alone by a restore's ``alone``.
"""
import contextlib
import logging
import os
import threading
import time
from pathlib import Path

from django.db import close_old_connections, connections

from mysite.upkeep import cache_origin, data_folder, engines
from mysite.upkeep.database_tools import Failed, one_line

logger = logging.getLogger(__name__)

# The lock of the data folder and of the database that this process holds, kept for as long as
# it runs (and those of the process it was forked from, which are that one's to close).
held = None
_kept = []

# The states of a held lock: held; taken again, the cache not checked yet; not held.
HELD, TAKEN, FREE = "held", "taken again", "free"
# Seconds between two tries of a process that could not take its lock again.
RETRY_SECONDS = 1.0


def lock_of(role):
    """The configured database's lock, not taken yet, for a holder of kind ``role``: its
    engine's class keeps it (serving_lock)."""
    return engines.of(connections["default"]).serving_lock(role)


# ------------------------------------------------------------------------------ lines
def _named(holders):
    return ", ".join(named for _, named in holders)


def in_progress(what, holders, then):
    """The line of a lock of ``what`` held alone by ``holders`` (a restore)."""
    return "a restore into %s is in progress%s: %s once it has ended" % (
        what, " (%s)" % _named(holders) if holders else "", then)


def in_use(database, holders, then):
    """The line of the lock of ``database`` that ``holders`` hold: servers of it, or
    backups."""
    if holders and all(kind == "backup" for kind, _ in holders):
        return "a backup of the database %s is running (%s): %s once it has ended" % (database, _named(holders), then)
    return "a server of the database %s is running%s: stop every server of it first (Ctrl-C, or systemctl stop), " \
        "then %s" % (database, " (held by %s)" % _named(holders) if holders else "", then)


# ----------------------------------------------------------------------------- holders
class Held:
    """The database's lock that this process holds shared for as long as it runs, as one
    state: HELD; FREE once the database ended its session and while it cannot be taken again
    (a restore holds it); TAKEN once it is taken again, until the cache's entries of the
    database have been checked (cache_origin.check drops them where a restore gave the
    database another mark meanwhile)."""

    def __init__(self, lock):
        self.lock, self.pid, self.state = lock, os.getpid(), HELD
        self.turn = threading.Lock()
        self.next_try = 0.0
        self.refusal_said = False

    def serves(self):
        """Whether the lock is held as it was: cheap, with no round trip (each request asks)."""
        return self.state == HELD and not self.lock.lost()

    def take_again(self):
        """Where serves() is false, on a request's thread: the lock taken again (at most once
        a RETRY_SECONDS while it cannot be), and the cache checked; whether it is held."""
        with self.turn:
            if self.state == HELD and self.lock.lost():
                logger.warning("the lock of the database %s was lost (the database ended its session): it is taken "
                               "again before the next request is served", self.lock.database)
                self.state = FREE
                self.lock.close()
            if self.state == FREE:
                if time.monotonic() < self.next_try:
                    return False
                try:
                    took = self.lock.take(False)
                    why = "" if took else in_progress("the database %s" % self.lock.database, self.lock.holders(),
                                                      "it is served again")
                except Exception as exc:  # noqa: BLE001 - a database that does not answer: tried again
                    took, why = False, str(one_line(exc, "the database refused it", "it failed"))
                if not took:
                    # A while after this try ended: one the database does not answer lasts as
                    # long as its connection's timeout.
                    self.next_try = time.monotonic() + RETRY_SECONDS
                    self.lock.close()
                    return self.refused("the lock of the database %s cannot be taken again (%s): terminals are "
                                        "answered \"ERROR\" until it is" % (self.lock.database, why))
                self.state = TAKEN
            if self.state == TAKEN:
                try:
                    # The thread's own connection may be one the database ended too.
                    close_old_connections()
                    cache_origin.check()
                except Exception as exc:  # noqa: BLE001 - a cache that does not answer: checked at the next request
                    return self.refused("the cache's entries of the database %s cannot be checked (%s): terminals "
                                        "are answered \"ERROR\" until they are" % (self.lock.database, exc))
                logger.info("the lock of the database %s is held again", self.lock.database)
                self.state, self.refusal_said = HELD, False
            return True

    def refused(self, line):
        """False, the refusal said in the log once until the lock is held again."""
        if not self.refusal_said:
            logger.warning(line)
        self.refusal_said = True
        return False


def hold(var_dir, role, then):
    """Holds the data folder's lock and the database's lock shared until this process ends
    (a process forked from this one takes its own), and returns the Held; Failed, naming
    what holds either alone and saying to ``then`` once it has ended, or where the database
    does not answer. A folder that does not exist holds no database a restore could replace:
    its lock is not held."""
    global held
    if held is not None and held.pid == os.getpid():
        return held
    if held is not None:
        _kept.append(held)   # the parent's: closing it would end the parent's session
    if Path(var_dir).is_dir():
        folder = data_folder.open_folder_lock(var_dir)
        if not data_folder.try_lock(folder, False):
            folder.close()
            raise Failed(in_progress(var_dir, [("", "process %s" % said)
                                               for said, _ in data_folder.holders(var_dir, holding=True)], then))
        _kept.append(folder)
    lock = lock_of(role)
    try:
        if not lock.take(False):
            raise Failed(in_progress("the database %s" % lock.database, lock.holders(), then))
    except Exception as exc:  # noqa: BLE001 - whatever failed, one line
        lock.close()
        raise one_line(exc, "the database refused its lock", "its lock could not be taken") from None
    held = Held(lock)
    return held


def refuse_while_replaced(then):
    """Failed, naming its holder, while the database's lock is held alone (a restore runs);
    nothing is held after, nor made. A database that does not answer is left to the check
    that connects to it."""
    lock = lock_of("start")
    try:
        if lock.held_alone():
            raise Failed(in_progress("the database %s" % lock.database, lock.holders(), then))
    except connections["default"].Database.Error:
        pass
    finally:
        lock.close()


def alone(var_dir, role, then):
    """The database's lock taken alone (returns what gives it back); Failed, in one line
    naming what holds it and saying to ``then``, while anything serves the database from
    whatever folder or machine, or backs it up. With ``var_dir`` (a restore): the data
    folder's lock alone too, and no other session may be connected to the database."""
    taken = contextlib.ExitStack()
    try:
        if var_dir is not None:
            folder = taken.enter_context(data_folder.open_folder_lock(var_dir))
            if not data_folder.try_lock(folder, True):
                found = data_folder.holders(var_dir)
                said = ", ".join(said for said, _ in found)
                if found and all(data_folder.is_backup(argv) for _, argv in found):
                    raise Failed("a backup of %s is running (process %s): %s once it has ended" % (var_dir, said, then))
                raise Failed("the server of %s is running%s: stop it first (Ctrl-C, or systemctl stop), then %s" % (
                    var_dir, " (held by process %s)" % said if said else "", then))
        lock = lock_of(role)
        taken.callback(lock.close)
        if not lock.take(True):
            raise Failed(in_use(lock.database, lock.holders(), then))
        found = [] if var_dir is None else [
            "%s from %s (session %s)" % (who or "a client", where or "a local socket", session)
            for session, who, where in engines.of(connections["default"]).other_sessions() if session != lock.session]
        if found:
            raise Failed("the database %s is in use by %d other session%s (%s): stop every server instance and worker "
                         "that uses it, and close other clients, then %s" % (
                             lock.database, len(found), "" if len(found) == 1 else "s", "; ".join(found), then))
    except BaseException:
        taken.close()
        raise
    return taken
