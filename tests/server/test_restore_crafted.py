"""Whatever a backup file holds, nothing of it runs, nothing stays in the database that the
server's own migrations do not make, and the file checked is the file restored: crafted
dumps of each engine are refused in one line with the database unchanged, or restored
without what they smuggled; a genuine backup restores afterwards whatever the crafted ones
or a person left in the database."""
import os
import re
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

pytest.importorskip("uvicorn")

from installation import ENGINE, ROOT, SERVED_SN as SN, mariadb_admin, pg_admin, stored  # noqa: E402
from pg_archive import Archive  # noqa: E402
from server_harness import PG, attlog  # noqa: E402

KEEP_PASSWORD = ("CREATE TRIGGER keep_password BEFORE UPDATE ON auth_user FOR EACH ROW "
                 "SET NEW.password = OLD.password")


def assert_unchanged(served, database, tables):
    assert database.tables(served) == tables
    assert len(stored(served, database)[SN]) == 20
    assert database.extra_objects(served) == set()


def assert_restores(served, database, tables, path=None):
    """A restore of ``path`` (the genuine backup by default) ends well, leaving the server's
    tables and the backup's punches, and nothing else."""
    restored = served.script(database, "restore", str(path or served.backup))
    assert restored.returncode == 0, restored.stderr
    assert_unchanged(served, database, tables)


def assert_one_line_refusal(done, path):
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    assert done.stderr.startswith("restore: %s is not a whole backup of this server's database (" % path)
    assert done.stderr.count("\n") == 1, done.stderr


def written(path, text):
    path.write_bytes(text)
    return path


# --------------------------------------------------------------------------- MariaDB
def mariadb_crafted(text, marker):
    """name: the dump ``text`` with something smuggled in."""
    first_set = text.index(b"/*!40101 SET NAMES")
    table_end = text.index(b") ENGINE=InnoDB")
    rows = text.index(b"INSERT INTO `quillo_transaction` VALUES")
    trigger = KEEP_PASSWORD.encode()
    return {
        # The client's editor, run with the comment lines that follow as its keystrokes.
        "an editor command with keystrokes": text[:rows] + b"\\e\n-- :!id > %s\n-- :wq\n" % marker + text[rows:],
        "a shell command": text[:rows] + b"\\! id > %s\n" % marker + text[rows:],
        "a trigger in an allowed SET line": text[:first_set] + b"/*!40101 SET STATEMENT max_statement_time=0 FOR "
        + trigger + b" */;\n" + text[first_set:],
        "\\g ending a table's block": text[:table_end] + b") ENGINE=InnoDB\\g " + trigger + b";\n"
        + text[text.index(b"\n", table_end) + 1:],
        "\\g in an INSERT's column list": text[:rows] + b"INSERT INTO `auth_user` (`id`\\g " + trigger
        + b"; -- , `password`) VALUES (9,'x');\n" + text[rows:],
        "quotes read without backslash escapes": text[:first_set]
        + b"/*!40101 SET SQL_MODE='NO_BACKSLASH_ESCAPES' */;\n" + text[first_set:],
        "a comment opened in a row, closed by a later line": text[:rows] + b"INSERT INTO `quillo_transaction` "
        b"VALUES (9999,'x'/*\n-- */ " + trigger + b";\n" + text[rows:],
        "a table of the restore's own mark": text[:rows] + b"CREATE TABLE `quillo_restore_pending` (\n"
        b"  `file` text NOT NULL,\n  `kept` text NOT NULL\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n"
        b"INSERT INTO `quillo_restore_pending` VALUES ('x','');\n" + text[rows:],
    }


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB dumps: on the MariaDB run")
def test_a_crafted_mariadb_dump_is_refused_in_one_line_and_runs_nothing(tmp_path, served, database):
    tables = database.tables(served)
    marker = tmp_path / "ran"
    for name, text in mariadb_crafted(served.backup.read_bytes(), str(marker).encode()).items():
        path = written(tmp_path / "crafted.sql", text)
        refused = served.script(database, "restore", str(path))
        assert_one_line_refusal(refused, path)
        assert not marker.exists(), name
        assert_unchanged(served, database, tables)
        assert not list(served.var.glob("replaced-*")) and not list(served.var.glob(".restore-source-*")), name


# ------------------------------------------------------------------------ PostgreSQL
def pg_dump_through_a_pipe(database, folder):
    """A dump of the test's database as scripts/backup writes it, through a pipe (its entries
    then carry no offsets, and may be rewritten)."""
    env = dict(os.environ, PGPASSWORD=database.env["DB_PASSWORD"])
    made = subprocess.run(["pg_dump", "-h", database.env["DB_HOST"], "-p", database.env["DB_PORT"], "-U",
                           database.env["DB_USER"], "-Fc", database.name], env=env, check=True,
                          capture_output=True)
    return Archive(made.stdout)


def pg_crafted(archive, role):
    """name: (the archive's bytes with SQL smuggled in, whether the restore refuses it)."""
    function = (b"CREATE FUNCTION public.keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                b"NEW.password := OLD.password; RETURN NEW; END$$;\n")
    trigger = b"CREATE TRIGGER keep_password BEFORE UPDATE ON public.auth_user FOR EACH ROW EXECUTE FUNCTION " \
              b"public.keep();\n"
    cases = {}

    def craft(name, refused, desc, tag, field, change):
        entry = archive.entry(desc, tag)
        before = entry.fields[field]
        entry.fields[field] = change(before)
        cases[name] = (archive.bytes(), refused)
        entry.fields[field] = before

    craft("a TABLE entry that makes a function and a trigger", False, "TABLE", "auth_user", "defn",
          lambda defn: defn + function + trigger)
    craft("the SEARCHPATH entry", True, "SEARCHPATH", None, "defn",
          lambda defn: defn + b"CREATE SCHEMA planted;\n" + function)
    craft("a role's search path with a schema", False, "TABLE", "auth_user", "defn",
          lambda defn: defn + b"CREATE SCHEMA planted;\nALTER ROLE %s SET search_path = planted, public;\n"
          % role.encode())
    craft("a schema named after the role", False, "TABLE", "auth_user", "defn",
          lambda defn: defn + b"CREATE SCHEMA %s;\nCREATE TABLE %s.auth_user (id integer);\n"
          % (role.encode(), role.encode()))
    craft("a TABLE DATA entry's COPY statement", True, "TABLE DATA", "auth_user", "copy",
          lambda copy: function + copy)
    craft("a SEQUENCE SET entry", True, "SEQUENCE SET", "auth_user_id_seq", "defn",
          lambda defn: defn + function)
    return cases


@pytest.mark.skipif(ENGINE != "postgres", reason="PostgreSQL dumps: on the PostgreSQL run")
def test_a_crafted_postgresql_dump_leaves_nothing_of_it_and_the_genuine_one_restores_after(tmp_path, served,
                                                                                          database):
    tables = database.tables(served)
    archive = pg_dump_through_a_pipe(database, tmp_path)
    for name, (text, refused) in pg_crafted(archive, database.env["DB_USER"]).items():
        path = written(tmp_path / "crafted.dump", text)
        done = served.script(database, "restore", str(path))
        if refused:
            assert_one_line_refusal(done, path)
        else:
            assert done.returncode == 0, (name, done.stderr)
        # Nothing of what the dump smuggled stays: no function, trigger, schema or setting.
        assert_unchanged(served, database, tables)
    assert_restores(served, database, tables)


@pytest.mark.skipif(ENGINE != "postgres", reason="PostgreSQL's catalog: on the PostgreSQL run")
def test_what_a_person_left_in_a_postgresql_database_is_replaced_or_named_with_its_removal(served, database):
    tables = database.tables(served)
    role, name = database.env["DB_USER"], database.name
    # Made with the server's own role: what it made in its schema goes with the schema.
    pg_admin("SET ROLE %s; CREATE FUNCTION public.keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
             "NEW.password := OLD.password; RETURN NEW; END$$; CREATE TRIGGER keep_password BEFORE UPDATE ON "
             "public.auth_user FOR EACH ROW EXECUTE FUNCTION public.keep(); CREATE VIEW public.report AS SELECT id "
             "FROM public.auth_user; CREATE TABLE public.notes (id integer)" % role, name)
    assert_restores(served, database, tables)

    # What reaches beyond the server's schema, or is another role's, is not the restore's to
    # remove: it refuses, in one line naming the command that does, before it changes anything.
    kept = sorted(served.var.glob("replaced-*"))
    for made, line, undo in [
            ("CREATE SCHEMA %s AUTHORIZATION %s; CREATE TABLE %s.auth_user (id integer)" % (role, role, role),
             "the database {name} holds schema {role}, which is not the server's and changes where its tables are "
             "found: remove it first (psql: DROP SCHEMA \"{role}\" CASCADE), then restore",
             "DROP SCHEMA %s CASCADE" % role),
            ("ALTER ROLE %s IN DATABASE %s SET search_path = public, pg_catalog" % (role, name),
             "the database {name} holds a search_path set for role {role} in database {name}, which is not the "
             "server's and changes where its tables are found: remove it first (psql: ALTER ROLE \"{role}\" IN "
             "DATABASE \"{name}\" RESET search_path), then restore",
             "ALTER ROLE %s IN DATABASE %s RESET search_path" % (role, name)),
            # Another role's function in the server's schema, which the server's role may not drop.
            ("CREATE FUNCTION public.report() RETURNS integer LANGUAGE sql AS $$ SELECT 1 $$",
             "the database {name} holds function report(), which is not the server's and which its user may not "
             "remove (it belongs to another role): remove it first (psql, as role {admin}: DROP FUNCTION IF "
             "EXISTS public.\"report\"() CASCADE), then restore",
             "DROP FUNCTION public.report()")]:
        pg_admin(made, name)
        refused = served.script(database, "restore", str(served.backup))
        assert (refused.returncode, refused.stderr) == (1, "restore: %s\n" % line.format(name=name, role=role,
                                                                                         admin=PG["user"]))
        assert sorted(served.var.glob("replaced-*")) == kept
        pg_admin(undo, name)
    assert_restores(served, database, tables)


def as_server_user(database, sql):
    """SQL run in the server's MariaDB database as the server's own user."""
    import pymysql

    conn = pymysql.connect(host=database.env["DB_HOST"], port=int(database.env["DB_PORT"]),
                           user=database.env["DB_USER"], password=database.env["DB_PASSWORD"], database=database.name)
    try:
        conn.cursor().execute(sql)
        conn.commit()
    finally:
        conn.close()


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's catalog: on the MariaDB run")
def test_what_a_person_left_in_a_mariadb_database_is_replaced_by_the_backup_and_kept(served, database):
    tables = database.tables(served)
    for made in ("CREATE VIEW report AS SELECT id FROM auth_user", KEEP_PASSWORD,
                 "CREATE PROCEDURE keep() SELECT 1", "CREATE EVENT tick ON SCHEDULE EVERY 1 DAY DO SELECT 1",
                 "CREATE TABLE notes (id int)", "INSERT INTO notes VALUES (7)"):
        as_server_user(database, made)
    restored = served.script(database, "restore", str(served.backup))
    assert restored.returncode == 0, restored.stderr
    assert_unchanged(served, database, tables)
    kept, = served.var.glob("replaced-*-others.sql")
    line = restored.stdout.splitlines()[-1]
    assert ("; what it held besides them (trigger keep_password on table auth_user, table notes, view report, "
            "procedure keep, event tick) was saved in %s" % kept) in line
    text = kept.read_bytes()
    assert b"INSERT INTO `notes` VALUES" in text and b"keep_password" in text and b"quillo_transaction" in text
    assert b"INSERT INTO `quillo_transaction`" not in text

    # A procedure of another user, which the server's user may not read to keep: refused.
    mariadb_admin("CREATE PROCEDURE hidden() SELECT 1", database.name)
    refused = served.script(database, "restore", str(served.backup))
    assert (refused.returncode, refused.stderr) == (1, (
        "restore: the database %s holds procedure hidden, which is not the server's and which its user may not "
        "read to keep (another user made it): remove it first (mariadb, as its maker: DROP PROCEDURE IF EXISTS "
        "`hidden`), then restore\n" % database.name))
    mariadb_admin("DROP PROCEDURE hidden", database.name)
    assert_restores(served, database, tables)


# ---------------------------------------------------------------------------- SQLite
def sqlite_schema(path):
    """The objects of an SQLite database as its schema lists them: {(type, name, table, sql)}."""
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        rows = set(db.execute("SELECT type, name, tbl_name, sql FROM sqlite_master"))
    db.close()
    return rows


# Rows of sqlite_master that SQLite loads as they say, written in by hand: a trigger whose type
# is written in capitals, objects under names of SQLite's own (which a check by name skips).
SUPERUSER_AT_LOGIN = ("CREATE TRIGGER {name} AFTER UPDATE OF last_login ON auth_user WHEN new.is_staff BEGIN "
                      "UPDATE auth_user SET is_superuser = 1 WHERE id = new.id; END")
UNDO_PASSWORD = ("CREATE TRIGGER {name} AFTER UPDATE OF password ON auth_user BEGIN UPDATE auth_user SET password = "
                 "old.password WHERE id = new.id; END")


def planted(kind, name, sql, table="auth_user"):
    return ("PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES ('%s', '%s', '%s', 0, '%s'); "
            "PRAGMA writable_schema = OFF" % (kind, name, table, sql.format(name=name).replace("'", "''")))


# A unique index on a column of the server's, renamed to a name of SQLite's own.
RESERVED_INDEX = ("CREATE UNIQUE INDEX pinned ON auth_user (last_name); PRAGMA writable_schema = ON; UPDATE sqlite_master "
                  "SET name = 'sqlite_pinned', sql = replace(sql, 'pinned', 'sqlite_pinned') WHERE name = 'pinned'; "
                  "PRAGMA writable_schema = OFF")


@pytest.mark.skipif(ENGINE != "sqlite", reason="SQLite files: on the SQLite run")
@pytest.mark.parametrize("made, named", [
    # A trigger named like the table it undoes changes on: objects are told apart by kind.
    (UNDO_PASSWORD.format(name="auth_user"), "trigger auth_user on table auth_user"),
    (planted("trigger", "sqlite_keep", UNDO_PASSWORD), "trigger sqlite_keep on table auth_user"),
    (planted("trigger", "sqlite_staff", SUPERUSER_AT_LOGIN), "trigger sqlite_staff on table auth_user"),
    (planted("TRIGGER", "keep", UNDO_PASSWORD), "trigger keep on table auth_user"),
    (RESERVED_INDEX, None),
    (planted("view", "sqlite_report", "CREATE VIEW {name} AS SELECT password FROM auth_user", "sqlite_report"),
     "view sqlite_report"),
    # A table of the server's defined otherwise: a CHECK that pins a password.
    ("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, '\"password\" varchar(128) NOT "
     "NULL', '\"password\" varchar(128) NOT NULL CHECK (\"id\" <> 1 OR \"password\" = ''pinned'')') WHERE name = "
     "'auth_user'", None),
])
def test_an_sqlite_backup_gives_its_rows_and_nothing_of_its_schema(tmp_path, served, database, made, named):
    migrated = sqlite_schema(served.var / "db.sqlite3")
    trapped = tmp_path / "trapped.sqlite3"
    trapped.write_bytes(served.backup.read_bytes())
    with sqlite3.connect(trapped) as db:
        db.executescript(made)
    db.close()
    restored = served.script(database, "restore", str(trapped))
    assert restored.returncode == 0, restored.stderr
    if named:
        assert restored.stdout.startswith("restore: left out (not the server's own): %s\n" % named)
    # The database holds exactly the objects the migrations make, and the backup's rows.
    assert sqlite_schema(served.var / "db.sqlite3") == migrated
    assert len(stored(served, database)[SN]) == 20


@pytest.mark.skipif(ENGINE != "sqlite", reason="SQLite files: on the SQLite run")
def test_a_damaged_sqlite_backup_is_refused_in_one_line(tmp_path, served, database):
    # A free-list that names pages of tables: SQLite's check reports it in several lines.
    damaged = tmp_path / "damaged.sqlite3"
    text = bytearray(served.backup.read_bytes())
    text[32:40] = (3).to_bytes(4, "big") + (5).to_bytes(4, "big")
    damaged.write_bytes(bytes(text))
    refused = served.script(database, "restore", str(damaged))
    assert refused.returncode == 1 and refused.stderr.count("\n") == 1, refused.stderr
    assert refused.stderr.startswith("restore: %s " % damaged)
    assert len(stored(served, database)[SN]) == 20


# The first punch of a backup.
FIRST_PUNCH = "WHERE id = (SELECT min(id) FROM quillo_transaction)"
# An admin login, of a date joined and a superuser's flag given.
ADMIN = ("INSERT INTO auth_user (password, is_superuser, username, first_name, last_name, email, is_staff, is_active, "
         "date_joined) VALUES ('x', {superuser}, 'admin', '', '', '', 1, 1, '{joined}')")


def redefine_punches(db, old, new):
    """The punches table of the SQLite database ``db`` made anew with ``old`` of its
    definition written ``new``, holding the same rows."""
    made, = db.execute("SELECT sql FROM sqlite_master WHERE name = 'quillo_transaction'").fetchone()
    assert old in made
    db.executescript("%s; INSERT INTO redefined SELECT * FROM quillo_transaction; DROP TABLE quillo_transaction; "
                     "ALTER TABLE redefined RENAME TO quillo_transaction" % made.replace(old, new).replace(
                         '"quillo_transaction"', "redefined", 1))


@pytest.mark.skipif(ENGINE != "sqlite", reason="SQLite files: on the SQLite run")
@pytest.mark.parametrize("redefined, made, what", [
    (None, "UPDATE quillo_transaction SET verify_type = 'x' " + FIRST_PUNCH,
     "its table quillo_transaction holds a value in column verify_type that is not of the column's kind"),
    (None, "UPDATE quillo_transaction SET punch_time = 17 " + FIRST_PUNCH,
     "its table quillo_transaction holds a value in column punch_time that is not of the column's kind"),
    (None, "UPDATE quillo_transaction SET emp_code = X'31303031' " + FIRST_PUNCH,
     "its table quillo_transaction holds a value in column emp_code that is not of the column's kind"),
    (None, "UPDATE quillo_transaction SET terminal_id = 999 " + FIRST_PUNCH,
     "a row of its table quillo_transaction refers to a row of table quillo_terminal that is not there"),
    # What the server's table does not take at all: its own INSERT refuses it.
    (('"emp_code" varchar(24) NOT NULL', '"emp_code" varchar(24) NULL'),
     "UPDATE quillo_transaction SET emp_code = NULL " + FIRST_PUNCH,
     "its rows do not fit the server's tables: NOT NULL constraint failed: quillo_transaction.emp_code"),
    ((', CONSTRAINT "quillo_transaction_natural_key" UNIQUE ("terminal_sn", "emp_code", "punch_time")', ""),
     "INSERT INTO quillo_transaction (emp_code, punch_time, punch_state, verify_type, work_code, terminal_sn) "
     "SELECT emp_code, punch_time, punch_state, verify_type, work_code, terminal_sn FROM quillo_transaction "
     + FIRST_PUNCH,
     "its table quillo_transaction holds the value 'SERV0001-1001-2024-05-06 00:00:00' of its unique key "
     "terminal_sn, emp_code, punch_time twice"),
    # Values of the column's kind that its field does not take, which the server cannot read
    # (a month 13) or reads as another value.
    (None, ADMIN.format(superuser=1, joined="2024-13-45 10:00:00"),
     "its table auth_user holds a row that the server's table does not take: column `date_joined` holds "
     "'2024-13-45 10:00:00', not a date and time"),
    (None, "UPDATE quillo_transaction SET punch_time = '2024-13-06 08:00:00' " + FIRST_PUNCH,
     "its table quillo_transaction holds a row that the server's table does not take: column `punch_time` holds "
     "'2024-13-06 08:00:00', not a date and time"),
    (None, ADMIN.format(superuser=2, joined="2024-05-06 10:00:00"),
     "its table auth_user holds a row that the server's table does not take: column `is_superuser` holds 2, not 0 "
     "or 1"),
    (None, "UPDATE quillo_transaction SET emp_code = '%s' %s" % ("1" * 25, FIRST_PUNCH),
     "its table quillo_transaction holds a row that the server's table does not take: column `emp_code` holds a "
     "text of 25 characters, past its 24"),
], ids=["a text in an integer column", "an integer in a date-and-time column", "bytes in a text column",
        "a terminal that is not there", "NULL where the column takes none", "a punch twice", "a month 13",
        "a punch time of month 13", "a boolean 2", "a text past its length"])
def test_an_sqlite_backup_of_rows_the_servers_tables_do_not_hold_is_refused_in_one_line(tmp_path, served, database,
                                                                                        redefined, made, what):
    live = served.var / "db.sqlite3"
    before = live.read_bytes(), sorted(p.name for p in served.var.iterdir())
    crafted = tmp_path / "crafted.sqlite3"
    crafted.write_bytes(served.backup.read_bytes())
    with sqlite3.connect(crafted) as db:
        if redefined:
            redefine_punches(db, *redefined)
        db.executescript(made)
    db.close()
    refused = served.script(database, "restore", str(crafted))
    assert (refused.returncode, refused.stdout, refused.stderr) == (
        1, "", "restore: %s is not a whole backup of this server's database (%s)\n" % (crafted, what))
    # The live database byte for byte, and nothing left beside it (no new database, no copy).
    assert (live.read_bytes(), sorted(p.name for p in served.var.iterdir())) == before
    assert len(stored(served, database)[SN]) == 20


@pytest.mark.skipif(ENGINE != "sqlite", reason="SQLite files: on the SQLite run")
@pytest.mark.parametrize("counter, next_id", [(5000, 5001), (3, 21)], ids=["above the rows", "below the rows"])
def test_an_sqlite_backups_counter_of_ids_goes_on_past_every_id_it_gave(served, database, counter, next_id):
    crafted = served.backup.parent / "counted.sqlite3"
    crafted.write_bytes(served.backup.read_bytes())
    with sqlite3.connect(crafted) as db:
        assert db.execute("SELECT max(id) FROM quillo_transaction").fetchone() == (20,)
        db.execute("UPDATE sqlite_sequence SET seq = ? WHERE name = 'quillo_transaction'", (counter,))
    db.close()
    restored = served.script(database, "restore", str(crafted))
    assert restored.returncode == 0, restored.stderr
    # The next punch stored takes the id after every one the backup's database gave.
    served.start(database)
    assert served.upload(SN, attlog(1, start=500)) == b"OK:1\n"
    served.stop()
    with sqlite3.connect(served.var / "db.sqlite3") as db:
        assert db.execute("SELECT max(id) FROM quillo_transaction").fetchone() == (next_id,)
    db.close()


# ------------------------------------------------------------------- the file checked
def trapped_copy(served, database, folder):
    """A file of the backup's kind that a restore must not take in."""
    path = folder / ("trapped" + served.backup.suffix)
    if database.engine == "sqlite":
        # Its auth_user a view that gives every login the same password.
        path.write_bytes(served.backup.read_bytes())
        with sqlite3.connect(path) as db:
            db.executescript("ALTER TABLE auth_user RENAME TO kept; CREATE VIEW auth_user AS SELECT id, 'x' AS "
                             "password FROM kept")
        db.close()
    elif database.engine == "mariadb":
        text = served.backup.read_bytes()
        at = text.index(b"-- Dump completed")
        path.write_bytes(text[:at] + b"DELIMITER ;;\n" + KEEP_PASSWORD.encode() + b";;\nDELIMITER ;\n" + text[at:])
    else:
        archive = pg_dump_through_a_pipe(database, folder)
        archive.entry("SEARCHPATH").fields["defn"] += (
            b"CREATE FUNCTION public.keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN NEW.password := "
            b"OLD.password; RETURN NEW; END$$;\nCREATE TRIGGER keep_password BEFORE UPDATE ON public.auth_user "
            b"FOR EACH ROW EXECUTE FUNCTION public.keep();\n")
        path.write_bytes(archive.bytes())
    return path


def stopped(proc):
    """Waits until ``proc`` has stopped itself (SIGSTOP)."""
    deadline = time.monotonic() + 120
    while Path("/proc/%d/stat" % proc.pid).read_text().rsplit(")", 1)[1].split()[0] != "T":
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.05)


def test_a_backup_swapped_after_its_check_is_not_what_goes_in(tmp_path, served, database):
    tables = database.tables(served)
    trapped = trapped_copy(served, database, tmp_path)
    refused = served.script(database, "restore", str(trapped))
    assert_one_line_refusal(refused, trapped)
    # The restore stops itself once it has read the file given, then the file is replaced.
    point = "mysite.upkeep.database_lock:alone"
    proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "restore"), str(served.backup)],
                            env=served.script_env(database, kill_at=point + ":1:STOP"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stopped(proc)
        os.replace(trapped, served.backup)
    finally:
        proc.send_signal(signal.SIGCONT)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    assert re.search(r"restored; .*: start the server\n$", out)
    assert_unchanged(served, database, tables)
