"""A data folder copied (cp -a) or moved (mv) is a folder of its own: a backup, restore or
start of it acts on its own database, cache and lock, never on the folder it came from,
and where its record names a database of another folder, it says so in one line and acts on
nothing. An SQLite database that the servers of two folders name has one lock: a restore
into it refuses while a server of either runs."""
import hashlib
import json
import os
import re
import shutil
import sqlite3

import pytest

pytest.importorskip("uvicorn")

from installation import (ENGINE, Installation, made_backup, record_of, served_with_backup,  # noqa: E402
                          stored)
from server_harness import attlog  # noqa: E402

pytestmark = pytest.mark.skipif(ENGINE != "sqlite", reason="SQLite files in data folders: on the SQLite run")

SN = "FOLD0001"


def digest(var):
    """The bytes of the SQLite database of the data folder ``var``, with its log."""
    found = hashlib.sha256()
    for end in ("", "-wal"):
        path = var / ("db.sqlite3" + end)
        found.update(path.read_bytes() if path.exists() else b"-")
    return found.hexdigest()


def punches_in(path):
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        count, = db.execute("SELECT count(*) FROM quillo_transaction").fetchone()
    db.close()
    return count


def other_folder(tmp_path, name):
    """An installation whose data folder is ``tmp_path``/NAME/var, not yet there."""
    (tmp_path / name).mkdir()
    return Installation(tmp_path / name)


@pytest.mark.parametrize("how", ["copied", "moved"])
def test_a_restore_and_a_backup_in_a_copied_or_moved_folder_act_on_its_own_database(tmp_path, database, how):
    prod = served_with_backup(tmp_path, database, SN)   # 20 punches, all in prod.backup
    other = other_folder(tmp_path, how)
    try:
        prod.start(database)
        assert prod.upload(SN, attlog(10, start=20)) == b"OK:10\n"
        if how == "copied":
            # Copied while its server runs, which goes on taking punches.
            shutil.copytree(prod.var, other.var, symlinks=True)
            assert prod.upload(SN, attlog(10, start=30)) == b"OK:10\n"
        else:
            prod.stop()
            os.rename(prod.var, other.var)
        before = digest(prod.var) if how == "copied" else None

        restored = other.script(database, "restore", str(prod.backup))
        assert restored.returncode == 0, restored.stderr
        assert re.search(r"; the replaced database was moved to %s/db\.sqlite3\.replaced-[0-9-]+; the cache was "
                         r"emptied: start the server\n$" % re.escape(str(other.var)), restored.stdout), restored.stdout
        backup = made_backup(other, database, tmp_path / "other-backups")
        assert punches_in(other.var / "db.sqlite3") == 20 and punches_in(backup) == 20

        if how == "copied":
            # The original's database byte for byte, its server serving its own rows.
            assert digest(prod.var) == before
            assert len(stored(prod, database)[SN]) == 40
            assert prod.upload(SN, attlog(1, start=40)) == b"OK:1\n"
        else:
            assert not prod.var.exists()
        # The folder's own start serves its own database (beside the original's server), and
        # records it by its path in the folder.
        other.start(database)
        assert len(stored(other, database)[SN]) == 20
        assert other.upload(SN, attlog(1, start=50)) == b"OK:1\n"
        record = record_of(other)
        assert record["folder"] == str(other.var) and record["settings"]["DB_NAME"] == "db.sqlite3"
        if how == "copied":
            assert len(stored(prod, database)[SN]) == 41
    finally:
        prod.stop()
        other.stop()


def as_an_earlier_release_wrote_it(var):
    """The record of ``var`` as the releases before this one wrote it: every path whole, no
    folder."""
    record = json.loads((var / "serving.json").read_text())
    record.pop("folder", None)
    for name in ("DB_NAME", "QUILLO_CACHE_DIR"):
        record["settings"][name] = str(var / record["settings"][name])
    (var / "serving.json").write_text(json.dumps(record))


@pytest.mark.parametrize("record, names", [
    ("of an earlier release", ["DB_NAME", "QUILLO_CACHE_DIR"]),
    ("naming a database set outside the folder", ["DB_NAME"]),
])
def test_a_copy_whose_record_names_anothers_database_acts_on_nothing(tmp_path, database, record, names):
    shared = tmp_path / "data" / "db.sqlite3"
    if record == "of an earlier release":
        prod = Installation(tmp_path)
    else:
        shared.parent.mkdir()
        prod = Installation(tmp_path, DB_NAME=str(shared))
    prod.prepare(database, SN)
    prod.start(database)
    assert prod.handshake(SN) and prod.upload(SN, attlog(20)) == b"OK:20\n"
    backup = made_backup(prod, database, tmp_path / "backups")
    assert prod.upload(SN, attlog(10, start=20)) == b"OK:10\n"
    prod.stop()
    if record == "of an earlier release":
        as_an_earlier_release_wrote_it(prod.var)
    copy = other_folder(tmp_path, "copy")
    shutil.copytree(prod.var, copy.var, symlinks=True)
    served = shared if shared.exists() else prod.var / "db.sqlite3"
    before = served.read_bytes(), sorted(p.name for p in copy.var.iterdir())
    given = {name: value for name, value in prod.base.items() if name == "DB_NAME"}
    recorded = record_of(copy)["settings"]
    line = ("{copy}/serving.json {source}, and names {named} outside {copy}: nothing of another folder is acted on; "
            "give {names} the {what} the server of {copy} serves ({own} where it serves its own), or start that "
            "server once, which records {them}\n").format(
        copy=copy.var, source="was written for the data folder %s" % prod.var if record != "of an earlier release"
        else "was written by an earlier release, which named every path whole",
        named=", ".join("%s=%s" % (name, recorded[name]) for name in names), names=" and ".join(names),
        what=" and ".join({"DB_NAME": "database", "QUILLO_CACHE_DIR": "cache folder"}[name] for name in names),
        own=" and ".join(str(copy.var / os.path.basename(recorded[name])) for name in names),
        them="them" if len(names) > 1 else "it")
    copy.base = {name: value for name, value in copy.base.items() if name != "DB_NAME"}
    for script, target in (("restore", backup), ("backup", tmp_path / "copy-backups")):
        refused = copy.script(database, script, str(target))
        assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", "%s: %s" % (script, line))
    assert (served.read_bytes(), sorted(p.name for p in copy.var.iterdir())) == before
    assert not (tmp_path / "copy-backups").exists()

    # Given again, the setting is taken: here the database the copy serves itself.
    own = {"DB_NAME": str(copy.var / "db.sqlite3"), "QUILLO_CACHE_DIR": str(copy.var / "cache")}
    if record == "of an earlier release":
        restored = copy.script(database, "restore", str(backup), **{name: own[name] for name in names})
        assert restored.returncode == 0, restored.stderr
        assert served.read_bytes() == before[0] and punches_in(copy.var / "db.sqlite3") == 20
    else:
        # The database set outside the folder, which is both folders' now.
        restored = copy.script(database, "restore", str(backup), **given)
        assert restored.returncode == 0, restored.stderr
        assert punches_in(shared) == 20


def test_a_restore_refuses_while_a_server_of_another_folder_serves_its_database(tmp_path, database):
    # Two data folders whose servers are given one SQLite database, outside both.
    shared = tmp_path / "data" / "db.sqlite3"
    shared.parent.mkdir()
    first = Installation(tmp_path, DB_NAME=str(shared))
    second = other_folder(tmp_path, "second")
    second.base["DB_NAME"] = str(shared)
    try:
        first.prepare(database, SN)
        first.start(database)
        assert first.handshake(SN) and first.upload(SN, attlog(20)) == b"OK:20\n"
        backup = made_backup(first, database, tmp_path / "backups")
        assert first.upload(SN, attlog(10, start=20)) == b"OK:10\n"
        second.var.mkdir()
        second.start(database)
        second.stop()
        before = shared.read_bytes()
        refused = second.script(database, "restore", str(backup))
        assert (refused.returncode, refused.stdout) == (1, "")
        assert refused.stderr == (
            "restore: a server of the database %s is running (held by process %d (python -m mysite.serving.worker)): "
            "stop every server of it first (Ctrl-C, or systemctl stop), then restore\n" % (shared, first.proc.pid))
        assert shared.read_bytes() == before and len(stored(first, database)[SN]) == 30
        # The other way round too, with the first folder's server stopped and the second's running.
        first.stop()
        second.start(database)
        refused = first.script(database, "restore", str(backup))
        assert refused.returncode == 1 and refused.stderr.startswith(
            "restore: a server of the database %s is running (held by process %d " % (shared, second.proc.pid))
        second.stop()
        restored = second.script(database, "restore", str(backup))
        assert restored.returncode == 0, restored.stderr
        first.start(database)
        assert len(stored(first, database)[SN]) == 20
    finally:
        first.stop()
        second.stop()
