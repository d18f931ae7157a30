"""The database servers' own tools, as scripts/backup and scripts/restore run them: how they
reach the configured database, how their failures read, and who else uses the database.

Passwords reach the tools in their environment (PostgreSQL) or in an option file that lives
only in memory and is handed to the tool as an open descriptor (MariaDB): never on a command
line, never in a file left behind.
"""
import os
import re
import shutil
import subprocess
import tempfile

from django.db import Error, connection

from mysite.upkeep.stops import Failed


def one_line(exc, refused, failed):
    """Any failure as a Failed of one line: a database's or its driver's refusal as
    ``refused`` with the database's own words, anything else as ``failed`` with its kind."""
    if isinstance(exc, Failed):
        return exc
    text = " ".join(str(exc).split()) or type(exc).__name__
    text = text[:300] + ("..." if len(text) > 300 else "")
    if isinstance(exc, Error) or type(exc).__module__.split(".")[0] in ("psycopg", "pymysql", "MySQLdb", "sqlite3"):
        return Failed("%s: %s" % (refused, text))
    return Failed("%s (%s: %s)" % (failed, type(exc).__name__, text))


def tool(name, package):
    path = shutil.which(name)
    if path is None:
        raise Failed("%s is not installed: apt-get install %s" % (name, package))
    return path


# A line of a tool's error output that repeats the statement that failed (pg_dump's "Query
# was: COPY ...", "Command was: ..."): the cause and the hint are in the lines before it.
_STATEMENT = re.compile(r"^(?:\S+: )?(?:detail: )?(?:Query|Command) was: ")


def what_it_said(errors, status, name):
    """What a tool named ``name`` wrote to ``errors`` (a file) as one line: its error, the
    database's ERROR, DETAIL and HINT, without its own name before each line nor the
    statement they are about; else how it ended."""
    errors.seek(0)
    said = []
    for line in errors.read().decode(errors="replace").splitlines():
        line = " ".join(line.split())
        if not line or _STATEMENT.match(line):
            continue
        if line.startswith(name + ": "):
            line = line[len(name) + 2:]
        if line.startswith("error: "):
            line = line[len("error: "):]
        said.append(line)
    if not said:
        return "killed by signal %d" % -status if status < 0 else "exit status %d" % status
    text = " ".join(said)
    return text[:600] + ("..." if len(text) > 600 else "")


# What the database servers' tools say when the password is wrong or missing.
REFUSED_PASSWORD = ("password authentication failed", "no password supplied", "Access denied for user")


def run(command, env=None, pass_fds=(), **kwargs):
    """Runs a database tool; what it wrote of its error, in one line, becomes the failure (with
    the setting to give, where the database refused the password)."""
    with tempfile.TemporaryFile() as errors:
        done = subprocess.run(command, env=dict(os.environ, **(env or {})), stderr=errors, pass_fds=pass_fds,
                              **kwargs)
        if done.returncode != 0:
            said = what_it_said(errors, done.returncode, os.path.basename(command[0]))
            if any(text in said for text in REFUSED_PASSWORD):
                said += ": give DB_PASSWORD the password the server is given"
            raise Failed("%s failed: %s" % (os.path.basename(command[0]), said))


# The settings every PostgreSQL session of the server, its workers and its scripts (Django's
# connections, pg_dump) starts with, whatever the settings of its role or database say
# (ALTER ROLE/DATABASE ... SET, which anyone with the role may make): a client's own options
# come after those. Each changes what a query reads, where it finds it, or whether it writes:
PG_PINNED = [
    # Where a name without a schema is found: the server's schema alone (pg_catalog is always
    # searched first), never a schema named like the role (the default "$user") that another
    # role with CREATE on the database may make, nor a path set for the role.
    ("search_path", "public"),
    # The role the session acts as: a role's "role" setting makes its sessions another role.
    ("role", "none"),
    # How dates, times and intervals are written: the driver reads the ISO and postgres styles
    # only ("can't parse timestamptz with DateStyle ..."), and dates are read year first.
    ("DateStyle", "ISO, MDY"),
    ("IntervalStyle", "postgres"),
    # Numbers to their last digit, bytes in one form, a backslash in a literal taken as written.
    ("extra_float_digits", "3"),
    ("bytea_output", "hex"),
    ("standard_conforming_strings", "on"),
    # "x = NULL" is never true, as the queries of the server are written.
    ("transform_null_equals", "off"),
    # Writes are taken, in the transactions Django expects; a failed statement (a row already
    # stored) ends that statement, never the session.
    ("default_transaction_read_only", "off"),
    ("default_transaction_isolation", "read committed"),
    ("exit_on_error", "off"),
    # A table's policies filter what its owner reads where the owner forced them (a restore
    # refuses them), rather than failing every query of it; pg_dump sets this off itself, and
    # then fails as it should: a backup is all the rows or none.
    ("row_security", "on"),
]
# Not pinned here: the time zone, which Django sets on each connection to the server's (TZ),
# and pg_dump's text of times carries their offset; the text's encoding, which Django gives
# as UTF8 and the tools are given in PGCLIENTENCODING; the time and memory limits, which are
# the operator's to set (a restore lifts the time limits for itself).


# What of libpq's own settings in the environment (PG...) the server's sessions and the tools it
# runs take: how the connection is secured (TLS, Kerberos), and nothing of what they read or
# write (PGDATESTYLE, PGTZ, PGOPTIONS, PGCLIENTENCODING ...), where they connect (PGHOSTADDR,
# PGSERVICE ...) or as whom: those the server gives them (settings.DATABASES, pg_access).
PG_ENVIRONMENT_KEPT = ("PGSSL", "PGGSS", "PGKRBSRVNAME", "PGREQUIRE", "PGCHANNELBINDING")


def drop_pg_environment(environ):
    """Removes from ``environ`` libpq's settings but those that secure the connection
    (PG_ENVIRONMENT_KEPT): every process of the server reads its settings (mysite.settings)
    before it opens a session or runs a tool."""
    for name in [name for name in environ if name.startswith("PG") and not name.startswith(PG_ENVIRONMENT_KEPT)]:
        del environ[name]


def pg_options():
    """PG_PINNED as libpq's "options" (PGOPTIONS) give them."""
    return " ".join("-c %s=%s" % (name, value.replace("\\", "\\\\").replace(" ", "\\ "))
                    for name, value in PG_PINNED)


def pg_access(given, purpose):
    """The connection arguments and environment of the PostgreSQL tools (``purpose`` names
    their sessions: "backup", "restore"), their sessions pinned as the server's."""
    args = ["-h", given["HOST"] or "127.0.0.1", "-p", str(given["PORT"] or 5432), "-U", given["USER"],
            "--no-password"]
    return args, {"PGPASSWORD": given["PASSWORD"] or "", "PGCONNECT_TIMEOUT": "10",
                  "PGAPPNAME": "quillo %s" % purpose, "PGOPTIONS": pg_options(), "PGCLIENTENCODING": "UTF8"}


# What every MariaDB session of the server sets once connected, whatever the server's global
# settings or its init_connect (run for each session of a user without SUPER) gave it. The
# driver already sets the character set (utf8mb4) and sql_mode (settings.DATABASES: strict,
# and never NO_BACKSLASH_ESCAPES or ANSI_QUOTES, which would change how its quoted values and
# names read), Django the isolation level and autocommit. Each changes what a query returns
# or whether it writes:
MARIADB_PINNED = [
    # The text sent and read back, should init_connect have set another (SET NAMES).
    ("NAMES", "utf8mb4"),
    # A SELECT returns every row: a limit would make a part of a table read as the whole.
    ("sql_select_limit", "18446744073709551615"),
    # Writes are taken and checked: keys, foreign keys, an UPDATE by any condition.
    ("tx_read_only", "0"),
    ("foreign_key_checks", "1"),
    ("unique_checks", "1"),
    ("sql_safe_updates", "0"),
    # Tables the migrations make take transactions and foreign keys.
    ("default_storage_engine", "InnoDB"),
]
# Not pinned: the time zone, which changes only TIMESTAMP columns and NOW(): the server's
# times are DATETIME columns, given by the server's own clock (a restore reads mariadb-dump's
# rows in UTC, as its dump says); the time limits, which are the operator's to set.


def mariadb_pinned():
    """The statement that sets MARIADB_PINNED."""
    return "SET " + ", ".join("NAMES %s" % value if name == "NAMES" else "SESSION %s = %s" % (name, value)
                              for name, value in MARIADB_PINNED)


class MariaDBAccess:
    """The connection arguments of the MariaDB tools (``args``), for as long as the block
    runs: the password in an option file that lives in memory only, which the tool reads
    through a descriptor of ``fds`` (give them as pass_fds), so that nothing is left behind
    whatever stops the process."""

    def __init__(self, given):
        self.given = given

    def __enter__(self):
        refuse_cut_selects(self.given)
        fd = os.memfd_create("client.cnf")
        password = (self.given["PASSWORD"] or "").replace("\\", "\\\\").replace('"', '\\"')
        os.write(fd, ('[client]\npassword="%s"\n' % password).encode())
        os.fchmod(fd, 0o600)
        self.fds = (fd,)
        self.args = ["--defaults-extra-file=/dev/fd/%d" % fd, "-h", self.given["HOST"] or "127.0.0.1",
                     "-P", str(self.given["PORT"] or 3306), "-u", self.given["USER"]]
        return self

    def __exit__(self, *exc):
        os.close(self.fds[0])


def refuse_cut_selects(given):
    """Failed, in one line naming the fix, where a session of the MariaDB database ``given``
    (the configured one) as a tool opens it returns a part of a table for the whole: a
    sql_select_limit of the server's global settings or its init_connect, which the server's
    own sessions set back (MARIADB_PINNED) but mariadb-dump, which takes no statement to run
    first, does not."""
    params = connection.get_connection_params()
    params.pop("init_command", None)
    session = connection.Database.connect(**params)
    try:
        cursor = session.cursor()
        cursor.execute("SELECT @@SESSION.sql_select_limit, @@GLOBAL.sql_select_limit")
        limit, everywhere = cursor.fetchone()
    finally:
        session.close()
    if int(limit) >= 2**64 - 1:
        return
    where, fix = (("the server's global settings", "SET GLOBAL sql_select_limit = DEFAULT") if int(everywhere) == limit
                  else ("the server's init_connect", "SET GLOBAL init_connect = '' or a statement without it"))
    raise Failed("a session of user %s on the MariaDB server of the database %s returns at most %s rows of a SELECT "
                 "(sql_select_limit, from %s), and mariadb-dump would copy that part of each table as the whole: set "
                 "it back first (mariadb, as the database root: %s)"
                 % (given["USER"], given["NAME"], limit, where, fix))
