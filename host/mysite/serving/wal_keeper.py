"""The write-ahead log of the embedded SQLite database (``db.sqlite3-wal``): kept small
while the server runs, and empty once it has stopped.

SQLite in WAL mode appends committed rows to the log and copies them into the database file
now and then (a checkpoint, after every thousand pages written). The log starts again from
its beginning only when a checkpoint has copied all of it while no reader still reads it,
which a busy server with a reader at every moment may never allow: the log then grows by
every row written. And its file keeps the largest size it reached.

- While serving, each worker checks the log twice a second (``LogKeeper``, started when
  the worker starts serving: mysite.asgi.serving_application). Once the file has passed
  SQLITE_WAL_KEEP_BYTES, the keeper copies into the database what the readers of the
  moment allow (a passive checkpoint, which holds no writer back); when that was the whole
  log, it empties the file (a truncating checkpoint). Neither waits for anyone: a reader
  still reading the log, or a writer in the middle of a write, refuses the truncation at
  once, and the keeper tries again a few times 20 ms apart, then at its next check. A
  truncating checkpoint that waited for readers would hold every writer back meanwhile,
  and the reader of an old snapshot may be another program holding a read transaction
  open for minutes (an sqlite3 shell, a report, a long dump).
- The emptied file is the whole rule for when to stop: at 0 bytes it is below its size, so
  no check touches it again until writes have grown it past that size once more; an idle
  database is checkpointed once. Each connection also cuts the file back to
  SQLITE_WAL_KEEP_BYTES whenever SQLite starts the log again on its own
  (journal_size_limit, settings.py).
- A log the keeper has not brought back for WARN_SECONDS (a minute) is reported once,
  with its likely cause (another program holding a read transaction open on the
  database), and with one line more once it is brought back; an error of SQLite itself is
  reported once at once. Each worker runs a keeper of its own, so each reports.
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

CHECK_SECONDS = 0.5
# Tries of one check, and the pause between them: a writer's own checkpoint after its
# commit, or a reader of the moment, refuses a try only for a moment.
TRIES, TRY_PAUSE = 10, 0.02
WARN_SECONDS = 60


def _sqlite_database():
    """(path, busy timeout) of the default database when it is SQLite, else None."""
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


def _empty_log(connection):
    """One try on a connection that waits for nobody: whether the log was copied whole and
    its file emptied."""
    busy, frames, copied = _checkpoint(connection, "PASSIVE")
    if busy or copied < frames:
        return False  # another checkpoint runs, or a reader still needs frames not copied
    busy, _, _ = _checkpoint(connection, "TRUNCATE")
    return not busy


def _past(log, keep):
    try:
        return os.path.getsize(log) > keep
    except OSError:
        return False  # no log yet


class LogKeeper(threading.Thread):
    """Empties the log of ``path`` whenever it has grown past ``keep`` bytes, waiting for no
    reader or writer."""

    def __init__(self, path, keep):
        super().__init__(name="sqlite-log-keeper", daemon=True)
        self.path, self.keep = path, keep
        self.stopping = threading.Event()

    def run(self):
        log = self.path + "-wal"
        connection = None
        since = None   # when the log was first found past its size and not brought back
        told = False   # that episode has been reported
        while not self.stopping.wait(CHECK_SECONDS):
            error = None
            try:
                for _ in range(TRIES):
                    if not _past(log, self.keep):
                        break
                    if connection is None:
                        # No busy timeout: a refused try ends at once.
                        connection = sqlite3.connect(self.path, timeout=0, isolation_level=None)
                    if _empty_log(connection) or self.stopping.wait(TRY_PAUSE):
                        break
            except sqlite3.Error as exc:
                error = exc
                if connection is not None and not _locked(exc):
                    connection.close()  # opened again at the next check
                    connection = None
            if error is None and not _past(log, self.keep):
                if told:
                    logger.info("worker %d: the write-ahead log %s is cut back again", os.getpid(), log)
                since, told = None, False
                continue
            if since is None:
                since = time.monotonic()
            if told:
                continue
            if error is not None and not _locked(error):
                logger.warning("checkpoint of %s failed: %s", log, error)
                told = True
            elif time.monotonic() - since >= WARN_SECONDS:
                logger.warning("worker %d: the write-ahead log %s has stayed past %g MiB for %d s: another "
                               "program probably holds a read transaction open on the database (an sqlite3 "
                               "shell, a report, a dump); writes go on, and the log is cut back once it ends",
                               os.getpid(), log, self.keep / 2**20, time.monotonic() - since)
                told = True
        if connection is not None:
            connection.close()


def _locked(error):
    """Whether an error is SQLite refusing at once what another connection holds."""
    return isinstance(error, sqlite3.OperationalError) and "locked" in str(error)


def keep_log_small():
    """In a serving worker: starts the LogKeeper of the SQLite database (nothing on another
    database). Returns the thread, or None."""
    from django.conf import settings

    database = _sqlite_database()
    if database is None:
        return None
    keeper = LogKeeper(database[0], keep=settings.SQLITE_WAL_KEEP_BYTES)
    keeper.start()
    return keeper


def fold_log_into_database():
    """Once no worker runs: copies what the log holds into the database file and empties
    the log. Does nothing with another database. Returns whether the log was folded whole."""
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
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
