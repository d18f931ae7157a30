"""The write-ahead log of the embedded SQLite database (``db.sqlite3-wal``): kept small
while the server runs, and empty once it has stopped.

SQLite in WAL mode appends committed rows to the log and copies them into the database file
now and then (a checkpoint, after every thousand pages written). The log starts again from
its beginning only when a checkpoint has copied all of it while no reader still reads it,
which a busy server with a reader at every moment may never allow: the log then grows by
every row written. And its file keeps the largest size it reached.

- While serving, each worker checks the log twice a second (``LogKeeper``); once it has
  passed SQLITE_WAL_KEEP_BYTES, the worker checkpoints it whole, waiting for the readers of
  the moment to finish, so that the next write starts it again; each connection cuts the
  file back to that size when the log starts again (journal_size_limit, settings.py).
- Worker processes stopped by a signal end without closing their connections, which would
  leave the rows of the last moments in the log alone: a copy of the database file, or a
  log deleted by hand, would lose them. Once every worker has ended, the server
  (mysite.httpserver) checkpoints the log into the database file and empties it.
"""
import logging
import os
import sqlite3
import threading

logger = logging.getLogger(__name__)

CHECK_SECONDS = 0.5
RESTART_TRIES, RESTART_PAUSE = 100, 0.02


def _sqlite_database():
    """(path, busy timeout) of the default database when it is SQLite, else None."""
    from django.conf import settings

    database = settings.DATABASES["default"]
    if database["ENGINE"] != "django.db.backends.sqlite3":
        return None
    return database["NAME"], database.get("OPTIONS", {}).get("timeout", 20)


def _checkpoint(connection, mode):
    """Whether a checkpoint in ``mode`` copied the whole log (SQLite answers busy when a
    reader or writer kept it from doing so within the busy timeout)."""
    busy, _, _ = connection.execute("PRAGMA wal_checkpoint(%s)" % mode).fetchone()
    return not busy


class LogKeeper(threading.Thread):
    """Checkpoints the log of ``path`` whole whenever it has grown past ``keep`` bytes."""

    def __init__(self, path, timeout, keep):
        super().__init__(name="sqlite-log-keeper", daemon=True)
        self.path, self.timeout, self.keep = path, timeout, keep
        self.stopping = threading.Event()

    def run(self):
        log = self.path + "-wal"
        connection = None
        failing = False   # a failure is logged once, not at every check while it lasts
        while not self.stopping.wait(CHECK_SECONDS):
            try:
                if os.path.getsize(log) <= self.keep:
                    continue
            except OSError:
                continue  # no log yet
            try:
                if connection is None:
                    connection = sqlite3.connect(self.path, timeout=self.timeout)
                # Writers run short checkpoints of their own after their commits; while one
                # runs, this one is refused at once and tried again a moment later.
                for _ in range(RESTART_TRIES):
                    if _checkpoint(connection, "RESTART") or self.stopping.wait(RESTART_PAUSE):
                        break
                failing = False
            except sqlite3.Error as exc:
                if not failing:
                    logger.warning("checkpoint of %s failed: %s", log, exc)
                failing = True
        if connection is not None:
            connection.close()


def keep_log_small():
    """In a serving worker: starts the LogKeeper of the SQLite database (nothing on another
    database). Returns the thread, or None."""
    from django.conf import settings

    database = _sqlite_database()
    if database is None:
        return None
    keeper = LogKeeper(*database, keep=settings.SQLITE_WAL_KEEP_BYTES)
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
            whole = _checkpoint(connection, "TRUNCATE")
        finally:
            connection.close()
    except sqlite3.Error as exc:
        whole, reason = False, exc
    if not whole:
        logger.warning("the write-ahead log of %s could not be copied into it (%s): keep %s-wal with it",
                       path, reason, path)
    return whole
