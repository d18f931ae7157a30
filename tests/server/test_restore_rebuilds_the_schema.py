"""A restore into a database server gives the database the schema the server's migrations
make and the backup's rows, whatever was planted around it or smuggled into the file:

- PostgreSQL, the server's role a non-superuser that owns its database: what that role
  planted in and beside the server's schema (an extension with a function of its own, an
  operator `=` over it, default privileges for another role, a type, a collation, a
  text-search configuration) is refused in one line naming its removal, or gone after the
  restore; a setting that keeps the role from writing is one line; the operator's own table
  is kept, with its rows, in the file the restore's line names.
- MariaDB: a value the database would not take is refused in one line before anything
  changes; so is a database of another character set; a restore's mark always names what
  it should, also one left by an earlier release, and never a saved copy that is gone; a row
  the database refuses once the tables were emptied (a value of a unique key twice, named)
  puts the saved database back, which is there and read before anything is dropped."""
import re
import signal
import subprocess
import sys
import uuid

import pytest

pytest.importorskip("uvicorn")

from installation import (ENGINE, ROOT, SERVED_SN as SN, made_backup, mariadb_admin, pg_admin,  # noqa: E402
                          run_as_named, stored)
from server_harness import free_port  # noqa: E402
from test_restore_crafted import as_server_user, stopped, written  # noqa: E402


def said_in_one_line(done):
    """The one line a script that failed printed, without its script's name."""
    assert (done.returncode, done.stdout) == (1, ""), (done.stdout, done.stderr)
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr, done.stderr
    return done.stderr.rstrip("\n").split(": ", 1)[1]


def server_query(installation, database, code):
    """What ``code`` (Python, once Django is set up) prints, run with the server's settings as
    the server runs its queries."""
    env = dict(installation.env(database), DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="read")
    return subprocess.run([sys.executable, "-c", "import django; django.setup()\n" + code], cwd=installation.var,
                          env=env, check=True, capture_output=True, text=True, timeout=120).stdout.strip()


def replaced(installation):
    return sorted(path.name for path in installation.var.glob("replaced-*"))


# ------------------------------------------------------------------------ PostgreSQL
@pytest.fixture
def other_role(database):
    """(name, password) of a role of the test's own besides the server's, dropped at its end
    with what was granted to it."""
    name, password = "%s_other" % database.name, uuid.uuid4().hex
    pg_admin("CREATE ROLE %s LOGIN PASSWORD '%s'" % (name, password))
    yield name, password
    # A setting a test left on the database would make the session below read-only.
    pg_admin("ALTER DATABASE %s RESET ALL" % database.name)
    pg_admin("DROP OWNED BY %s" % name, database.name)
    pg_admin("DROP ROLE %s" % name)


def as_role(database, sql):
    """SQL run in the server's PostgreSQL database as the server's own role."""
    return pg_admin("SET ROLE %s; %s" % (database.env["DB_USER"], sql), database.name)


# A function that finds every two texts equal, added to the trusted extension pgcrypto, and
# the operator `=` of two varchar over it: a query by username finds every user.
ALWAYS_EQUAL = ("CREATE FUNCTION public.same(varchar, varchar) RETURNS boolean LANGUAGE sql IMMUTABLE AS "
                "'SELECT true'; CREATE OPERATOR public.= (LEFTARG = varchar, RIGHTARG = varchar, "
                "FUNCTION = public.same)")
PLANTED = ("CREATE EXTENSION pgcrypto; " + ALWAYS_EQUAL.replace(
    "; CREATE OPERATOR", "; ALTER EXTENSION pgcrypto ADD FUNCTION public.same(varchar, varchar); CREATE OPERATOR")
    + "; ALTER DEFAULT PRIVILEGES GRANT SELECT ON TABLES TO {other}; ALTER DEFAULT PRIVILEGES IN SCHEMA public "
    "GRANT SELECT ON TABLES TO PUBLIC; CREATE TYPE public.pair AS (a integer, b integer); CREATE COLLATION "
    "public.plain FROM \"C\"; CREATE TEXT SEARCH CONFIGURATION public.plain (COPY = pg_catalog.simple)")


def pg_planted(database):
    """What of the planted kinds the database holds, as "KIND NAME" (of pgcrypto's functions
    only the one added to it)."""
    rows = pg_admin(
        "SELECT 'extension ' || extname FROM pg_extension WHERE extname <> 'plpgsql' "
        "UNION ALL SELECT 'function ' || proname FROM pg_proc WHERE pronamespace = 'public'::regnamespace "
        "AND NOT EXISTS (SELECT 1 FROM pg_depend WHERE objid = pg_proc.oid AND deptype = 'e' AND refobjid = "
        "(SELECT oid FROM pg_extension WHERE extname = 'pgcrypto') AND proname <> 'same') "
        "UNION ALL SELECT 'operator ' || oprname || '(' || format_type(oprleft, NULL) || ', ' "
        "|| format_type(oprright, NULL) || ')' FROM pg_operator WHERE oprnamespace = 'public'::regnamespace "
        "UNION ALL SELECT 'default privileges on tables for ' || CASE a.grantee WHEN 0 THEN 'PUBLIC' "
        "ELSE a.grantee::regrole::text END FROM pg_default_acl d, "
        "aclexplode(d.defaclacl) a WHERE a.grantee <> d.defaclrole "
        "UNION ALL SELECT 'composite type ' || relname FROM pg_class WHERE relkind = 'c' "
        "AND relnamespace = 'public'::regnamespace "
        "UNION ALL SELECT 'collation ' || collname FROM pg_collation WHERE collnamespace = 'public'::regnamespace "
        "UNION ALL SELECT 'text search configuration ' || cfgname FROM pg_ts_config "
        "WHERE cfgnamespace = 'public'::regnamespace", database.name)
    return sorted(what for what, in rows)


GHOSTS = "from django.contrib.auth.models import User\nprint(User.objects.filter(username='ghost').count())"


def reads_a_table(database, role, password):
    """What the role ``role`` reads of auth_user: its rows' count, or its refusal."""
    import psycopg

    with psycopg.connect(dbname=database.name, user=role, password=password, host=database.env["DB_HOST"],
                         port=int(database.env["DB_PORT"]), autocommit=True) as conn:
        try:
            return conn.execute("SELECT count(*) FROM public.auth_user").fetchone()[0]
        except psycopg.errors.InsufficientPrivilege as exc:
            return "refused: %s" % str(exc).splitlines()[0]


@pytest.mark.skipif(ENGINE != "postgres", reason="PostgreSQL's catalog: on the PostgreSQL run")
def test_what_the_servers_role_planted_is_refused_by_its_removal_or_gone_after_the_restore(tmp_path, served, database,
                                                                                          other_role):
    role, name, (other, password) = database.env["DB_USER"], database.name, other_role
    server_query(served, database, "from django.contrib.auth.models import User\n"
                                   "User.objects.create_superuser('admin', 'admin@example.com', 'x')")
    backup = made_backup(served, database, tmp_path / "with-admin")
    tables = database.tables(served)
    as_role(database, PLANTED.format(other=other))
    planted = pg_planted(database)
    assert planted == ["collation plain", "composite type pair", "default privileges on tables for PUBLIC",
                       "default privileges on tables for %s" % other,
                       "extension pgcrypto", "function same", "operator =(character varying, character varying)",
                       "text search configuration plain"]
    # The planted `=` answers the server's own query: username 'ghost' finds the admin.
    assert server_query(served, database, GHOSTS) == "1"

    # The extension and the default privileges lie outside the schema: refused, naming the
    # commands that remove them, before anything changes.
    refused = served.script(database, "restore", str(backup))
    line = said_in_one_line(refused)
    removals = ('DROP EXTENSION "pgcrypto" CASCADE; ALTER DEFAULT PRIVILEGES FOR ROLE "{role}" REVOKE ALL ON TABLES '
                'FROM "{other}"; ALTER DEFAULT PRIVILEGES FOR ROLE "{role}" IN SCHEMA "public" REVOKE ALL ON TABLES '
                'FROM PUBLIC')
    assert line == (
        "the database {name} holds extension pgcrypto, default privileges on tables made by role {role} for {other}, "
        "default privileges on tables made by role {role} in schema public for PUBLIC, which are not the server's "
        "and change what the server reads or who else reads it: remove them first (psql: %s), then restore"
        % removals).format(name=name, role=role, other=other)
    assert pg_planted(database) == planted and replaced(served) == []

    # What the line names is run as the server's role; the function and its `=` are made
    # again, on their own, beside the type, collation and configuration that are left.
    as_role(database, re.search(r"\(psql: (.*)\), then restore$", line).group(1))
    left = pg_planted(database)
    assert left == ["collation plain", "composite type pair", "text search configuration plain"]
    as_role(database, ALWAYS_EQUAL)
    assert server_query(served, database, GHOSTS) == "1"
    restored = served.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    assert pg_planted(database) == [] and database.tables(served) == tables
    assert server_query(served, database, GHOSTS) == "0"
    assert reads_a_table(database, other, password) == "refused: permission denied for schema public"
    assert len(stored(served, database)[SN]) == 20


@pytest.mark.skipif(ENGINE != "postgres", reason="PostgreSQL's settings: on the PostgreSQL run")
@pytest.mark.parametrize("target, shown, reset", [
    ("ROLE {role}", "role {role}", 'ROLE "{role}"'),
    ("ROLE {role} IN DATABASE {name}", "role {role} in database {name}", 'ROLE "{role}" IN DATABASE "{name}"'),
    ("DATABASE {name}", "database {name}", 'DATABASE "{name}"'),
])
def test_a_setting_that_keeps_the_role_from_writing_is_one_line_naming_a_reset_that_works(tmp_path, served, database,
                                                                                           target, shown, reset):
    names = dict(role=database.env["DB_USER"], name=database.name)
    tables = database.tables(served)
    pg_admin("ALTER %s SET default_transaction_read_only = on" % target.format(**names))
    refused = served.script(database, "restore", str(served.backup))
    # The reset runs in a session the setting makes read-only too (the database's, even a
    # superuser's): psql is started without it.
    removal = ("PGOPTIONS='-c default_transaction_read_only=off' psql: ALTER %s RESET default_transaction_read_only"
               % reset).format(**names)
    line = said_in_one_line(refused)
    assert line == (
        "the database {name} holds a default_transaction_read_only set for %s, which is not the server's and "
        "changes how the server's sessions read and write: remove it first (%s), then restore"
        % (shown, removal)).format(**names)
    assert database.tables(served) == tables and replaced(served) == []
    assert len(stored(served, database)[SN]) == 20

    # The server's sessions write all the same (they start without it): a backup is taken,
    # and names the same removal.
    made = served.script(database, "backup", str(tmp_path / "more"))
    assert made.returncode == 0, made.stderr
    assert made.stdout.splitlines()[:-1] == [
        "backup: a restore into this database refuses while it holds a default_transaction_read_only set for %s, "
        "which is not the server's: remove it (%s)" % (shown.format(**names), removal)]

    # What the line names works as written, as the role it names (the server's own).
    assert run_as_named(database, line) == [names["role"]]
    restored = served.script(database, "restore", made.stdout.splitlines()[-1])
    assert restored.returncode == 0, restored.stderr
    assert len(stored(served, database)[SN]) == 20


@pytest.mark.skipif(ENGINE != "postgres", reason="PostgreSQL's catalog: on the PostgreSQL run")
def test_the_operators_own_table_is_kept_with_its_rows_in_the_file_the_restore_names(served, database):
    tables = database.tables(served)
    as_role(database, "CREATE TABLE public.notes (id integer, body text); "
                      "INSERT INTO public.notes VALUES (7, 'keep me'), (8, 'and me')")
    restored = served.script(database, "restore", str(served.backup))
    assert restored.returncode == 0, restored.stderr
    kept, = served.var.glob("replaced-*-others.dump")
    assert re.fullmatch(r"replaced-%s-[0-9-]+-others\.dump" % database.name, kept.name)
    assert ("; what it held besides them (table notes) was saved in %s;" % kept) in restored.stdout.splitlines()[-1]
    assert database.tables(served) == tables
    data = subprocess.run(["pg_restore", "--data-only", "-f", "-", str(kept)], check=True, capture_output=True,
                          text=True).stdout
    copied = data[data.index("COPY public.notes (id, body) FROM stdin;\n"):]
    assert copied.split("\\.\n")[0].splitlines()[1:] == ["7\tkeep me", "8\tand me"]
    # The server's rows are in the other copy, not in this one.
    assert "COPY public.quillo_transaction" not in data and "SERV0001" not in data
    assert len(stored(served, database)[SN]) == 20


# --------------------------------------------------------------------------- MariaDB
def first_row(text, table):
    """Where the first row of ``table``'s INSERT starts and ends in the dump ``text``."""
    at = text.index(b"\n", text.index(b"INSERT INTO `%s` VALUES\n" % table.encode())) + 1
    return at, text.index(b"\n", at)


def in_first_row(text, table, old, new):
    """The dump ``text`` with ``old`` in the first row of ``table`` (once there) made ``new``."""
    at, end = first_row(text, table)
    assert text.count(old, at, end) == 1
    return text[:at] + text[at:end].replace(old, new) + text[end:]


def with_punch_rows(text, rows):
    """The dump ``text`` with ``rows`` added to the punches' INSERT, after its first row."""
    _, end = first_row(text, "quillo_transaction")
    return text[:end] + b"".join(b"\n" + row + b"," for row in rows) + text[end:]


def first_punch(text):
    """The first punch's row, as the dump writes it."""
    at, end = first_row(text, "quillo_transaction")
    return text[at:end].rstrip(b",")


def assert_whole(served, database, tables):
    """The database is the served one: its tables, its punches, no restore's mark, no copy."""
    assert database.tables(served) == tables
    assert len(stored(served, database)[SN]) == 20
    assert replaced(served) == []


# name: (table, what of its first row is changed, into what, the line that refuses it). The
# first punch's `purpose` is 9, its `company_id` (a UUID) NULL; the first terminal
# parameter's `param_value` (a text of any length) is empty.
VALUES = {
    "1e999": ("quillo_transaction", b"',9,1,NULL,", b"',1e999,1,NULL,",
              "line N holds a number past what a floating-point column holds: '1e999'"),
    "0xABC": ("quillo_transaction", b"',9,1,NULL,", b"',0xABC,1,NULL,",
              "line N holds a hexadecimal value of an odd number of digits: '0xABC'"),
    "a 5,000-digit number": ("quillo_transaction", b"',9,1,NULL,", b"'," + b"9" * 5000 + b",1,NULL,",
                             "line N holds an integer past what a column holds: '%s'" % ("9" * 60)),
    "a text that is no UUID": ("quillo_transaction", b",NULL,1,1)", b",'x',1,1)",
                               "line N holds a row that table `quillo_transaction` does not take: column "
                               "`company_id` holds 'x', not a UUID"),
    "bytes that are no text": ("quillo_terminalparameter", b"'',1)", b"0xFF,1)",
                               "line N holds a row that table `quillo_terminalparameter` does not take: column "
                               "`param_value` holds b'\\xff', not a text"),
}


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB dumps: on the MariaDB run")
def test_a_value_the_database_would_not_take_is_one_line_and_changes_nothing(tmp_path, served, database):
    tables = database.tables(served)
    text = served.backup.read_bytes()
    for name, (table, old, new, why) in VALUES.items():
        path = written(tmp_path / "crafted.sql", in_first_row(text, table, old, new))
        line = said_in_one_line(served.script(database, "restore", str(path)))
        assert re.sub(r"line \d+ ", "line N ", line) == (
            "%s is not a whole backup of this server's database (%s)" % (path, why)), name
        assert_whole(served, database, tables)
    # The next start serves the database whole.
    served.start(database)
    assert served.handshake(SN).startswith(b"GET OPTION FROM: %s" % SN.encode())
    assert len(stored(served, database)[SN]) == 20


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's character sets: on the MariaDB run")
def test_a_database_of_another_character_set_is_one_line_naming_the_change(served, database):
    tables = database.tables(served)
    as_server_user(database, "ALTER DATABASE %s CHARACTER SET latin1" % database.name)
    line = said_in_one_line(served.script(database, "restore", str(served.backup)))
    assert line == (
        "the database {0} has the character set latin1, not utf8mb4, which the server's tables are made in: give it "
        "utf8mb4 first (mariadb, as its owner: ALTER DATABASE `{0}` CHARACTER SET utf8mb4), then restore"
        .format(database.name))
    assert_whole(served, database, tables)
    as_server_user(database, re.search(r"\(mariadb, as its owner: (.*)\), then restore$", line).group(1))
    restored = served.script(database, "restore", str(served.backup))
    assert restored.returncode == 0, restored.stderr
    assert len(stored(served, database)[SN]) == 20


# ------------------------------------------------------------------- MariaDB's marks
EARLIER_MARK = "CREATE TABLE quillo_restore_pending (file TEXT NOT NULL, kept TEXT NOT NULL)"


def mariadb_where(database):
    return 'the MariaDB database "%s" on %s:%s' % (database.name, database.env["DB_HOST"], database.env["DB_PORT"])


def start_refused(served, database):
    done = subprocess.run(["bash", str(ROOT / "scripts" / "start")],
                          env=served.env(database, QUILLO_PORT=str(free_port())), capture_output=True,
                          text=True, timeout=120)
    return said_in_one_line(done)


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's restore marks: on the MariaDB run")
def test_a_mark_an_earlier_release_left_without_its_row_is_read_as_a_restore_that_changed_nothing(tmp_path, served,
                                                                                                 database):
    # That restore saved the database, made its mark and was stopped before it wrote the
    # mark's row: the database is whole.
    saved = served.var / ("replaced-%s-20240506-080000.sql" % database.name)
    saved.write_bytes(served.backup.read_bytes())
    as_server_user(database, EARLIER_MARK)
    served.start(database)
    assert served.said().count("start: a restore") == 1
    assert ("start: a restore into %s was stopped before it changed anything (the copy of it that restore saved is "
            "%s): the database is whole, and the restore's mark was removed\n" % (mariadb_where(database), saved)
            ) in served.said()
    assert len(stored(served, database)[SN]) == 20
    served.stop()

    # A backup and a restore go on past such a mark; the restore keeps a copy of its own.
    as_server_user(database, EARLIER_MARK)
    made = served.script(database, "backup", str(tmp_path / "more"))
    assert made.returncode == 0 and made.stdout.count("\n") == 1, made.stderr
    restored = served.script(database, "restore", made.stdout.strip())
    assert restored.returncode == 0, restored.stderr
    kept, = [path for path in served.var.glob("replaced-*") if path != saved]
    assert restored.stdout.endswith(" restored; the replaced database was saved in %s; the cache was emptied: start "
                                   "the server\n" % kept)
    assert "quillo_restore_pending" not in database.tables(served)
    assert len(stored(served, database)[SN]) == 20


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's restore marks: on the MariaDB run")
def test_a_restore_killed_right_after_its_mark_is_named_by_every_line_and_finished_by_the_next(tmp_path, served,
                                                                                             database):
    # Killed as the mark says that the rebuild begins, before the first table is dropped.
    killed = served.script(database, "restore", str(served.backup), kill_at="mysite.upkeep.marks:incomplete_line")
    assert killed.returncode == -signal.SIGKILL
    kept, = served.var.glob("replaced-*")
    ways = "finish it with bash scripts/restore %s, or go back with bash scripts/restore %s" % (served.backup, kept)
    assert start_refused(served, database) == "a restore of %s into %s did not finish and left it incomplete: %s" % (
        served.backup, mariadb_where(database), ways)
    assert said_in_one_line(served.script(database, "backup", str(tmp_path / "more"))) == (
        "a restore of %s into the database %s did not finish and left it incomplete: %s; no backup was written"
        % (served.backup, database.name, ways))
    finished = served.script(database, "restore", str(served.backup))
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.endswith(" restored; the replaced database was saved in %s; the cache was emptied: start "
                                   "the server\n" % kept)
    assert list(served.var.glob("replaced-*")) == [kept]
    served.start(database)
    assert len(stored(served, database)[SN]) == 20


def with_a_punch_twice(text, other_id=None):
    """The dump ``text`` whose punches' INSERT holds its first punch twice, the second time
    under the id ``other_id`` where given."""
    row = first_punch(text)
    if other_id is not None:
        row = row.replace(b"(1,", b"(%d," % other_id, 1)
    return with_punch_rows(text, [row])


# Rows go into the emptied tables with their unique keys checked row by row: the refusal
# names the table, the key and the value.
ID_TWICE = ("{crafted} is not a whole backup of this server's database (its table quillo_transaction holds the value "
            "'1' of its unique key PRIMARY twice)")
NATURAL_TWICE = ("{crafted} is not a whole backup of this server's database (its table quillo_transaction holds the "
                 "value 'SERV0001-1001-2024-05-06 00:00:00.000000' of its unique key quillo_transaction_natural_key "
                 "twice (the database's collation takes texts that differ in case or accents only as one))")
NO_TERMINAL = ("{crafted} is not a whole backup of this server's database (a row of its table quillo_transaction "
               "refers to a row of table quillo_terminal that is not there)")


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's put-back: on the MariaDB run")
@pytest.mark.parametrize("crafted, live, refusal", [
    (with_a_punch_twice, None, ID_TWICE),
    (lambda text: with_a_punch_twice(text, 999), None, NATURAL_TWICE),
    (lambda text: in_first_row(text, "quillo_transaction", b",NULL,1,1)", b",NULL,1,99999)"), None, NO_TERMINAL),
    # The database's own copy goes back as it was, a row MariaDB took without its checks
    # included.
    (with_a_punch_twice, "SET STATEMENT foreign_key_checks = 0 FOR UPDATE quillo_transaction SET terminal_id = 99999 "
                         "WHERE id = 2", ID_TWICE),
], ids=["its id twice", "its natural key twice", "a terminal that is not there",
        "the live database's own row of no terminal"])
def test_a_row_the_database_refuses_once_the_tables_were_emptied_puts_the_saved_database_back(tmp_path, served,
                                                                                              database, crafted,
                                                                                              live, refusal):
    tables = database.tables(served)
    if live is not None:
        as_server_user(database, live)
    rows = mariadb_admin("SELECT * FROM quillo_transaction ORDER BY id", database.name)
    path = written(tmp_path / "crafted.sql", crafted(served.backup.read_bytes()))
    line = said_in_one_line(served.script(database, "restore", str(path)))
    kept, = served.var.glob("replaced-*")
    assert line == "%s; the saved database %s was put back" % (
        refusal.format(crafted=path), kept)
    assert database.tables(served) == tables
    assert mariadb_admin("SELECT * FROM quillo_transaction ORDER BY id", database.name) == rows
    served.start(database)
    assert sum(len(punches) for punches in stored(served, database).values()) == 20


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's restore marks: on the MariaDB run")
def test_a_restore_killed_before_it_dropped_anything_whose_copy_is_gone_leaves_every_row(tmp_path, served, database):
    # Rows the backup does not hold: only the database has them.
    server_query(served, database, "from django.contrib.auth.models import User\n"
                                   "User.objects.create_user('admin'); User.objects.create_user('bob')")
    users = mariadb_admin("SELECT * FROM auth_user ORDER BY id", database.name)
    killed = served.script(database, "restore", str(served.backup), kill_at="mysite.upkeep.mariadb_engine:drop_all")
    assert killed.returncode == -signal.SIGKILL
    gone, = served.var.glob("replaced-*")
    gone.unlink()

    # Nothing was dropped yet: a restore the database refuses saves the database as it is
    # before it drops anything, and puts that back.
    crafted = written(tmp_path / "crafted.sql", with_a_punch_twice(served.backup.read_bytes()))
    line = said_in_one_line(served.script(database, "restore", str(crafted)))
    kept, = served.var.glob("replaced-*")
    assert line == "%s; the saved database %s was put back" % (ID_TWICE.format(crafted=crafted), kept)
    assert mariadb_admin("SELECT * FROM auth_user ORDER BY id", database.name) == users
    assert len(stored(served, database)[SN]) == 20
    assert "quillo_restore_pending" not in database.tables(served)
    served.start(database)
    assert len(stored(served, database)[SN]) == 20


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's restore marks: on the MariaDB run")
def test_a_view_in_the_place_of_a_servers_table_is_named_by_a_backup_and_a_restore(tmp_path, served, database):
    as_server_user(database, "RENAME TABLE django_session TO sessions_kept")
    as_server_user(database, "CREATE VIEW django_session AS SELECT * FROM sessions_kept")
    for action, target, then in (("backup", tmp_path / "more", "back up"), ("restore", served.backup, "restore")):
        assert said_in_one_line(served.script(database, action, str(target))) == (
            "the database %s holds view django_session in the place of the server's table of that name, and a copy "
            "of the server's tables would not be whole: put the table back in its place first (mariadb: DROP VIEW "
            "`django_session`, then the table under that name), then %s" % (database.name, then))
    assert replaced(served) == [] and not list((tmp_path / "more").glob("*"))
    as_server_user(database, "DROP VIEW django_session")
    as_server_user(database, "RENAME TABLE sessions_kept TO django_session")
    made = served.script(database, "backup", str(tmp_path / "more"))
    assert made.returncode == 0, made.stderr
    restored = served.script(database, "restore", made.stdout.splitlines()[-1])
    assert restored.returncode == 0, restored.stderr


def refused_with_its_copy_changed(tmp_path, served, database, change):
    """A restore of a backup the database refuses, stopped once the backup failed and before
    the saved database is put back, while ``change(kept)`` is done to the saved copy; then let
    go on. Returns the backup, the saved copy and the restore's one line."""
    crafted = written(tmp_path / "crafted.sql", with_a_punch_twice(served.backup.read_bytes()))
    point = "mysite.upkeep.marks:failed:1:STOP"
    proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "restore"), str(crafted)],
                            env=served.script_env(database, kill_at=point), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        stopped(proc)
        kept, = served.var.glob("replaced-*")
        change(kept)
    finally:
        proc.send_signal(signal.SIGCONT)
    out, err = proc.communicate(timeout=300)
    return crafted, kept, said_in_one_line(subprocess.CompletedProcess(proc.args, proc.returncode, out, err))


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's put-back: on the MariaDB run")
def test_a_saved_copy_removed_while_the_restore_runs_still_goes_back(tmp_path, served, database):
    server_query(served, database, "from django.contrib.auth.models import User\nUser.objects.create_user('admin')")
    users = mariadb_admin("SELECT * FROM auth_user ORDER BY id", database.name)
    # The saved copy removed.
    crafted, kept, line = refused_with_its_copy_changed(tmp_path, served, database, lambda kept: kept.unlink())
    assert line == "%s; the saved database %s was put back" % (
        ID_TWICE.format(crafted=crafted), kept)
    assert mariadb_admin("SELECT * FROM auth_user ORDER BY id", database.name) == users
    assert len(stored(served, database)[SN]) == 20


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's put-back: on the MariaDB run")
def test_a_put_back_that_fails_too_is_not_the_way_out_its_mark_names(tmp_path, served, database):
    # The saved copy made one the database refuses too.
    crafted, kept, line = refused_with_its_copy_changed(
        tmp_path, served, database, lambda kept: kept.write_bytes(with_a_punch_twice(kept.read_bytes())))
    # The line keeps the first failure, and the put-back's.
    assert line == (
        "%s; the saved database %s could not be put back either (%s); the database is incomplete, and the server does "
        "not start on it until a restore finishes: restore a backup into it with bash scripts/restore FILE"
        % (ID_TWICE.format(crafted=crafted), kept, ID_TWICE.format(crafted=kept)))
    assert start_refused(served, database) == (
        "a restore into %s failed and left it incomplete: restore a backup into it with bash scripts/restore FILE"
        % mariadb_where(database))
    finished = served.script(database, "restore", str(served.backup))
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.endswith(" restored; the database was left incomplete by a restore that failed, and nothing "
                                   "of it was saved; the cache was emptied: start the server\n")
    served.start(database)
    assert len(stored(served, database)[SN]) == 20
