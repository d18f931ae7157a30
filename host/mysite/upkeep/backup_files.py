"""What a backup file is, the private copy of it that a restore reads, and files written
whole.

scripts/backup writes three kinds: an SQLite database, PostgreSQL's custom dump (pg_dump
-Fc) and MariaDB's dump (mariadb-dump), told apart by their first bytes. What each must hold
is read by its engine's module (mysite.upkeep.engines).

A backup may come from a folder that others can write: a restore copies the file once, into
a file of its own that nobody else can open, and reads, checks and restores that copy only,
so that the file checked is the file restored. The file given is opened read-only without
waiting (a FIFO named like a backup does not hang it) and must be a regular file; what it is
(its first bytes, and with SQLite the size its header gives) and its size are read in place
before anything is copied: a file mostly of holes (parts never written: a header alone before
gigabytes of nothing) is refused, though a backup may have one (SQLite never writes the page
of its lock bytes, at 1 GiB), and a copy that would leave its disk with less than ROOM_LEFT
free is not begun.

What stopped backups and restores left (partial files, new databases, copies, a link of the
live database made aside) is removed by the next backup, restore or start of the folder. What
a running one still uses is held (an flock on the file, kept by the process that uses it
until it ends or removes the file: a backup's or a save's partial file while it is written, a
restore's copy of a backup for the life of the restore) and is never removed: nor what SQLite
made beside it (its journal).
"""
import contextlib
import datetime
import errno
import fcntl
import os
import re
import sqlite3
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
# What SQLite makes beside a database file it writes (its journal, its log and their index).
SQLITE_ENDS = ("-journal", "-wal", "-shm")
# The new SQLite database a restore makes beside the live one.
INCOMING = ".restoring"
# A restore's own copy of a backup, in the data folder.
SOURCE_COPY = ".restore-source-"
# What a restore's copy of a backup leaves free on its disk at least: the restore then writes
# a database or a dump beside it, and the server its logs.
ROOM_LEFT = 64 * 2**20
# The room below which a disk is full where a failure of a file on it does not say why.
FULL_ROOM = 2**20

# Descriptors of this process's copies of backups, each holding its copy locked until the
# process ends.
_held = []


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
        return kind_of_head(fh.read(64))


def kind_of_head(head):
    """The vendor whose backup a file is, by its first bytes ``head``; None when it is none of
    them."""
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


def refuse_implausible(source, kind, head, size):
    """Refuses (NotOurs) a file whose first bytes ``head`` say it is an SQLite database of
    another size than its ``size``: cut short, or made larger (a file of holes behind a
    header)."""
    if kind != "sqlite" or len(head) < 100:
        return
    page = int.from_bytes(head[16:18], "big")
    page = 65536 if page == 1 else page
    pages = int.from_bytes(head[28:32], "big")
    if page < 512 or page & (page - 1):
        raise not_ours(source, "its header gives no page size a database has")
    # The header's count of pages holds where its two counters agree (SQLite 3.7.0 and later).
    if pages and head[24:28] == head[92:96] and page * pages != size:
        raise not_ours(source, "it holds %d bytes, where its header gives %d: it was cut short, or is no database "
                               "file" % (size, page * pages))


def refuse_holes(source, fd, size):
    """Refuses (NotOurs) the file open at ``fd`` where holes (parts never written) make more
    than half of its ``size``, naming the first: a backup is written whole, but for the page
    of an SQLite database that holds byte 1 GiB (its lock bytes), which SQLite never writes."""
    first, holes, at = None, 0, 0
    try:
        # Holes are added up until they are more than half, or what is left cannot make them so.
        while holes * 2 <= size < (holes + size - at) * 2:
            hole = os.lseek(fd, at, os.SEEK_HOLE)
            if hole >= size:
                break
            try:
                at = min(os.lseek(fd, hole, os.SEEK_DATA), size)
            except OSError as exc:
                if exc.errno != errno.ENXIO:
                    raise
                at = size   # a hole to the end
            first = hole if first is None else first
            holes += at - hole
    except OSError:
        return   # a file system that cannot tell
    finally:
        os.lseek(fd, 0, os.SEEK_SET)
    if holes * 2 > size:
        raise not_ours(source, "it is a sparse file, whose %d bytes hold parts that were never written, from byte %d "
                               "on: a backup is written whole" % (size, first))


def disk_full(exc, folders=()):
    """What of ``exc`` (it, or what it was raised from or while) says that a disk is full, as
    a line's part: no space or quota left for a file, or SQLite's "database or disk is full";
    or, for a failure of SQLite or of a file that does not say why (SQLite's "disk I/O error"
    as it makes the files beside a database), its text where the disk of one of ``folders``
    has less than FULL_ROOM left. None otherwise."""
    chain, at = [], exc
    while at is not None:
        if isinstance(at, OSError) and at.errno in (errno.ENOSPC, errno.EDQUOT):
            return at.strerror or str(at)
        if isinstance(at, sqlite3.Error) and getattr(at, "sqlite_errorcode", None) == sqlite3.SQLITE_FULL:
            return " ".join(str(at).split())
        chain.append(at)
        at = at.__cause__ or at.__context__
    if any(isinstance(at, (OSError, sqlite3.Error)) for at in chain) and any(
            (room := room_left(folder)) is not None and room < FULL_ROOM for folder in folders):
        return " ".join(str(exc).split())
    return None


def room_left(folder):
    """The bytes this user may still write on the disk of ``folder``; None where it cannot be
    told."""
    try:
        info = os.statvfs(folder)
    except OSError:
        return None
    return info.f_bavail * info.f_frsize


def fullest(folders):
    """Of ``folders``, the one whose disk has the least room left (the one a disk that is full
    is), for a line."""
    known = [(room, at, folder) for at, folder in enumerate(folders) if (room := room_left(folder)) is not None]
    return str(min(known)[2] if known else folders[0])


def _check_room(source, folder, size):
    room = room_left(folder)
    if room is not None and room - size < ROOM_LEFT:
        raise Failed("the disk of %s is nearly full: a copy of %s (%d MiB) would leave less than %d MiB free there; "
                     "nothing was changed: free at least %d MiB there, then restore" % (
                         folder, source, -(-size // 2**20), ROOM_LEFT // 2**20,
                         -(-(size + ROOM_LEFT - room) // 2**20)))


def private_copy(source, folder, prefix, check=None):
    """A copy of the file ``source`` in ``folder``, under a new name starting with
    ``prefix`` that only this user can open; returns its path. ``check(head, size)``, given
    the file's first 100 bytes and its size, refuses it before anything is copied. Failed, in
    one line, when ``source`` is not a regular file or cannot be read, is mostly holes, the copy
    would leave the disk of ``folder`` nearly full, or cannot be written (an OSError of a full
    disk is raised as it is). The copy holds the bytes the file had as it was opened, no more;
    this process holds it (locked) until it ends."""
    try:
        fd = os.open(source, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError:
        raise Failed("%s is not a file: give the path of a backup scripts/backup wrote" % source) from None
    except OSError as exc:
        raise Failed("%s cannot be read (%s): give a backup this user can read" % (
            source, exc.strerror or exc)) from None
    with os.fdopen(fd, "rb") as given:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise Failed("%s is not a file: give the path of a backup scripts/backup wrote" % source)
        os.set_blocking(fd, True)
        try:
            head = os.pread(fd, 100, 0)
        except OSError as exc:
            raise Failed("%s cannot be read (%s): give a backup this user can read" % (
                source, exc.strerror or exc)) from None
        if check is not None:
            check(head, info.st_size)
        refuse_holes(source, fd, info.st_size)
        _check_room(source, folder, info.st_size)
        while True:
            copy_fd, copy = tempfile.mkstemp(prefix=prefix, dir=folder)
            # Held for as long as this process runs: another's removal of leftovers keeps it
            # once it is locked, and one that removed it before is made again.
            fcntl.flock(copy_fd, fcntl.LOCK_EX)
            try:
                if os.path.samestat(os.fstat(copy_fd), os.lstat(copy)):
                    break
            except FileNotFoundError:
                pass
            os.close(copy_fd)
        _held.append(os.dup(copy_fd))
        try:
            with os.fdopen(copy_fd, "wb") as out:
                left = info.st_size
                while left > 0:
                    chunk = given.read(min(2**20, left))
                    if not chunk:
                        break
                    out.write(chunk)
                    left -= len(chunk)
                out.flush()
                os.fsync(out.fileno())
        except OSError as exc:
            Path(copy).unlink(missing_ok=True)
            if disk_full(exc):
                raise
            raise Failed("%s could not be copied into %s (%s)" % (source, folder, exc.strerror or exc)) from None
        except BaseException:
            Path(copy).unlink(missing_ok=True)
            raise
    return Path(copy)


def stamp():
    """The date and time in the names of backups and saved copies."""
    return datetime.datetime.now().strftime("%Y%m%d-%H%M%S")


def _remove_own(path):
    """Removes ``path`` where it is a regular file of this user (never a link, a FIFO or
    another user's file)."""
    try:
        info = os.lstat(path)
        if stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid():
            os.unlink(path)
    except FileNotFoundError:
        pass


def _remove_unheld(path):
    """Removes the file ``path``, with what SQLite made beside it, where it is a regular file of
    this user that no running backup, save or restore holds (each holds its own locked while
    it uses it). Anything else under such a name (a FIFO, a link, another user's file) is left
    alone and never opened in a way that waits."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_NOCTTY)
    except OSError:
        return
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid():
            return
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if os.path.samestat(os.lstat(path), info):
            for end in SQLITE_ENDS:
                _remove_own(str(path) + end)
            os.unlink(path)
    except (BlockingIOError, FileNotFoundError):
        pass
    finally:
        os.close(fd)


def _remove_unheld_in(folder, pattern, keep=None):
    """Removes each unheld file of ``folder`` named as ``pattern`` says (but ``keep``), with what
    SQLite made beside it; and what SQLite made beside such a file that is gone."""
    for path in Path(folder).glob(pattern):
        if not path.name.endswith(SQLITE_ENDS) and str(path) != str(keep):
            _remove_unheld(path)
    for end in SQLITE_ENDS:
        for path in Path(folder).glob(pattern + end):
            if not os.path.lexists(str(path)[:-len(end)]):
                _remove_own(path)


def remove_stale_partials(folder):
    """Removes the partial files of backups that were stopped in ``folder``, with what SQLite
    left beside them (a journal)."""
    _remove_unheld_in(folder, ".*" + PARTIAL)


def remove_leftovers(database, var_dir, keep=None):
    """What stopped restores left, removed by the next restore, backup or start of the data
    folder ``var_dir`` (each holds the lock that keeps a restore out): new databases beside
    the SQLite ``database`` and a link of the database itself made aside; the restores'
    copies of backups (with what SQLite made beside them) and partial dumps in the data
    folder, each where no running restore, backup or start holds it. ``keep`` is a restore's
    own copy."""
    if database is not None:
        database = Path(database)
        for path in database.parent.glob(database.name + INCOMING + "*"):
            path.unlink(missing_ok=True)
        try:
            live = database.stat()
        except FileNotFoundError:
            live = None
        for path in database.parent.glob(database.name + ".replaced-*"):
            try:
                if live is not None and os.path.samestat(path.stat(), live):
                    path.unlink()   # a link of the live database, not a replaced one
            except FileNotFoundError:
                pass
    # A saved copy still being written (a start's, while this backup runs) is held, and kept;
    # so is a running restore's copy of its backup.
    for pattern in (".replaced-*" + PARTIAL, "replaced-*" + PARTIAL, SOURCE_COPY + "*"):
        _remove_unheld_in(var_dir, pattern, keep)


def write_whole(folder, stem, suffix, write, progress=None):
    """A new file FOLDER/STEM-SUFFIX (-2, -3... when the name is taken), written by
    ``write(path)`` into a file made for it alone, private and locked while it is written,
    and given its name once whole (``progress`` then says the file is written). Returns its
    path."""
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
