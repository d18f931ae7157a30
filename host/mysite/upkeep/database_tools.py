"""The database servers' own tools, as scripts/backup and scripts/restore run them: how they
reach the configured database, how their failures read, and who else uses the database.

Passwords reach the tools in their environment (PostgreSQL) or in an option file that lives
only in memory and is handed to the tool as an open descriptor (MariaDB): never on a command
line, never in a file left behind.
"""
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile


class Failed(Exception):
    """One line for the operator."""


def one_line(exc, refused, failed):
    """Any failure as a Failed of one line: a database's or its driver's refusal as
    ``refused`` with the database's own words, anything else as ``failed`` with its kind."""
    if isinstance(exc, Failed):
        return exc
    from django.db import Error

    text = " ".join(str(exc).split()) or type(exc).__name__
    text = text[:300] + ("..." if len(text) > 300 else "")
    if isinstance(exc, Error) or type(exc).__module__.split(".")[0] in ("psycopg", "pymysql", "MySQLdb", "sqlite3"):
        return Failed("%s: %s" % (refused, text))
    return Failed("%s (%s: %s)" % (failed, type(exc).__name__, text))


class Progress:
    """What a backup or restore has done so far, as the line that says it (a stop prints it)."""

    # The signals that stop the operator's scripts with a line.
    STOPS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

    def __init__(self, said):
        self.said = said

    @contextlib.contextmanager
    def one_step(self):
        """A change and the line that says it (``said``, set in the block) as one step: a stop
        that comes meanwhile waits until the block has ended, so that the line it prints
        names what the block did."""
        held = signal.pthread_sigmask(signal.SIG_BLOCK, self.STOPS)
        try:
            yield
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)


def tool(name, package):
    path = shutil.which(name)
    if path is None:
        raise Failed("%s is not installed: apt-get install %s" % (name, package))
    return path


def last_line(errors, status):
    """The last line a tool wrote to ``errors`` (a file), else how it ended."""
    errors.seek(0)
    said = [line for line in errors.read().decode(errors="replace").splitlines() if line.strip()]
    if said:
        return said[-1].strip()
    return "killed by signal %d" % -status if status < 0 else "exit status %d" % status


# What the database servers' tools say when the password is wrong or missing.
_REFUSED_PASSWORD = ("password authentication failed", "no password supplied", "Access denied for user")


def run(command, env=None, pass_fds=(), **kwargs):
    """Runs a database tool; its last line of error output becomes the failure (with the
    setting to give, where the database refused the password)."""
    with tempfile.TemporaryFile() as errors:
        done = subprocess.run(command, env=dict(os.environ, **(env or {})), stderr=errors, pass_fds=pass_fds,
                              **kwargs)
        if done.returncode != 0:
            said = last_line(errors, done.returncode)
            if any(text in said for text in _REFUSED_PASSWORD):
                said += ": give DB_PASSWORD the password the server is given"
            raise Failed("%s failed: %s" % (os.path.basename(command[0]), said))


def pg_access(given, purpose):
    """The connection arguments and environment of the PostgreSQL tools (``purpose`` names
    their sessions: "backup", "restore")."""
    args = ["-h", given["HOST"] or "127.0.0.1", "-p", str(given["PORT"] or 5432), "-U", given["USER"],
            "--no-password"]
    return args, {"PGPASSWORD": given["PASSWORD"] or "", "PGCONNECT_TIMEOUT": "10",
                  "PGAPPNAME": "quillo %s" % purpose}


class MariaDBAccess:
    """The connection arguments of the MariaDB tools (``args``), for as long as the block
    runs: the password in an option file that lives in memory only, which the tool reads
    through a descriptor of ``fds`` (give them as pass_fds), so that nothing is left behind
    whatever stops the process."""

    def __init__(self, given):
        self.given = given

    def __enter__(self):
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


def other_sessions(connection):
    """Descriptions of the other sessions connected to the configured PostgreSQL or MariaDB
    database (servers, workers, an operator's client), for a line; empty when there are none.
    On MariaDB, every session of the server's user counts too, whatever database it uses, or
    none (a client connected without one may use the database at any moment); a user
    without the PROCESS privilege sees its own sessions only."""
    with connection.cursor() as cursor:
        if connection.vendor == "postgresql":
            cursor.execute("SELECT pid, coalesce(nullif(application_name, ''), usename), client_addr "
                           "FROM pg_stat_activity WHERE datname = current_database() "
                           "AND pid <> pg_backend_pid() AND backend_type = 'client backend' ORDER BY pid")
        else:
            cursor.execute("SELECT ID, USER, HOST FROM information_schema.PROCESSLIST "
                           "WHERE (DB = DATABASE() OR USER = SUBSTRING_INDEX(CURRENT_USER(), '@', 1)) "
                           "AND ID <> CONNECTION_ID() ORDER BY ID")
        rows = cursor.fetchall()
    return ["%s from %s (session %s)" % (who or "a client", where or "a local socket", pid)
            for pid, who, where in rows]
