"""The write-ahead log of the embedded SQLite database (``db.sqlite3-wal``): kept small
while the server runs, and empty once it has stopped.

SQLite in WAL mode appends committed rows to the log and copies them into the database file
now and then (a checkpoint, after every thousand pages written). The log starts again from
its beginning only when a checkpoint has copied all of it while no reader still reads it,
which a busy server with a reader at every moment may never allow: the log then grows by
every row written. And its file keeps the largest size it reached.

- While the workers serve, the server's main process (mysite.serving.worker; with one
  worker, the process that serves) checks the log ten times a second (``LogKeeper``). Once the
  file has passed SQLITE_WAL_KEEP_BYTES, the keeper copies into the database what the
  readers of the moment allow (a passive checkpoint, which holds no writer back); when that
  was the whole log, it empties the file (a truncating checkpoint) if no reader still reads
  the log. It tries again and again until the file is emptied: a reader of the moment
  refuses a try for a moment, and so does a checkpoint of another connection (SQLite waits
  for none).
- Under a steady stream of short reads (terminals polling) there is a reader at almost
  every moment, so a truncation that never waits would seldom find its moment and the log
  would grow by every row written. So a truncation may wait for the readers of the moment,
  at most WAIT_MS and at most once every WAIT_EVERY: it holds every writer back while it
  waits, which is why the wait is short and seldom, and it waits only when the readers are
  moving on (the passive copy got further than at the previous try). A reader of an old
  snapshot that stays (another program holding a read transaction open for minutes: an
  sqlite3 shell, a report, a long dump) keeps the copy where it was: the keeper then waits
  for nobody, and writes go on while the log grows.
- The keeper runs in the process that serves nothing when there are several workers, so
  that the requests' threads do not slow its tries; writers checkpoint on their own only
  past four times its size (wal_autocheckpoint, settings.py), so that theirs seldom refuse
  its. Workers whose main process was killed alone go on serving: each worker has a keeper
  of its own that keeps the log once its main process is gone.
- The emptied file is the whole rule for when to stop: at 0 bytes it is below its size, so
  no check touches it again until writes have grown it past that size once more; an idle
  database is checkpointed once. Each connection also cuts the file back to
  SQLITE_WAL_KEEP_BYTES whenever SQLite starts the log again on its own
  (journal_size_limit, settings.py).
- A log the keeper has not brought back for WARN_SECONDS (a minute) is reported once,
  with its likely cause (another program holding a read transaction open on the
  database), and with one line more once it is brought back; an error of SQLite itself is
  reported once at once.
- Worker processes stopped by a signal end without closing their connections, which would
  leave the rows of the last moments in the log alone: a copy of the database file, or a
  log deleted by hand, would lose them. Once every worker has ended, the server
  (mysite.serving.worker) checkpoints the log into the database file and empties it.
"""
import logging
import os
import sqlite3
import threading
import time

# The name its log lines have carried since it was a module of the project itself.
logger = logging.getLogger("mysite.sqlite_log")

CHECK_SECONDS = 0.1
# While the log is past its size the keeper tries again and again: a reader of the moment
# refuses a try only for a moment (tried again TRY_PAUSE later), and so does another
# connection's checkpoint (tried again OTHER_PAUSE later).
TRY_PAUSE, OTHER_PAUSE = 0.02, 0.002
# How long a truncation may hold writers back while the readers of the moment finish, and
# how often it may.
WAIT_MS, WAIT_EVERY = 40, 0.1
WARN_SECONDS = 60


def _sqlite_database():
    """(path, busy timeout) of the default database when it is SQLite, else None. In the
    server's main process, which sets Django up for nothing else, with the host's settings."""
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    from django.conf import settings

    database = settings.DATABASES["default"]
    if database["ENGINE"] != "django.db.backends.sqlite3":
        return None
    return database["NAME"], database.get("OPTIONS", {}).get("timeout", 20)


def _checkpoint(connection, mode):
    """(busy, frames in the log, frames copied) of a checkpoint in ``mode``: busy when a
    reader or writer kept it from doing all it does within the connection's busy timeout
    (frames -1 when another checkpoint was running)."""
    return connection.execute("PRAGMA wal_checkpoint(%s)" % mode).fetchone()


# What a try came to.
EMPTIED, REFUSED, OTHER = "emptied", "refused", "another checkpoint"


def _empty_log(connection, copied_before, may_wait):
    """One try: (what it came to, the frames copied, whether it waited). The truncation
    waits for readers, at most WAIT_MS, only when ``may_wait`` and the copy got further than
    ``copied_before``, the frames copied at the previous try: the readers in the way are then
    new ones, each about to end, and not one that stays."""
    busy, frames, copied = _checkpoint(connection, "PASSIVE")
    if frames < 0:
        return OTHER, copied_before, False
    if copied == frames:
        outcome = _truncate(connection, 0)
        if outcome != REFUSED:
            return outcome, 0 if outcome == EMPTIED else copied_before, False
    if may_wait and copied > copied_before:
        outcome = _truncate(connection, WAIT_MS)
        return outcome, 0 if outcome == EMPTIED else copied, outcome != OTHER
    return REFUSED, copied, False


def _truncate(connection, wait_ms):
    """A truncating checkpoint that waits at most ``wait_ms`` for the writer and the readers
    in its way. Another connection's checkpoint of the moment refuses it at once, whatever
    the wait (SQLite waits for no checkpoint): the frame counts are then -1."""
    connection.execute("PRAGMA busy_timeout=%d" % wait_ms)
    try:
        busy, frames, _ = _checkpoint(connection, "TRUNCATE")
    finally:
        connection.execute("PRAGMA busy_timeout=0")
    if not busy:
        return EMPTIED
    return OTHER if frames < 0 else REFUSED


def _past(log, keep):
    try:
        return os.path.getsize(log) > keep
    except OSError:
        return False  # no log yet


class LogKeeper(threading.Thread):
    """Empties the log of ``path`` whenever it has grown past ``keep`` bytes, holding writers
    back for no more than a truncation's short wait."""

    def __init__(self, path, keep, acting=lambda: True):
        super().__init__(name="sqlite-log-keeper", daemon=True)
        self.path, self.keep = path, keep
        self.acting = acting   # whether it keeps the log at the moment
        self.stopping = threading.Event()

    def run(self):
        log = self.path + "-wal"
        connection = None
        since = None   # when the log was first found past its size and not brought back
        told = False   # that episode has been reported
        copied = 0     # frames the previous try copied (0 once the log was emptied)
        next_wait = 0  # when a truncation may wait again
        pause = CHECK_SECONDS
        while not self.stopping.wait(pause):
            error = None
            pause = CHECK_SECONDS
            if not self.acting():
                continue
            try:
                deadline = time.monotonic() + CHECK_SECONDS
                while _past(log, self.keep) and time.monotonic() < deadline:
                    if connection is None:
                        # No busy timeout: a refused try ends at once.
                        connection = sqlite3.connect(self.path, timeout=0, isolation_level=None)
                    outcome, copied, waited = _empty_log(connection, copied, time.monotonic() >= next_wait)
                    if waited:
                        next_wait = time.monotonic() + WAIT_EVERY
                    if outcome == EMPTIED or self.stopping.wait(OTHER_PAUSE if outcome == OTHER else TRY_PAUSE):
                        break
            except sqlite3.Error as exc:
                error = exc
                if connection is not None and not _locked(exc):
                    connection.close()  # opened again at the next check
                    connection = None
            if error is None and not _past(log, self.keep):
                if told:
                    logger.info("server %d: the write-ahead log %s is cut back again", os.getpid(), log)
                since, told = None, False
                continue
            if since is None:
                since = time.monotonic()
            if error is None:
                pause = 0   # still past its size: the tries go on
            if told:
                continue
            if error is not None and not _locked(error):
                logger.warning("checkpoint of %s failed: %s", log, error)
                told = True
            elif time.monotonic() - since >= WARN_SECONDS:
                logger.warning("server %d: the write-ahead log %s has stayed past %g MiB for %d s: another "
                               "program probably holds a read transaction open on the database (an sqlite3 "
                               "shell, a report, a dump); writes go on, and the log is cut back once it ends",
                               os.getpid(), log, self.keep / 2**20, time.monotonic() - since)
                told = True
        if connection is not None:
            connection.close()

    def stop(self):
        self.stopping.set()
        self.join()


def _locked(error):
    """Whether an error is SQLite refusing at once what another connection holds."""
    return isinstance(error, sqlite3.OperationalError) and "locked" in str(error)


# The keeper this process runs, if any.
_keeper = None


def keep_log_small():
    """In the server's main process: starts the LogKeeper of the SQLite database (nothing on
    another database). Returns the thread, or None."""
    global _keeper
    from django.conf import settings
    from django.utils.log import configure_logging

    database = _sqlite_database()
    if database is None:
        return None
    # This process sets Django up for nothing else: its lines go out as the workers' do.
    configure_logging(settings.LOGGING_CONFIG, settings.LOGGING)
    _keeper = LogKeeper(database[0], keep=settings.SQLITE_WAL_KEEP_BYTES)
    _keeper.start()
    return _keeper


def keep_log_once_orphaned():
    """In a serving worker: starts a LogKeeper that keeps the log only once the worker's main
    process is gone. Nothing where this process keeps the log already (one worker: uvicorn
    serves in the main process) or on another database. Returns the thread, or None."""
    global _keeper
    from django.conf import settings

    database = _sqlite_database()
    if database is None or _keeper is not None:
        return None
    parent = os.getppid()
    _keeper = LogKeeper(database[0], keep=settings.SQLITE_WAL_KEEP_BYTES, acting=lambda: os.getppid() != parent)
    _keeper.start()
    return _keeper


def fold_log_into_database():
    """Once no worker runs: copies what the log holds into the database file and empties
    the log. Does nothing with another database. Returns whether the log was folded whole."""
    database = _sqlite_database()
    if database is None or not os.path.exists(database[0]):
        return True
    path, timeout = database
    reason = "the database is in use by another process"
    try:
        connection = sqlite3.connect(path, timeout=timeout)
        try:
            busy, _, _ = _checkpoint(connection, "TRUNCATE")
            whole = not busy
        finally:
            connection.close()
    except sqlite3.Error as exc:
        whole, reason = False, exc
    if not whole:
        logger.warning("the write-ahead log of %s could not be copied into it (%s): keep %s-wal with it",
                       path, reason, path)
    return whole
