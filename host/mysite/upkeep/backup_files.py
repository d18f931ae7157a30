"""What a backup file is, the private copy of it that a restore reads, and files written
whole.

scripts/backup writes three kinds: an SQLite database, PostgreSQL's custom dump (pg_dump
-Fc) and MariaDB's dump (mariadb-dump), told apart by their first bytes. What each must hold
is read by its engine's module (mysite.upkeep.engines).

A backup may come from a folder that others can write: a restore copies the file once, into
a file of its own that nobody else can open, and reads, checks and restores that copy only,
so that the file checked is the file restored. The file given is opened without waiting (a
FIFO named like a backup does not hang it) and must be a regular file.
"""
import contextlib
import datetime
import fcntl
import os
import re
import shutil
import stat
import tempfile
from pathlib import Path

from mysite.upkeep.database_tools import Failed

SQLITE_MAGIC = b"SQLite format 3\0"
PG_MAGIC = b"PGDMP"
# The first lines of mariadb-dump's output (newer versions start with a sandbox comment).
MARIADB_HEADS = (b"-- MariaDB dump", b"-- MySQL dump", b"/*M!999999")
KIND = {"sqlite": "an SQLite database", "postgresql": "a PostgreSQL dump", "mysql": "a MariaDB dump"}
PARTIAL = ".partial"


class NotOurs(Failed):
    """A file that is not a whole backup of this server's database."""


def not_ours(source, what):
    return NotOurs("%s is not a whole backup of this server's database (%s)" % (source, what))


@contextlib.contextmanager
def read_as_backup(shown):
    """Within the block, what refuses the file ``shown`` (a Failed saying "it ...") says that
    it is not a whole backup of this server's database."""
    try:
        yield
    except NotOurs:
        raise
    except Failed as exc:
        raise not_ours(shown, str(exc)) from None


def kind_of(path):
    """The vendor whose backup ``path`` is, by its first bytes; None when it is none of them."""
    with open(path, "rb") as fh:
        head = fh.read(64)
    if head.startswith(SQLITE_MAGIC):
        return "sqlite"
    if head.startswith(PG_MAGIC):
        return "postgresql"
    if head.lstrip().startswith(MARIADB_HEADS):
        return "mysql"
    return None


def oserror_line(exc):
    """An OSError as the part of a line that names the path and what went wrong."""
    name = exc.filename if exc.filename is not None else ""
    return "%s: %s" % (name, exc.strerror or exc) if name else str(exc.strerror or exc)


def private_copy(source, folder, prefix):
    """A copy of the file ``source`` in ``folder``, under a new name starting with
    ``prefix`` that only this user can open; returns its path. Failed, in one line, when
    ``source`` is not a regular file or cannot be read, or the copy cannot be written."""
    try:
        fd = os.open(source, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError:
        raise Failed("%s is not a file: give the path of a backup scripts/backup wrote" % source) from None
    except OSError as exc:
        raise Failed("%s cannot be read (%s): give a backup this user can read" % (
            source, exc.strerror or exc)) from None
    with os.fdopen(fd, "rb") as given:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Failed("%s is not a file: give the path of a backup scripts/backup wrote" % source)
        os.set_blocking(fd, True)
        copy_fd, copy = tempfile.mkstemp(prefix=prefix, dir=folder)
        try:
            with os.fdopen(copy_fd, "wb") as out:
                shutil.copyfileobj(given, out, 2**20)
                out.flush()
                os.fsync(out.fileno())
        except OSError as exc:
            Path(copy).unlink(missing_ok=True)
            raise Failed("%s could not be copied into %s (%s)" % (source, folder, exc.strerror or exc)) from None
        except BaseException:
            Path(copy).unlink(missing_ok=True)
            raise
    return Path(copy)


def stamp():
    """The date and time in the names of backups and saved copies."""
    return datetime.datetime.now().strftime("%Y%m%d-%H%M%S")


def remove_stale_partials(folder):
    """Removes the partial files of backups that were stopped in ``folder``: regular files of
    this user that no running backup holds (each holds its own locked while it writes).
    Anything else under such a name (a FIFO, a link, another user's file) is left alone and
    never opened in a way that waits."""
    for path in Path(folder).glob(".*" + PARTIAL):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_NOCTTY)
        except OSError:
            continue
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid():
                continue
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.path.samestat(os.lstat(path), info):
                path.unlink()
        except (BlockingIOError, FileNotFoundError):
            pass
        finally:
            os.close(fd)


def write_whole(folder, stem, suffix, write, before_name=None, progress=None):
    """A new file FOLDER/STEM-SUFFIX (-2, -3... when the name is taken), written by
    ``write(path)`` into a file made for it alone, private and locked while it is written,
    and given its name once whole (``before_name()`` runs just before; ``progress`` then
    says the file is written). Returns its path."""
    folder = Path(folder)
    name = re.sub(r"[^A-Za-z0-9._-]+", "_", stem)
    try:
        fd, partial = tempfile.mkstemp(prefix="." + name + "-", suffix=PARTIAL, dir=folder)
    except OSError as exc:
        raise Failed("the folder %s cannot be written by this user (%s): give a folder it can write" % (
            folder, exc.strerror or exc)) from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        write(Path(partial))
        os.fsync(fd)
        if before_name is not None:
            before_name()
        count = 1
        while True:
            path = folder / ("%s%s%s" % (name, "-%d" % count if count > 1 else "", suffix))
            try:
                os.link(partial, path)
                break
            except FileExistsError:
                count += 1
        if progress is not None:
            progress.said = "the backup %s was written" % path
        return path
    finally:
        os.close(fd)
        os.unlink(partial)
