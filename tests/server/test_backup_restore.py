"""scripts/backup and scripts/restore as an operator runs them beside scripts/start, and a
data folder whose cache was filled from another database: no punch is lost or stored under
another terminal because the cache remembered the database it replaced."""
import collections
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

pytest.importorskip("uvicorn")

from installation import (ENGINE, ROOT, Database, Installation, backup_path, django_code,  # noqa: E402
                          made_backup, record_of, stored, terminal_ids)
from server_harness import attlog, body_of, free_port, punches, redis_command  # noqa: E402


@pytest.fixture
def installation(tmp_path):
    made = Installation(tmp_path)
    yield made
    made.stop()


def test_a_restored_backup_asks_the_terminal_for_every_punch_it_lost(tmp_path, installation, database):
    from mysite.core.nqtools import OldEncodeTime

    sn = "BACK0001"
    installation.prepare(database, sn)
    installation.start(database)
    assert installation.handshake(sn).startswith(b"GET OPTION FROM: " + sn.encode())
    assert installation.upload(sn, attlog(100)) == b"OK:100\n"

    made = installation.script(database, "backup", str(tmp_path / "backups"))
    assert made.returncode == 0, made.stderr
    backup = Path(made.stdout.splitlines()[-1])
    assert backup.parent == tmp_path / "backups" and stat.S_IMODE(backup.stat().st_mode) == 0o600
    # After the backup, the terminal goes on; its stamp moves past these punches.
    assert installation.upload(sn, attlog(100, start=100)) == b"OK:100\n"

    refused = installation.script(database, "restore", str(backup))
    assert refused.returncode == 1 and re.fullmatch(
        r"restore: the server of %s is running \(held by process %d \(python -m mysite.serving.worker\)\): stop it "
        r"first \(Ctrl-C, or systemctl stop\), then restore\n" % (re.escape(str(installation.var)), installation.proc.pid),
        refused.stderr), refused.stderr
    assert len(stored(installation, database)[sn]) == 200

    installation.stop()
    restored = installation.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    assert restored.stdout.splitlines()[-1].endswith("the cache was emptied: start the server")
    if ENGINE == "sqlite":
        # The replaced database, moved aside with its log, still holds every punch.
        aside, = [p for p in installation.var.iterdir() if re.fullmatch(r"db\.sqlite3\.replaced-[0-9-]+", p.name)]
        with sqlite3.connect(aside) as replaced:
            assert replaced.execute("SELECT count(*) FROM quillo_transaction").fetchone() == (200,)
    assert len(stored(installation, database)[sn]) < 200

    # The terminal sends again every punch newer than the stamp its handshake gives.
    installation.start(database)
    stamp = int(re.search(rb"\nStamp=(\d+)\n", installation.handshake(sn)).group(1))
    lines = [line for line in attlog(200).decode().splitlines() if OldEncodeTime(line.split("\t")[1]) > stamp]
    assert len(lines) >= 100   # at least what came after the backup
    assert installation.upload(sn, ("\n".join(lines) + "\n").encode()) == b"OK:%d\n" % len(lines)
    rows = stored(installation, database)[sn]
    assert sorted(rows) == sorted(punches(200)) and max(collections.Counter(rows).values()) == 1


@pytest.mark.skipif(ENGINE != "postgres", reason="switches from SQLite to PostgreSQL: on the PostgreSQL run")
def test_a_data_folder_switched_to_another_database_serves_no_stale_terminal(installation, database):
    sqlite = Database("sqlite")
    # The terminal is served from SQLite and cached; the new database has another terminal
    # under the same key (both number their rows from 1).
    installation.prepare(sqlite, "OLD00001")
    installation.start(sqlite)
    assert installation.handshake("OLD00001").startswith(b"GET OPTION FROM: OLD00001")
    assert body_of(installation.get("/quillo/getrequest?SN=OLD00001")) != b"UNKNOWN Device"
    installation.stop()
    installation.prepare(database, "NEW00001")

    installation.start(database)
    # The stale terminal's first request stores nothing; its handshake registers it.
    assert installation.upload("OLD00001", attlog(10)) == b"OK\n"
    assert stored(installation, database) == {}
    assert installation.handshake("OLD00001") == b"Not Authorized"
    said = installation.log_path.read_text()
    assert "start: the cache was filled from another database (sqlite %s" % (installation.var / "db.sqlite3") in said
    assert installation.upload("NEW00001", attlog(5)) == b"OK:5\n"
    assert sorted(stored(installation, database)["NEW00001"]) == sorted(punches(5))

    # A backup without the database settings (a cron line, say) backs up the database the
    # data folder serves now, not the SQLite file it served before.
    made = backup_path(installation.script(types.SimpleNamespace(env={}), "backup", str(installation.var.parent / "b")))
    assert made.name.startswith("postgres-%s-" % database.name) and made.read_bytes().startswith(b"PGDMP")

    # A restart with the database settings forgotten serves the SQLite file the folder kept:
    # the line names it.
    installation.stop()
    installation.start(types.SimpleNamespace(env={}))
    assert "so that terminals are read from this one (sqlite %s, made " % (installation.var / "db.sqlite3") \
        in installation.said()


@pytest.mark.parametrize("given, file, line", [
    ("a text file", b"hello\n",
     "restore: {file} is not a backup of this server (an SQLite database, a PostgreSQL custom dump or a MariaDB "
     "dump)"),
    ("a dump of another kind", b"PGDMP\x01\x0e\x00" if ENGINE != "postgres" else b"SQLite format 3\x00",
     "restore: {file} is {kind}, but the configured database is DB_ENGINE={engine}: restore it into a database "
     "of its own kind (DB_ENGINE={other})"),
    ("a data folder of another user", None,
     "restore: the data folder {var} belongs to user nobody: run scripts/restore as that user (runuser -u nobody "
     "-- ...)"),
])
def test_a_refused_restore_is_one_line_and_changes_nothing(tmp_path, installation, database, given, file, line):
    installation.prepare(database, "KEEP0001")
    backup = tmp_path / "given.bin"
    if file is None:
        made = installation.script(database, "backup", str(tmp_path / "backups"))
        backup = Path(made.stdout.splitlines()[-1])
        os.chown(installation.var, 65534, 65534)
    else:
        backup.write_bytes(file)
    before = sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in installation.var.rglob("*"))
    refused = installation.script(database, "restore", str(backup))
    other = "postgres" if ENGINE != "postgres" else "sqlite"
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr == line.format(
        file=backup, var=installation.var, engine=ENGINE, other=other,
        kind="a PostgreSQL dump" if other == "postgres" else "an SQLite database") + "\n"
    assert sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in installation.var.rglob("*")) == before


# ------------------------------------------------------------------ one set of settings
@pytest.fixture
def redis_url(tmp_path):
    """A Redis server of the test's own, with a password: its URL."""
    port = free_port()
    command = redis_command(port)
    if command is None:
        pytest.skip("no redis-server")
    server = subprocess.Popen([*command, "--requirepass", "s3cret-word"], stdout=subprocess.DEVNULL)
    url = "redis://:s3cret-word@127.0.0.1:%d/0" % port
    import redis

    deadline = time.monotonic() + 20
    while True:
        try:
            redis.Redis.from_url(url).ping()
            break
        except redis.RedisError:
            assert time.monotonic() < deadline, "redis-server did not start"
            time.sleep(0.1)
    yield url
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=30)


def keys_of(url, prefix):
    import redis

    return sorted(redis.Redis.from_url(url).scan_iter(match=prefix + ":*"))


def terminal_records(url, prefix, sn):
    """The keys of the cached records of terminal ``sn`` under ``prefix``, one per key version
    (the keys that expire on their own, such as the health check's, are not looked at)."""
    from mysite.quillo import cache_key

    return [key for key in keys_of(url, prefix) if key.split(b":", 2)[2] == (cache_key.TERMINAL_CACHE % sn).encode()]


def test_the_scripts_take_the_servers_cache_and_refuse_another(tmp_path, installation, database, redis_url):
    sn = "UNIT0001"
    cache = dict(CACHE_BACKEND="redis", REDIS_URL=redis_url)
    installation.prepare(database, sn)
    installation.start(database, **cache)
    installation.handshake(sn)
    assert installation.upload(sn, attlog(100)) == b"OK:100\n"
    # The start recorded what it serves with, without the password.
    record = record_of(installation)["settings"]
    assert record["REDIS_URL"] == redis_url.replace(":s3cret-word@", "") and record["QUILLO_UNIT"] == "u1"
    assert "s3cret-word" not in (installation.var / "serving.json").read_text()
    backup = made_backup(installation, database, tmp_path / "backups")
    assert installation.upload(sn, attlog(100, start=100)) == b"OK:100\n"
    installation.stop()
    cached = terminal_records(redis_url, "u1", sn)
    assert cached

    # Given another cache than the server's, the restore refuses and changes nothing.
    refused = installation.script(database, "restore", str(backup), QUILLO_UNIT="u2", **cache)
    assert (refused.returncode, refused.stderr) == (1, (
        "restore: the server of {var} serves with QUILLO_UNIT=u1, not QUILLO_UNIT=u2 as given here: give the "
        "server's own settings, or leave them out (they are read from {var}/serving.json); where the server is to "
        "use these, start it once with them, which records them\n").format(var=installation.var))
    assert len(stored(installation, database)[sn]) == 200 and terminal_records(redis_url, "u1", sn) == cached

    # Without the password, which the record does not keep, the line names the setting.
    refused = installation.script(database, "restore", str(backup))
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr.startswith("restore: the cache refused the login (") and refused.stderr.endswith(
        "): give REDIS_URL with the password the server is given (the data folder's record keeps none); nothing was "
        "changed\n") and refused.stderr.count("\n") == 1, refused.stderr
    assert len(stored(installation, database)[sn]) == 200 and terminal_records(redis_url, "u1", sn) == cached

    # A data folder of an earlier release has no record: the restore empties the cache it is
    # given, not the server's; the database's mark tells the next start all the same.
    (installation.var / "serving.json").unlink()
    restored = installation.script(database, "restore", str(backup), QUILLO_UNIT="u2", **cache)
    assert restored.returncode == 0, restored.stderr
    assert terminal_records(redis_url, "u1", sn) == cached
    installation.start(database, **cache)
    # The same database, given a new mark by the restore: not another database.
    assert "start: the cache was filled from this database before a restore or a copy put back by hand gave it " \
        "a new mark (then " in installation.said() and "another database" not in installation.said()
    assert installation.resend(sn, 200) >= 100
    rows = stored(installation, database)[sn]
    assert sorted(rows) == sorted(punches(200)) and len(rows) == 200


def test_a_command_run_by_hand_in_the_data_folder_uses_the_servers_database(tmp_path, database):
    # The server is given its database (with SQLite, a file outside the data folder); the
    # README's createsuperuser in the data folder gives none of the DB_* but the password.
    served = {"DB_NAME": str(tmp_path / "data" / "served.sqlite3")} if ENGINE == "sqlite" else {}
    (tmp_path / "data").mkdir()
    installation = Installation(tmp_path, **served)
    installation.prepare(database, "ADMN0001")
    installation.start(database)
    installation.stop()
    env = dict({name: value for name, value in installation.base.items() if name != "DB_NAME"},
               DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY_FILE=str(installation.var / "secret_key"),
               DJANGO_SUPERUSER_USERNAME="admin", DJANGO_SUPERUSER_PASSWORD="choose-a-password",
               DJANGO_SUPERUSER_EMAIL="admin@example.com",
               **{name: value for name, value in database.env.items() if name == "DB_PASSWORD"})
    made = subprocess.run([str(Path(sys.executable).with_name("django-admin")), "createsuperuser", "--noinput"],
                          cwd=installation.var, env=env, capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    assert not (installation.var / "db.sqlite3").exists()
    assert django_code(installation, database, "from django.contrib.auth.models import User\n"
                                               "print(*User.objects.values_list('username', flat=True))") == "admin\n"


def two_data_folders(tmp_path):
    """Two installations, in the folders first and second of ``tmp_path``."""
    made = []
    for name in ("first", "second"):
        (tmp_path / name).mkdir()
        made.append(Installation(tmp_path / name))
    return made


@pytest.mark.skipif(ENGINE != "sqlite", reason="two SQLite databases: on the SQLite run")
def test_two_servers_of_two_databases_on_one_cache_never_read_each_others_entries(tmp_path, database, redis_url):
    import redis

    cache = dict(CACHE_BACKEND="redis", REDIS_URL=redis_url)
    first, second = two_data_folders(tmp_path)
    try:
        # One terminal serial known to both, under another row in each database.
        first.prepare(database, "OTHR0001", "SHAR0001")
        second.prepare(database, "SHAR0001")
        first.start(database, **cache)
        assert first.handshake("SHAR0001").startswith(b"GET OPTION FROM: SHAR0001")
        cached = terminal_records(redis_url, "u1", "SHAR0001")
        # The cache's records of which database filled it are gone (a Redis restart without
        # persistence, eviction, a key deleted by hand); the second server starts on the
        # same Redis database and prefix.
        client = redis.Redis.from_url(redis_url)
        client.delete(*[key for key in client.scan_iter(match="u1:*") if key.endswith(b":quillo_cache_origin")])
        second.start(database, **cache)
        assert second.handshake("SHAR0001").startswith(b"GET OPTION FROM: SHAR0001")
        records = terminal_records(redis_url, "u1", "SHAR0001")
        assert len(cached) == 1 and len(records) == 2 and cached[0] in records   # one of each server
        for round in range(5):
            assert first.upload("SHAR0001", attlog(1, start=round)) == b"OK:1\n"
            assert second.upload("SHAR0001", attlog(1, start=100 + round)) == b"OK:1\n"
        # Each server stored every upload under its own row of the terminal.
        assert sorted(stored(first, database)["SHAR0001"]) == sorted(punches(5))
        assert sorted(stored(second, database)["SHAR0001"]) == sorted(punches(5, start=100))
        assert "OTHR0001" not in stored(first, database)
    finally:
        first.stop()
        second.stop()


# What an operator does to a terminal in the admin pages: delete it, or place it in the area
# terminals are served in (a save, which forgets the terminal's cached record, as the admin's does).
TERMINAL_ADMIN = """
import sys
from mysite.personnel.models import Area
from mysite.quillo.models import Terminal
action, sn = sys.argv[1:]
terminal = Terminal.objects.get(sn=sn)
if action == "delete":
    terminal.delete()
else:
    terminal.area = Area.objects.get(area_name="Served hall")
    terminal.save()
"""


def test_a_database_restored_from_anothers_backup_never_reads_its_entries_on_one_cache(tmp_path, database,
                                                                                      redis_url):
    # A staging copy of production (B, restored from production A's backup), left on
    # production's Redis and key prefix.
    cache = dict(CACHE_BACKEND="redis", REDIS_URL=redis_url, QUILLO_UNIT="u1")
    staging = Database(ENGINE)
    first, second = two_data_folders(tmp_path)
    try:
        first.prepare(database, "SHAR0001", "OTHR0001")
        first.start(database, **cache)
        assert first.handshake("SHAR0001").startswith(b"GET OPTION FROM: SHAR0001")
        assert first.upload("SHAR0001", attlog(5)) == b"OK:5\n"
        backup = made_backup(first, database, tmp_path / "backups")
        # A terminal that registers with A after the backup: its row takes the next id.
        assert first.handshake("LATE0001") == b"Not Authorized"

        second.prepare(staging)
        second.start(staging, **cache)
        second.stop()
        restored = second.script(staging, "restore", str(backup), **cache)
        assert restored.returncode == 0, restored.stderr
        second.start(staging, **cache)
        # In B the terminal is deleted, registers again at its next handshake and is placed:
        # its row in B is a new one, under the id A's late terminal has.
        django_code(second, staging, TERMINAL_ADMIN, "delete", "SHAR0001", **cache)
        assert second.handshake("SHAR0001") == b"Not Authorized"
        django_code(second, staging, TERMINAL_ADMIN, "place", "SHAR0001", **cache)
        ids = terminal_ids(first, database)
        assert terminal_ids(second, staging)["SHAR0001"] == ids["LATE0001"] != ids["SHAR0001"]

        # B serves the terminal, then it uploads to both.
        assert second.handshake("SHAR0001").startswith(b"GET OPTION FROM: SHAR0001")
        for round in range(5):
            assert first.upload("SHAR0001", attlog(1, start=10 + round)) == b"OK:1\n"
            assert second.upload("SHAR0001", attlog(1, start=100 + round)) == b"OK:1\n"
        # A stored every upload under its own row of the terminal, and B under its new one
        # (the punches of B's deleted row keep no terminal).
        assert {sn: sorted(rows) for sn, rows in stored(first, database).items()} == {
            "SHAR0001": sorted(punches(5) | punches(5, start=10))}
        assert {sn: sorted(rows) for sn, rows in stored(second, staging).items()} == {
            None: sorted(punches(5)), "SHAR0001": sorted(punches(5, start=100))}
    finally:
        first.stop()
        second.stop()
        staging.drop()


# ------------------------------------------------------------------------ the files
@pytest.mark.skipif(ENGINE != "sqlite", reason="SQLite files: on the SQLite run")
def test_an_sqlite_backup_is_taken_by_its_path_and_must_hold_only_the_servers_tables(tmp_path, installation,
                                                                                      database):
    installation.prepare(database, "FILE0001")
    installation.start(database)
    installation.handshake("FILE0001")
    installation.upload("FILE0001", attlog(30))
    # A link planted where a backup of an earlier release wrote its partial copy, this second
    # or the next ones, is not followed.
    folder = tmp_path / "site#2"
    folder.mkdir()
    planted = tmp_path / "planted"
    planted.write_bytes(b"keep me")
    now = time.time()
    for second in range(8):
        name = "sqlite-db-%s.sqlite3.partial" % time.strftime("%Y%m%d-%H%M%S", time.localtime(now + second))
        (folder / name).symlink_to(planted)
    backup = made_backup(installation, database, folder)
    assert planted.read_bytes() == b"keep me" and backup.parent == folder
    installation.stop()

    # A file of the same name and a # beside it is not the backup read.
    decoy = Path(str(backup) + "#y")
    decoy.write_bytes(b"SQLite format 3\x00" + b"\x00" * 200)
    refused = installation.script(database, "restore", str(decoy))
    # Its header is none a database has: it is read as what it is before anything is copied.
    assert refused.returncode == 1 and refused.stderr == (
        "restore: %s is not a whole backup of this server's database (its header gives no page size a database "
        "has)\n" % decoy)
    decoy.unlink()
    restored = installation.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    assert sorted(p.name for p in folder.iterdir() if not p.is_symlink()) == [backup.name]   # no -wal, no -shm

    # A trigger the server's tables do not have (one that undoes a change of a password).
    trapped = tmp_path / "trapped.sqlite3"
    shutil.copy(backup, trapped)
    conn = sqlite3.connect(trapped)
    conn.execute("CREATE TRIGGER keep_password AFTER UPDATE OF password ON auth_user BEGIN "
                 "UPDATE auth_user SET password = old.password WHERE id = new.id; END")
    conn.commit()
    conn.close()
    # Only the rows of the server's tables come from the file: the trigger stays out, named.
    restored = installation.script(database, "restore", str(trapped))
    assert restored.returncode == 0, restored.stderr
    assert restored.stdout.startswith(
        "restore: left out (not the server's own): trigger keep_password on table auth_user\n")
    assert database.extra_objects(installation) == set()
    assert not list(installation.var.glob("db.sqlite3.restoring*"))


def sparse(path, head, size):
    """A file of ``size`` bytes at ``path``: ``head``, then holes."""
    with open(path, "wb") as fh:
        fh.write(head)
        fh.truncate(size)
    return path


def sqlite_head(backup, pages):
    """The first bytes of the SQLite backup ``backup`` as they are where the database has
    ``pages`` pages of 64 KiB."""
    head = bytearray(backup.read_bytes()[:100])
    head[16:18], head[28:32] = (1).to_bytes(2, "big"), pages.to_bytes(4, "big")
    return bytes(head)


# A sparse file (parts never written, as no backup has them) is refused before a byte is
# copied, whatever its header says, and whether or not its disk would have room for it.
HOLES = ("{file} is not a whole backup of this server's database (it is a sparse file, whose {size} bytes hold parts "
         "that were never written, from byte {hole} on: a backup is written whole)\n")


@pytest.mark.parametrize("given", ["zeros", "an SQLite backup with holes behind its header",
                                   "an SQLite backup cut short", "3 GiB of holes behind a header that names them",
                                   "more than the data folder's disk holds"])
def test_a_file_is_read_before_it_is_copied_and_no_copy_fills_the_disk(tmp_path, served, database, given):
    if given.startswith("an SQLite") and ENGINE != "sqlite":
        pytest.skip("an SQLite backup's header: on the SQLite run")
    file = tmp_path / "given.bin"
    room = os.statvfs(served.var).f_bavail * os.statvfs(served.var).f_frsize
    if given == "zeros":
        sparse(file, b"", 2 * 2**30)
        line = ("{file} is not a backup of this server (an SQLite database, a PostgreSQL custom dump or a MariaDB "
                "dump)\n")
    elif given == "an SQLite backup with holes behind its header":
        sparse(file, served.backup.read_bytes()[:100], 2 * 2**30)
        line = ("{file} is not a whole backup of this server's database (it holds 2147483648 bytes, where its "
                "header gives %d: it was cut short, or is no database file)\n" % served.backup.stat().st_size)
    elif given == "an SQLite backup cut short":
        file.write_bytes(served.backup.read_bytes()[:served.backup.stat().st_size // 2])
        line = ("{file} is not a whole backup of this server's database (it holds %d bytes, where its header gives "
                "%d: it was cut short, or is no database file)\n" % (served.backup.stat().st_size // 2,
                                                                      served.backup.stat().st_size))
    else:
        pages = (room + 2**30) // 2**16 if given.startswith("more") else 3 * 2**30 // 2**16
        head = (sqlite_head(served.backup, pages) if ENGINE == "sqlite"
                else served.backup.read_bytes()[:100])
        sparse(file, head, pages * 2**16)
        with open(file, "rb") as fh:
            hole = os.lseek(fh.fileno(), 0, os.SEEK_HOLE)
        line = HOLES.format(file="{file}", size=pages * 2**16, hole=hole)
    before = sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in served.var.rglob("*"))
    # The restore may write 200 MiB at most: a copy of the file would stop it.
    refused = subprocess.run(["bash", "-c", 'ulimit -f 204800 && exec bash "$0" "$1"',
                              str(ROOT / "scripts" / "restore"), str(file)],
                             env=served.script_env(database), capture_output=True, text=True, timeout=300)
    assert (refused.returncode, refused.stdout) == (1, ""), refused.stderr
    assert refused.stderr == "restore: " + line.format(file=file)
    assert sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in served.var.rglob("*")) == before


@pytest.mark.skipif(ENGINE != "sqlite", reason="SQLite files: on the SQLite run")
def test_a_replaced_database_restored_back_leaves_nothing_beside_it(served, database):
    restored = served.script(database, "restore", str(served.backup))
    assert restored.returncode == 0, restored.stderr
    aside, = served.var.glob("db.sqlite3.replaced-*")
    # The copy aside is a database of the write-ahead log, as the server made it.
    back = served.script(database, "restore", str(aside))
    assert back.returncode == 0, back.stderr
    assert sorted(p.name for p in served.var.iterdir() if "sqlite3" in p.name or p.name.startswith(".")) == sorted(
        ["db.sqlite3", "db.sqlite3.server.lock", aside.name,
         next(p.name for p in served.var.glob("db.sqlite3.replaced-*") if p != aside)])


@pytest.mark.parametrize("script, where, folder, line", [
    ("backup", "missing", None,
     "backup: there is no data folder at {var}: give the server's data folder in QUILLO_VAR_DIR"),
    ("restore", "missing", None,
     "restore: there is no data folder at {var}: give the server's data folder in QUILLO_VAR_DIR (a new one is "
     "made by the server's first start)"),
    ("backup", "served", "{tmp}/a-file/backups",
     "backup: the backup folder {tmp}/a-file/backups cannot be made (Not a directory)"),
])
def test_a_wrong_folder_is_one_line_and_makes_nothing(tmp_path, installation, database, script, where, folder,
                                                      line):
    (tmp_path / "a-file").write_text("")
    if where == "served":
        installation.prepare(database, "WRONG001")
    before = sorted(tmp_path.rglob("*"))
    given = [folder.format(tmp=tmp_path)] if folder else [str(tmp_path / "any.sqlite3")] * (script == "restore")
    refused = installation.script(database, script, *given)
    assert (refused.returncode, refused.stdout, refused.stderr) == (
        1, "", line.format(var=installation.var, tmp=tmp_path) + "\n")
    assert sorted(tmp_path.rglob("*")) == before


@pytest.mark.parametrize("script", ["backup", "restore"])
@pytest.mark.parametrize("given, line", [
    ({"TZ": "Mars/Base"}, "TZ=Mars/Base is not a time zone this machine knows: give one of the names under "
                          "/usr/share/zoneinfo, such as Europe/Berlin, or unset it for UTC"),
    ({"QUILLO_LOG_LEVEL": "loud"},
     "QUILLO_LOG_LEVEL=loud is not a log level: give DEBUG, INFO, WARNING, ERROR or CRITICAL"),
])
def test_settings_the_scripts_cannot_read_are_one_line_naming_the_variable(tmp_path, installation, database, script,
                                                                          given, line):
    installation.prepare(database, "SETS0001")
    before = sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in installation.var.rglob("*"))
    refused = installation.script(database, script, str(tmp_path / "any.sqlite3"), **given)
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", "%s: %s\n" % (script, line))
    assert sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in installation.var.rglob("*")) == before
