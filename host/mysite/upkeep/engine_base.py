"""What each engine's class offers (mysite.upkeep.sqlite_engine, postgres_engine,
mariadb_engine; mysite.upkeep.engines gives the one of a connection), the same methods on
every engine, which a restore, a backup and a start call without asking which engine it is
(then the few that some engines have, called only where those engines need them); and what
the two database servers' classes share: the copy of their tables, written by the server's
own dump tool and read back as a restore reads it before it takes its name, and their
serving locks' connection of its own (ServerLock).

    NAME, SUFFIX                    the engine as DB_ENGINE names it; the ending of its backups' names
    file                            the database file the data folder's locks go with (SQLite), or None
    described()                     the database, as a start's line names it
    read_backup(path, shown)        (State, [what it holds besides the server's tables]) of a backup
                                    file, read whole as a restore reads it; Failed where a restore
                                    would not take it
    backup(folder, notes, progress) a backup written into ``folder``; its path
    refuse_restore()                Failed, in one line naming the fix, where the database holds
                                    what a restore does not replace or cannot take
    other_sessions()                the other sessions connected to the database, for a line
    identity()                      the database's identity (None where it has none)
    to_save(var_dir), save(saved, progress)
                                    the copy of what the database holds, named, then written into
                                    the data folder before anything changes (None: saved at the
                                    rename that replaces the database)
    build(copy, source, state, identity, progress, dropping)
                                    the backup ``copy`` of ``state`` put in place of what the
                                    database holds (mysite.upkeep.marks.put_in_place in it),
                                    ``dropping()`` called just before the first thing of it is
                                    dropped for good; the line on what was kept where the
                                    engine keeps it itself
    serving_lock(role)              the lock that says who serves the database, not taken yet
                                    (mysite.upkeep.database_lock), for a holder of kind ``role``
    marks                           where the engine keeps a restore's and a start's mark
                                    (mysite.upkeep.marks)
    PUTS_BACK                       whether a failed build leaves the database changed, so that the
                                    saved copy goes back (else nothing of it changed)

    others(tables)                  what the database holds besides the server's ``tables``
                                    (PostgreSQL, MariaDB)
    put_back(held, kept, identity)  a saved copy put back in place of what the database holds
                                    (MariaDB, where PUTS_BACK)
    drop_tables(tables)             those of ``tables`` the database holds dropped (MariaDB: what a
                                    start cut within a migration made of a database that had none)
"""
import contextlib
import os
import re
import select
import socket
from pathlib import Path

from mysite.upkeep import catalog, data_folder
from mysite.upkeep.backup_files import stamp, write_whole
from mysite.upkeep.database_tools import Failed
from mysite.upkeep.marks import OTHERS, Saved, read_identity
from mysite.upkeep.schema_state import holds_server_tables, live_state, served_state


def lock_label(role):
    """What a database server shows of a holder of its serving lock: its kind, process and
    machine."""
    return ("quillo %s %d@%s" % (role, os.getpid(), socket.gethostname()))[:63]


LABEL = re.compile(r"quillo (\w+) (\d+)@(.+)")


def lock_holder(label, session, where):
    """(kind, how a line names it) of the holder of a database server's lock whose session
    shows ``label``: a process of this machine with its command, another machine's process
    with that machine's name, else the session and where it comes from."""
    found = LABEL.fullmatch(label or "")
    if found is None:
        return "", "session %s from %s" % (session, where or "a local socket")
    kind, pid, host = found.groups()
    here = data_folder.process(int(pid)) if host == socket.gethostname() else None
    return kind, "process %s" % (here[0] if here else "%s on %s" % (pid, host))


class Engine:
    PUTS_BACK = False
    file = None

    def __init__(self, connection):
        self.connection = connection

    def refuse_restore(self):
        pass

    def other_sessions(self):
        return []

    def to_save(self, var_dir):
        return None


class DatabaseServer(Engine):
    """PostgreSQL's and MariaDB's, which give ``KIND`` (the engine, for a line), ``TOOL`` (what
    writes their dumps), ``SESSIONS`` (the query of the other sessions connected to the
    database: id, who, from where), ``write_backup(path, state, purpose)`` and
    ``write_others(path, tables)``."""

    def described(self):
        given = self.connection.settings_dict
        return 'the %s database "%s" on %s:%s' % (self.KIND, given["NAME"], given["HOST"], given["PORT"])

    def identity(self):
        return read_identity(self.connection)

    def other_sessions(self):
        with self.connection.cursor() as cursor:
            cursor.execute(self.SESSIONS)
            return cursor.fetchall()

    def write_dump(self, folder, stem, state, purpose, progress=None):
        """A dump of the server's tables of ``state``, written whole into ``folder`` and read
        back as a restore reads it before it takes its name; returns its path."""

        def write(path):
            self.write_backup(path, state, purpose)
            try:
                self.read_backup(path, path)
            except Failed as exc:
                raise Failed("the dump %s wrote would not be taken by a restore: %s" % (self.TOOL, exc)) from None

        return write_whole(folder, stem, self.SUFFIX, write, progress=progress)

    def backup(self, folder, notes, progress):
        state = served_state(self.connection)
        self.refuse_backup(state)
        self.notes(state, notes)
        stem = "%s-%s-%s" % (self.NAME, self.connection.settings_dict["NAME"], stamp())
        return self.write_dump(folder, stem, state, "backup", progress)

    def notes(self, state, notes):
        """Lines on what the database holds besides the server's tables of ``state``."""
        left = self.others(state.tables)
        if left:
            notes.append("left out of the backup (not the server's own): %s" % catalog.named(left))

    def to_save(self, var_dir):
        """The names in the data folder ``var_dir`` of the copy of the server's tables (where
        the database holds them) and of the file of what else it holds (where it holds
        anything else), neither taken yet."""
        state = live_state(self.connection) if holds_server_tables(self.connection) else None
        others = self.others(state.tables if state else ())
        base = stem = "replaced-%s-%s" % (self.connection.settings_dict["NAME"], stamp())
        count = 2
        while any(Path(var_dir, stem + end + self.SUFFIX).exists() for end in ("", OTHERS)):
            stem, count = "%s-%d" % (base, count), count + 1
        return Saved(str(Path(var_dir, stem + self.SUFFIX)) if state else "",
                     str(Path(var_dir, stem + OTHERS + self.SUFFIX)) if others else "", catalog.named(others), state)

    def save(self, saved, progress):
        """What ``to_save`` named, written, each file whole before it takes its name; a stop
        then says that the database was not changed."""
        if saved.kept:
            self.connection.close()
            kept = Path(saved.kept)
            saved.kept = str(self.write_dump(kept.parent, kept.name[:-len(self.SUFFIX)], saved.state, "restore"))
            progress.said = "the database was not changed; %s" % saved.line(replaced=False)
        if saved.others:
            self.connection.close()
            others, tables = Path(saved.others), set(saved.state.tables) if saved.state else set()
            saved.others = str(write_whole(others.parent, others.name[:-len(self.SUFFIX)], self.SUFFIX,
                                           lambda path: self.write_others(path, tables)))
            progress.said = "the database was not changed; %s" % saved.line(replaced=False)


class ServerLock:
    """What the serving locks of PostgreSQL and MariaDB share (mysite.upkeep.database_lock): a
    connection of their own, whose socket is polled to find out that the database ended its
    session. Each gives take(alone), held_alone() and holders()."""

    def __init__(self, connection, role):
        self.connection, self.role = connection, role
        self.database = connection.settings_dict["NAME"]
        self.session = None
        self.client = self.poller = None

    def connect(self, **extra):
        self.close()
        params = dict(self.connection.get_connection_params(), **extra)
        params.setdefault("connect_timeout", 10)
        self.client = self.connection.Database.connect(**params)

    def query(self, sql, params=()):
        cursor = self.client.cursor()
        try:
            cursor.execute(sql, params)
            return cursor.fetchall()
        finally:
            cursor.close()

    def watch(self, fd):
        self.poller = select.poll()
        self.poller.register(fd, select.POLLIN | select.POLLPRI)

    def lost(self):
        # A session the database ended makes its socket readable (its last words, or the end
        # of the stream): nothing else comes unasked on an idle session. Read once: another
        # thread may close the lock meanwhile (Held.take_again).
        poller = self.poller
        return poller is None or bool(poller.poll(0))

    def close(self):
        self.poller = None
        client, self.client = self.client, None
        if client is not None:
            with contextlib.suppress(Exception):
                client.close()
