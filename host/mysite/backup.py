"""Backups of the configured database, and restoring one (scripts/backup, scripts/restore).

    python -m mysite.backup backup FOLDER
    python -m mysite.backup restore FILE

A backup is one file, private to its owner (0600), in FOLDER: SQLite's own backup of the
database (a whole copy, also while the server writes), PostgreSQL's custom dump (pg_dump
-Fc) or MariaDB's dump (mariadb-dump --single-transaction). Its path is printed last.

A restore puts such a file in place of the configured database, with no server of the data
folder running: servers hold the data folder's lock (scripts/run-server) while they run, and
the restore takes it for itself or refuses. What it replaces is kept: SQLite's database is
moved aside with its -wal and -shm (left beside the copy, they would be read into it); the
other databases are dumped into the data folder first. PostgreSQL's restore is one
transaction: it ends with the whole copy or changes nothing. Then the cache's entries are
dropped (mysite.cache_origin), so that terminals are read from the restored database, not
served from what the cache remembers of the replaced one (newer stamps, other keys).

Each failure is one line on standard error and exit status 1. Passwords reach the database
tools in their environment or an option file of the owner's, never on a command line.
"""
import datetime
import fcntl
import os
import pwd
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

# The data folder's lock: shared by running servers, taken alone by a restore.
LOCK_NAME = "server.lock"
SQLITE_MAGIC = b"SQLite format 3\0"
PG_MAGIC = b"PGDMP"
# The first lines of mariadb-dump's output (newer versions start with a sandbox comment).
MARIADB_HEADS = (b"-- MariaDB dump", b"-- MySQL dump", b"/*M!999999")
# By Django's vendor name: the file name's suffix and the engine's name, in backups and lines.
SUFFIX = {"sqlite": ".sqlite3", "postgresql": ".dump", "mysql": ".sql"}
ENGINE = {"sqlite": "sqlite", "postgresql": "postgres", "mysql": "mariadb"}
KIND = {"sqlite": "an SQLite database", "postgresql": "a PostgreSQL dump", "mysql": "a MariaDB dump"}


class Failed(Exception):
    """One line for the operator."""


def _settings():
    from django.db import connection

    return connection.vendor, connection.settings_dict


def _stamp():
    return datetime.datetime.now().strftime("%Y%m%d-%H%M%S")


def _new_file(folder, stem, suffix):
    """A path for a new file in ``folder`` that no file has yet."""
    name = re.sub(r"[^A-Za-z0-9._-]+", "_", stem)
    path = folder / (name + suffix)
    count = 2
    while path.exists():
        path = folder / ("%s-%d%s" % (name, count, suffix))
        count += 1
    return path


def _tool(name, package):
    path = shutil.which(name)
    if path is None:
        raise Failed("%s is not installed: apt-get install %s" % (name, package))
    return path


def _run(command, env=None, **kwargs):
    """Runs a database tool; its last line of error output becomes the failure."""
    with tempfile.TemporaryFile() as errors:
        done = subprocess.run(command, env=dict(os.environ, **(env or {})), stderr=errors, **kwargs)
        if done.returncode != 0:
            raise Failed("%s failed: %s" % (os.path.basename(command[0]), _last_line(errors, done.returncode)))


def _pg_access(given):
    args = ["-h", given["HOST"] or "127.0.0.1", "-p", str(given["PORT"] or 5432), "-U", given["USER"],
            "--no-password"]
    return args, {"PGPASSWORD": given["PASSWORD"] or "", "PGCONNECT_TIMEOUT": "10"}


class _MariaDBAccess:
    """The connection arguments of the MariaDB tools; the password in an option file only
    its owner reads, for as long as the block runs."""

    def __init__(self, given):
        self.given = given

    def __enter__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="quillo-backup-")
        options = Path(self.folder.name) / "client.cnf"
        password = (self.given["PASSWORD"] or "").replace("\\", "\\\\").replace('"', '\\"')
        options.write_text('[client]\npassword="%s"\n' % password)
        options.chmod(0o600)
        return ["--defaults-extra-file=%s" % options, "-h", self.given["HOST"] or "127.0.0.1",
                "-P", str(self.given["PORT"] or 3306), "-u", self.given["USER"]]

    def __exit__(self, *exc):
        self.folder.cleanup()


def _dump(vendor, given, path):
    """Writes a backup of the database to ``path`` (made 0600, whole or not at all)."""
    partial = path.with_name(path.name + ".partial")
    try:
        if vendor == "sqlite":
            source = sqlite3.connect(given["NAME"], timeout=20)
            try:
                target = sqlite3.connect(partial)
                try:
                    source.backup(target)
                finally:
                    target.close()
            finally:
                source.close()
        elif vendor == "postgresql":
            args, env = _pg_access(given)
            _run([_tool("pg_dump", "postgresql-client"), *args, "-Fc", "-f", str(partial), given["NAME"]], env)
        else:
            with _MariaDBAccess(given) as access:
                _run([_tool("mariadb-dump", "mariadb-client"), *access, "--single-transaction",
                      "--result-file=%s" % partial, given["NAME"]])
        partial.chmod(0o600)
        partial.rename(path)
    except sqlite3.Error as exc:
        raise Failed("the database %s could not be copied: %s" % (given["NAME"], exc)) from None
    finally:
        partial.unlink(missing_ok=True)
    return path


def backup(folder):
    """Writes one backup of the configured database into ``folder``; returns its path."""
    vendor, given = _settings()
    if vendor == "sqlite" and not os.path.isfile(given["NAME"]):
        raise Failed("there is no database at %s: give the data folder in QUILLO_VAR_DIR" % given["NAME"])
    folder = Path(folder)
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    stem = "%s-%s-%s" % (ENGINE[vendor], Path(given["NAME"]).stem if vendor == "sqlite" else given["NAME"],
                         _stamp())
    return _dump(vendor, given, _new_file(folder, stem, SUFFIX[vendor]))


def _kind_of(path):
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


def lock_data_folder(var_dir):
    """The data folder's lock, taken alone; Failed while a server of the folder runs."""
    handle = open(Path(var_dir) / LOCK_NAME, "a")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        handle.close()
        raise Failed("the server of %s is running: stop it first (Ctrl-C, or systemctl stop), then restore"
                     % var_dir) from None
    return handle


def _restore_sqlite(given, source):
    """The copy in place of the database file; the replaced file, with its -wal and -shm,
    moved aside. Returns the aside name, or None when there was no database."""
    try:
        copy = sqlite3.connect("file:%s?mode=ro" % source, uri=True)
        try:
            checked = copy.execute("PRAGMA quick_check").fetchone()[0]
            migrated = copy.execute("SELECT 1 FROM sqlite_master WHERE name = 'django_migrations'").fetchone()
        finally:
            copy.close()
    except sqlite3.Error as exc:
        raise Failed("%s cannot be read as a database: %s" % (source, exc)) from None
    if checked != "ok" or not migrated:
        raise Failed("%s is not a whole database of this server (%s)" % (
            source, checked if checked != "ok" else "it has no django_migrations table"))
    target = Path(given["NAME"])
    incoming = _new_file(target.parent, target.name + ".restoring", "")
    try:
        _dump("sqlite", {"NAME": str(source)}, incoming)
        aside = None
        if target.exists():
            aside = _new_file(target.parent, "%s.replaced-%s" % (target.name, _stamp()), "")
            for suffix in ("", "-wal", "-shm"):
                part = Path(str(target) + suffix)
                if part.exists():
                    part.rename(str(aside) + suffix)
        incoming.rename(target)
    finally:
        incoming.unlink(missing_ok=True)
    return aside


def _holds_migrations(vendor, source):
    """Whether the dump ``source`` holds the table of applied migrations, as every database
    of this server does."""
    if vendor == "postgresql":
        with tempfile.TemporaryFile() as listing:
            _run([_tool("pg_restore", "postgresql-client"), "-l", str(source)], stdout=listing)
            listing.seek(0)
            return any(line.split()[3:6] == [b"TABLE", b"public", b"django_migrations"] for line in listing)
    with open(source, "rb") as dump:
        return any(line.startswith(b"CREATE TABLE `django_migrations`") for line in dump)


def _restore_postgresql(given, source):
    """The dump in place of every table of the database's schema, in one transaction: a
    failure anywhere (a broken dump included) changes nothing."""
    args, env = _pg_access(given)
    env = dict(os.environ, **env)
    with tempfile.TemporaryFile() as restore_errors, tempfile.TemporaryFile() as psql_errors:
        psql = subprocess.Popen([_tool("psql", "postgresql-client"), *args, "-X", "-q", "--single-transaction",
                                 "-v", "ON_ERROR_STOP=1", "-d", given["NAME"], "-f", "-"],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=psql_errors, env=env)
        restore = subprocess.Popen([_tool("pg_restore", "postgresql-client"), "--no-owner", "--no-privileges",
                                    "-f", "-", str(source)], stdout=subprocess.PIPE, stderr=restore_errors,
                                   env=env)
        try:
            # The tables of the schema go first, so that the database ends as the dump holds
            # it (tables of a newer migration included); the dump then makes its own.
            psql.stdin.write(b"DO $$ DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables "
                             b"WHERE schemaname = current_schema() LOOP "
                             b"EXECUTE format('DROP TABLE IF EXISTS %I CASCADE', t.tablename); END LOOP; END $$;\n")
            shutil.copyfileobj(restore.stdout, psql.stdin, 2**20)
        except BrokenPipeError:
            pass  # psql stopped at an error, which it names
        restore.stdout.close()
        if restore.wait() != 0:
            # psql ends without the rest of the script: its transaction is never committed.
            psql.kill()
            psql.wait()
            raise Failed("pg_restore failed: %s" % _last_line(restore_errors, restore.returncode))
        try:
            psql.stdin.close()
        except BrokenPipeError:
            pass
        if psql.wait() != 0:
            raise Failed("psql failed: %s" % _last_line(psql_errors, psql.returncode))


def _last_line(errors, status):
    errors.seek(0)
    said = [line for line in errors.read().decode(errors="replace").splitlines() if line.strip()]
    return said[-1] if said else "exit status %d" % status


def _restore_mariadb(given, source):
    """Every table of the database dropped, then the dump read in."""
    with _MariaDBAccess(given) as access:
        client = _tool("mariadb", "mariadb-client")
        with tempfile.TemporaryFile() as listed:
            _run([client, *access, "-N", "-B", "-e", "SHOW TABLES", given["NAME"]], stdout=listed)
            listed.seek(0)
            tables = [name for name in listed.read().decode().splitlines() if name]
        if tables:
            quoted = ", ".join("`%s`" % name.replace("`", "``") for name in tables)
            _run([client, *access, "-e", "SET FOREIGN_KEY_CHECKS=0; DROP TABLE %s;" % quoted, given["NAME"]])
        with open(source, "rb") as dump:
            _run([client, *access, given["NAME"]], stdin=dump, stdout=subprocess.DEVNULL)


def restore(source, var_dir):
    """Restores the backup ``source`` into the configured database; returns a line on what
    was kept of the replaced one."""
    from django.db import connection

    from mysite.cache_origin import check

    source = Path(source)
    if not source.is_file():
        raise Failed("%s is not a file: give the path of a backup scripts/backup wrote" % source)
    vendor, given = _settings()
    kind = _kind_of(source)
    if kind is None:
        raise Failed("%s is not a backup of this server (an SQLite database, a PostgreSQL custom dump or a "
                     "MariaDB dump)" % source)
    if kind != vendor:
        raise Failed("%s is %s, but the configured database is DB_ENGINE=%s: restore it into a database of "
                     "its own kind (DB_ENGINE=%s)" % (source, KIND[kind], ENGINE[vendor], ENGINE[kind]))
    if vendor != "sqlite" and not _holds_migrations(vendor, source):
        raise Failed("%s is not a dump of this server's database (it has no django_migrations table)" % source)
    Path(var_dir).mkdir(mode=0o700, parents=True, exist_ok=True)
    lock = lock_data_folder(var_dir)
    try:
        from django.core.cache import cache

        from mysite.cache_origin import ORIGIN_KEY

        try:
            cache.get(ORIGIN_KEY)
        except Exception as exc:  # noqa: BLE001 - any failure of the backend: nothing changed yet
            raise Failed("the cache does not answer (%s): start it first, so that its entries of the replaced "
                         "database can be dropped; nothing was changed" % exc) from None
        if vendor == "sqlite":
            aside = _restore_sqlite(given, source)
            kept = ("the replaced database was moved to %s" % aside) if aside else "there was no database before"
        else:
            aside = _dump(vendor, given, _new_file(Path(var_dir), "replaced-%s-%s" % (given["NAME"], _stamp()),
                                                   SUFFIX[vendor]))
            kept = "the replaced database was saved in %s" % aside
            try:
                (_restore_postgresql if vendor == "postgresql" else _restore_mariadb)(given, source)
            except Failed as exc:
                raise Failed("%s; %s (scripts/restore takes it back)" % (exc, kept)) from None
        connection.close()
        check(forget=True)
    finally:
        lock.close()
    return kept


def owned_by_me(var_dir, action):
    """Refuses to run as another user than the data folder's owner: SQLite makes files beside
    a database it opens, the cache its own, and the server could not open them."""
    try:
        owner = os.stat(var_dir).st_uid
    except FileNotFoundError:
        return
    if owner != os.geteuid():
        try:
            name = pwd.getpwuid(owner).pw_name
        except KeyError:
            name = str(owner)
        raise Failed("the data folder %s belongs to user %s: run scripts/%s as that user (runuser -u %s -- ...)"
                     % (var_dir, name, action, name))


def main(argv):
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    if not os.environ.get("DJANGO_SECRET_KEY") and not os.environ.get("DJANGO_SECRET_KEY_FILE"):
        # Nothing here signs anything; the settings only want a key.
        os.environ["DJANGO_SECRET_KEY"] = "backup-only"
    action, target = argv[0], argv[1]
    try:
        owned_by_me(os.environ["QUILLO_VAR_DIR"], action)
        import django

        django.setup()
        if action == "backup":
            print(backup(target))
        else:
            var_dir = os.environ["QUILLO_VAR_DIR"]
            kept = restore(target, var_dir)
            print("restore: %s restored; %s; the cache was emptied: start the server" % (target, kept))
    except Failed as exc:
        print("%s: %s" % (action, exc), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
