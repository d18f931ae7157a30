"""The server's sessions read only what the server made, whatever the settings of its role or
database and whatever another role made beside it; what a restore refuses is named in one line
with commands that work as written, as the role the line names.

- PostgreSQL: a schema another role makes, named like the server's role (the first entry of
  the default search path), lets no other password into the admin; a date style, an interval
  style and the like set for the role change nothing the server or a restore reads; rights
  on the database given to another role, objects a user made in pg_catalog (a superuser
  DB_USER's among them), casts and large objects are refused by their removal; a table whose
  rows a dump may not read whole is named with its removal before a backup or a restore
  writes anything, and pg_dump's own failure keeps its cause and hint.
- MariaDB: a MariaDB server whose init_connect limits what a SELECT returns, and turns the
  checks of keys and foreign keys off, changes nothing the server reads or writes; a backup,
  whose mariadb-dump would copy a part of each table as the whole, refuses in one line.
"""
import re
import shutil
import subprocess
import tempfile
import time
import uuid

import pytest

pytest.importorskip("uvicorn")

from installation import (ENGINE, SERVED_SN as SN, Installation, made_backup, pg_admin, run_as_named,  # noqa: E402
                          stored)
from server_harness import PG, attlog, free_port, punches as punches_made  # noqa: E402
from test_restore_rebuilds_the_schema import (GHOSTS, as_role, other_role, replaced,  # noqa: E402,F401
                                              said_in_one_line, server_query)
from test_served_admin_login import log_in  # noqa: E402

postgres_only = pytest.mark.skipif(ENGINE != "postgres", reason="PostgreSQL's settings and catalog: on the PostgreSQL "
                                                                   "run")

OPERATOR = "the-operators-own-9"
CHOSEN = "chosen-by-another-role-7"
# The admin pages as the server serves them on plain HTTP (scripts/start allows any host).
PLAIN = "http://attendance.example.com"


def admin_login(installation, password):
    """The status of the admin's login with ``password``: 302 lets it in."""
    _, (status, _, page) = log_in(installation, PLAIN, password=password)
    assert status == 302 or b"Please enter the correct username and password" in page, page[:300]
    return status


def make_admin(served, database):
    server_query(served, database, "from django.contrib.auth.models import User\n"
                                   "User.objects.create_superuser('admin', 'admin@example.com', %r)" % OPERATOR)


# The admin of another role's choosing, in a table of its own named like the server's.
OWN_ADMIN = ("CREATE SCHEMA {schema}; CREATE TABLE {schema}.auth_user (id integer PRIMARY KEY, password varchar(128) "
             "NOT NULL, last_login timestamptz, is_superuser boolean NOT NULL, username varchar(150) NOT NULL UNIQUE, "
             "first_name varchar(150) NOT NULL, last_name varchar(150) NOT NULL, email varchar(254) NOT NULL, "
             "is_staff boolean NOT NULL, is_active boolean NOT NULL, date_joined timestamptz NOT NULL); "
             "INSERT INTO {schema}.auth_user VALUES (1, '{hashed}', NULL, true, 'admin', '', '', '', true, true, "
             "now()); "
             "GRANT USAGE ON SCHEMA {schema} TO PUBLIC; GRANT ALL ON {schema}.auth_user TO PUBLIC")


def as_other(database, other, sql):
    """SQL run in the server's database as the role ``other`` alone."""
    return pg_admin("SET ROLE %s; %s" % (other, sql), database.name)


@postgres_only
def test_a_schema_another_role_makes_named_like_the_servers_role_lets_no_other_password_in(tmp_path, served, database,
                                                                                        other_role):
    role, name, (other, password) = database.env["DB_USER"], database.name, other_role
    make_admin(served, database)
    backup = made_backup(served, database, tmp_path / "with-admin")
    # The server's role, an ordinary owner of its database, lets another role make schemas.
    as_role(database, "GRANT CREATE ON DATABASE %s TO %s" % (name, other))
    line = said_in_one_line(served.script(database, "restore", str(backup)))
    assert line == (
        "the database {name} holds privileges on database {name} for {other}, which is not the server's and changes "
        "what the server reads or who else reads it: remove it first (psql: REVOKE CREATE ON DATABASE \"{name}\" FROM "
        "\"{other}\" CASCADE), then restore").format(name=name, other=other)
    assert replaced(served) == []

    # Left as it is, the other role makes a schema named like the server's role, first on
    # PostgreSQL's default search path ("$user", public), with an admin of its choosing.
    hashed = server_query(served, database, "from django.contrib.auth.hashers import make_password\n"
                                            "print(make_password(%r))" % CHOSEN)
    as_other(database, other, OWN_ADMIN.format(schema=role, hashed=hashed))
    served.start(database)
    try:
        assert admin_login(served, CHOSEN) == 200
        assert admin_login(served, OPERATOR) == 302
    finally:
        served.stop()

    # Each command the line names works as written, as the role it names.
    line = said_in_one_line(served.script(database, "restore", str(backup)))
    assert line == (
        "the database {name} holds schema {role}, privileges on database {name} for {other}, which are not the "
        "server's and change where its tables are found, or change what the server reads or who else reads it: "
        "remove them first (psql, as role {other}: DROP SCHEMA \"{role}\" CASCADE; psql: REVOKE CREATE ON DATABASE "
        "\"{name}\" FROM \"{other}\" CASCADE), then restore").format(name=name, role=role, other=other)
    assert run_as_named(database, line, {other: password}) == [other, role]
    restored = served.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    assert pg_admin("SELECT has_database_privilege('%s', '%s', 'CREATE')" % (other, name)) == [(False,)]
    served.start(database)
    assert admin_login(served, OPERATOR) == 302


# Settings of the role that change how a session writes its values: each changes nothing
# the server reads or a restore puts in.
STYLES = {"DateStyle": "'SQL, DMY'", "IntervalStyle": "'iso_8601'", "extra_float_digits": "-15",
          "bytea_output": "'escape'", "TimeZone": "'Asia/Tokyo'", "default_transaction_isolation": "'serializable'"}


@postgres_only
def test_the_roles_date_style_and_the_like_change_nothing_the_server_or_a_restore_reads(served, database):
    role = database.env["DB_USER"]
    punches = stored(served, database)
    assert len(punches[SN]) == 20
    for setting, value in STYLES.items():
        pg_admin("ALTER ROLE %s SET %s = %s" % (role, setting, value))
    served.start(database)
    assert served.handshake(SN).startswith(b"GET OPTION FROM: %s" % SN.encode())
    assert stored(served, database) == punches
    served.stop()
    restored = served.script(database, "restore", str(served.backup))
    assert restored.returncode == 0 and "Traceback" not in restored.stderr, restored.stderr
    assert stored(served, database) == punches
    served.start(database)
    assert served.handshake(SN).startswith(b"GET OPTION FROM: %s" % SN.encode())


# libpq's settings in the environment of the operator's shell, each of which would change what
# a session reads or writes: the server's own sessions and the tools it runs take none.
PG_ENVIRONMENT = {"PGDATESTYLE": "SQL, DMY", "PGTZ": "Asia/Tokyo", "PGCLIENTENCODING": "LATIN1",
                  "PGOPTIONS": "-c default_transaction_read_only=on -c search_path=nowhere"}


@postgres_only
def test_the_pg_settings_of_the_environment_change_nothing_the_server_or_its_scripts_read(tmp_path, served,
                                                                                        database):
    before = stored(served, database)
    made = served.script(database, "backup", str(tmp_path / "again"), **PG_ENVIRONMENT)
    assert made.returncode == 0, made.stderr
    restored = served.script(database, "restore", made.stdout.splitlines()[-1], **PG_ENVIRONMENT)
    assert restored.returncode == 0, restored.stderr
    assert stored(served, database) == before
    served.start(database, **PG_ENVIRONMENT)
    try:
        assert served.upload(SN, attlog(5, start=20)) == b"OK:5\n"
    finally:
        served.stop()
    rows = stored(served, database)[SN]
    assert len(rows) == 25 and set(rows) == punches_made(25)


# (SQL, run as "server" (the server's role) or "admin" (the test run's superuser), what a
# refusal names, who the line has run its removal), made one after the other (None: made by
# the SQL before). A restore refuses what lies outside the server's schema first, what
# another role owns in it next, a table a dump may not read whole last.
PLANTED = [
    ("SET ROLE {other}; SELECT 1 FROM lo_create(0)", "admin", "large object {lo}", "role {other}"),
    ("CREATE SCHEMA elsewhere AUTHORIZATION {other}", "admin", "schema elsewhere", "role {other}"),
    ("ALTER ROLE {role} IN DATABASE {name} SET search_path = elsewhere, public", "admin",
     "a search_path set for role {role} in database {name}", "{role}"),
    ("ALTER ROLE {role} SET session_replication_role = replica", "admin",
     "a session_replication_role set for role {role}", "a superuser"),
    ("CREATE EXTENSION pgcrypto", "server", "extension pgcrypto", "{role}"),
    ("CREATE FUNCTION public.stop() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN END$$; CREATE EVENT TRIGGER "
     "watch ON ddl_command_start EXECUTE FUNCTION public.stop()", "admin", "event trigger watch", "role {admin}"),
    ("CREATE PUBLICATION everything FOR TABLE public.auth_user", "server", "publication everything", "{role}"),
    ("ALTER DEFAULT PRIVILEGES GRANT SELECT ON TABLES TO {other}", "server",
     "default privileges on tables made by role {role} for {other}", "{role}"),
    ("GRANT CREATE, TEMPORARY ON DATABASE {name} TO {other}", "server",
     "privileges on database {name} for {other}", "{role}"),
    ("CREATE FUNCTION pg_catalog.same(varchar, varchar) RETURNS boolean LANGUAGE sql IMMUTABLE AS 'SELECT true'; "
     "CREATE OPERATOR pg_catalog.= (LEFTARG = varchar, RIGHTARG = varchar, FUNCTION = pg_catalog.same)", "admin",
     "user-made function pg_catalog.same(character varying,character varying)", "role {admin}"),
    (None, None, "user-made operator pg_catalog.=(character varying,character varying)", "role {admin}"),
    ("CREATE CAST (bigint AS text) WITH INOUT AS IMPLICIT", "admin", "user-made cast (bigint AS pg_catalog.text)",
     "a superuser"),
    ("SELECT 1 FROM lo_create(0)", "server", "large object {lo}", "{role}"),
    ("CREATE FUNCTION public.report() RETURNS integer LANGUAGE sql AS $$ SELECT 1 $$", "admin", "function report()",
     "role {admin}"),
    (None, None, "function stop()", "role {admin}"),
    ("ALTER TABLE public.auth_user ENABLE ROW LEVEL SECURITY; ALTER TABLE public.auth_user FORCE ROW LEVEL "
     "SECURITY; CREATE POLICY nobody ON public.auth_user USING (false)", "server",
     "forced row-level security on table auth_user", "{role}"),
    # Last: every session of the database is read-only from here on, psql's among them.
    ("ALTER DATABASE {name} SET default_transaction_read_only = on", "admin",
     "a default_transaction_read_only set for database {name}", "{role}"),
]


@postgres_only
def test_every_removal_a_refusal_names_works_as_written_as_the_role_it_names(served, database, other_role):
    role, name, (other, password) = database.env["DB_USER"], database.name, other_role
    names = dict(role=role, name=name, other=other, admin=PG["user"])
    tables = database.tables(served)
    expected = []
    for sql, who, what, runner in PLANTED:
        if sql is not None:
            sql = sql.format(**names)
            if who == "server":
                as_role(database, sql)
            else:
                pg_admin(sql, name)
        lo = pg_admin("SELECT max(oid) FROM pg_largeobject_metadata", name)[0][0]
        expected.append((what.format(lo=lo, **names), runner.format(**names)))
    named, ran = [], []
    for _ in range(5):
        refused = served.script(database, "restore", str(served.backup))
        if refused.returncode == 0:
            break
        line = said_in_one_line(refused)
        assert re.fullmatch(r"the database %s holds (.*), which (is|are) not the server's and .*: remove (it|them) "
                            r"first \(.*\), then restore" % name, line), line
        assert replaced(served) == [] and database.tables(served) == tables
        named += [what for what, _ in expected if " %s," % what in line or " %s, which" % what in line]
        ran += run_as_named(database, line, {other: password})
    assert refused.returncode == 0, refused.stderr
    assert sorted(named) == sorted(what for what, _ in expected)
    assert sorted(set(ran)) == sorted({runner.replace("role ", "") for _, runner in expected})
    assert len(stored(served, database)[SN]) == 20


@postgres_only
def test_a_superuser_db_users_operator_in_pg_catalog_is_refused_by_its_removal(tmp_path, served, database):
    role, name = database.env["DB_USER"], database.name
    pg_admin("ALTER ROLE %s SUPERUSER" % role)
    make_admin(served, database)
    backup = made_backup(served, database, tmp_path / "with-admin")
    # pg_catalog is searched first: `=` of two varchar there answers the server's own query.
    as_role(database, "CREATE FUNCTION pg_catalog.same(varchar, varchar) RETURNS boolean LANGUAGE sql IMMUTABLE AS "
                      "'SELECT true'; CREATE OPERATOR pg_catalog.= (LEFTARG = varchar, RIGHTARG = varchar, "
                      "FUNCTION = pg_catalog.same)")
    assert server_query(served, database, GHOSTS) == "1"
    line = said_in_one_line(served.script(database, "restore", str(backup)))
    assert line == (
        "the database {name} holds user-made function pg_catalog.same(character varying,character varying), user-made "
        "operator pg_catalog.=(character varying,character varying), which are not the server's and change what the "
        "server reads or who else reads it: remove them first (psql: DROP FUNCTION IF EXISTS pg_catalog.same("
        "character varying,character varying) CASCADE; DROP OPERATOR IF EXISTS pg_catalog.=(character varying,"
        "character varying) CASCADE), then restore").format(name=name)
    assert replaced(served) == []
    assert run_as_named(database, line) == [role]
    restored = served.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    assert server_query(served, database, GHOSTS) == "0"


FORCED = ("ALTER TABLE public.auth_user ENABLE ROW LEVEL SECURITY; ALTER TABLE public.auth_user FORCE ROW LEVEL "
          "SECURITY; CREATE POLICY nobody ON public.auth_user USING (false)")


@postgres_only
def test_forced_row_level_security_is_named_with_its_removal_before_a_backup_or_restore_writes(tmp_path, served,
                                                                                              database):
    name = database.name
    as_role(database, FORCED)
    removal = "psql: ALTER TABLE public.\"auth_user\" NO FORCE ROW LEVEL SECURITY"
    folder = tmp_path / "more"
    for action, target, then in (("backup", folder, "back up"), ("restore", served.backup, "restore")):
        line = said_in_one_line(served.script(database, action, str(target)))
        assert line == (
            "the database %s holds forced row-level security on table auth_user, which is not the server's and keeps "
            "the owner's own dump from reading every row: remove it first (%s), then %s" % (name, removal, then))
        assert replaced(served) == [] and not list(folder.glob("*"))

    # pg_dump's own failure, past that check, keeps its cause and its hint.
    failed = said_in_one_line(served.script(database, "backup", str(folder),
                                            passed="mysite.upkeep.postgres_engine:refuse_backup"))
    assert failed == (
        "pg_dump failed: query failed: ERROR: query would be affected by row-level security policy for table "
        "\"auth_user\" HINT: To disable the policy for the table's owner, use ALTER TABLE NO FORCE ROW LEVEL SECURITY.")

    assert run_as_named(database, "(%s)" % removal) == [database.env["DB_USER"]]
    made = served.script(database, "backup", str(folder))
    assert made.returncode == 0, made.stderr
    restored = served.script(database, "restore", made.stdout.splitlines()[-1])
    assert restored.returncode == 0, restored.stderr
    assert len(stored(served, database)[SN]) == 20


# --------------------------------------------------------------------------- MariaDB
# What the MariaDB server runs for each session of a user without SUPER before the session's
# own first statement: a SELECT returns 3 rows at most, keys and foreign keys go unchecked,
# the text is read as Latin-1.
INIT_CONNECT = ("SET SESSION sql_select_limit = 3, SESSION foreign_key_checks = 0, SESSION unique_checks = 0, "
                "NAMES latin1")


class OwnMariaDB:
    """A MariaDB server of the test's own on a free port (its settings are the whole server's,
    which the shared one's are not to be), with a database and an ordinary user of the
    test's own, as the README has the operator make them."""

    def __init__(self, tmp):
        self.folder = tempfile.mkdtemp(prefix="quillo-mariadb-")  # a socket's path is short
        self.port = free_port()
        subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=%s/data" % self.folder, "--user=root",
                        "--auth-root-authentication-method=normal", "--skip-test-db"], check=True,
                       capture_output=True, timeout=240)
        self.log_path = tmp / "mariadb.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(["mariadbd", "--no-defaults", "--user=root", "--datadir=%s/data" % self.folder,
                                      "--socket=%s/sock" % self.folder, "--port=%d" % self.port,
                                      "--bind-address=127.0.0.1", "--skip-log-bin", "--init-connect=" + INIT_CONNECT],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while self.root("SELECT 1", check=False).returncode != 0:
            assert self.proc.poll() is None and time.monotonic() < deadline, self.log_path.read_text()
            time.sleep(0.3)
        self.engine, self.name, password = "mariadb", "quillo_own", uuid.uuid4().hex
        self.root("CREATE DATABASE %s CHARACTER SET utf8mb4; CREATE USER 'quillo'@'%%' IDENTIFIED BY '%s'; "
                  "GRANT ALL PRIVILEGES ON %s.* TO 'quillo'@'%%'" % (self.name, password, self.name))
        self.env = dict(DB_ENGINE="mariadb", DB_NAME=self.name, DB_USER="quillo", DB_PASSWORD=password,
                        DB_HOST="127.0.0.1", DB_PORT=str(self.port))

    def root(self, sql, check=True):
        return subprocess.run(["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(self.port), "-u", "root",
                               "-e", sql], check=check, capture_output=True, text=True, timeout=60)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=120)
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def own_mariadb(tmp_path):
    if ENGINE != "mariadb" or not (shutil.which("mariadbd") and shutil.which("mariadb-install-db")):
        pytest.skip("a MariaDB server of the test's own: on the MariaDB run, where its programs are installed")
    server = OwnMariaDB(tmp_path)
    yield server
    server.stop()


def test_a_mariadb_servers_init_connect_changes_nothing_the_server_reads_and_a_cut_dump_is_refused(tmp_path,
                                                                                                  own_mariadb):
    database = own_mariadb
    served = Installation(tmp_path)
    served.prepare(database, SN)
    served.start(database)
    try:
        served.handshake(SN)
        assert served.upload(SN, attlog(20)) == b"OK:20\n"
        assert len(stored(served, database)[SN]) == 20
    finally:
        served.stop()

    # mariadb-dump runs no statement of its own first: its copy would hold 3 punches.
    folder = tmp_path / "backups"
    done = served.script(database, "backup", str(folder))
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    assert done.stderr == (
        "backup: a session of user quillo on the MariaDB server of the database %s returns at most 3 rows of a SELECT "
        "(sql_select_limit, from the server's init_connect), and mariadb-dump would copy that part of each table as "
        "the whole: set it back first (mariadb, as the database root: SET GLOBAL init_connect = '' or a statement "
        "without it)\n" % database.name)
    assert not folder.exists() or not list(folder.iterdir())

    database.root("SET GLOBAL init_connect = ''")
    backup = made_backup(served, database, folder)
    restored = served.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    assert len(stored(served, database)[SN]) == 20
