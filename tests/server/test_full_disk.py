"""A backup or restore that meets a full disk says so in one line, naming the folder on that
disk and what was kept, and changes nothing; a restore does not begin a copy of a backup
that would leave its disk nearly full. The disks are file systems of the test's own (tmpfs),
which only root may mount: elsewhere these tests are skipped."""
import os
import re
import subprocess

import pytest

pytest.importorskip("uvicorn")

from installation import ENGINE, ROOT, served_with_backup, stored  # noqa: E402

SN = "FULL0001"


@pytest.fixture
def small_disk(tmp_path):
    """A mount point of a file system of its own (SIZE MiB) under ``tmp_path``; unmounted at
    the end."""
    made = []

    def mount(name, size):
        path = tmp_path / name
        path.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % size, "tmpfs", str(path)],
                              capture_output=True)
        if done.returncode != 0:
            pytest.skip("no file system of the test's own: mounting one needs root")
        made.append(path)
        return path

    yield mount
    for path in made:
        subprocess.run(["umount", "--lazy", str(path)], check=True)


def fill(path):
    """Fills the disk of ``path`` to its last byte."""
    fd = os.open(path / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (2**16, 2**12, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
    finally:
        os.close(fd)


def assert_full_disk_line(done, script, folder, said):
    assert (done.returncode, done.stdout) == (1, "")
    assert re.fullmatch(r"%s: the disk of %s is full \([^\n]*\): %s; free space there, then run scripts/%s again\n" % (
        script, re.escape(str(folder)), re.escape(said), script), done.stderr), done.stderr


def test_a_restore_whose_cache_folder_is_on_a_full_disk_says_so_and_changes_nothing(tmp_path, database,
                                                                                     small_disk):
    cache = small_disk("cache-disk", 16) / "cache"
    installation = served_with_backup(tmp_path, database, SN, after=10, QUILLO_CACHE_DIR=str(cache))
    fill(cache.parent)
    refused = installation.script(database, "restore", str(installation.backup))
    assert_full_disk_line(refused, "restore", cache, "nothing was changed")
    assert len(stored(installation, database)[SN]) == 30
    os.unlink(cache.parent / "filler")
    restored = installation.script(database, "restore", str(installation.backup))
    assert restored.returncode == 0, restored.stderr
    assert len(stored(installation, database)[SN]) == 20


@pytest.mark.skipif(ENGINE != "sqlite", reason="an SQLite database's disk: on the SQLite run")
def test_an_sqlite_restore_whose_database_is_on_a_full_disk_says_so_and_changes_nothing(tmp_path, database,
                                                                                        small_disk):
    disk = small_disk("database-disk", 16)
    installation = served_with_backup(tmp_path, database, SN, after=10, DB_NAME=str(disk / "db.sqlite3"))
    fill(disk)
    before = (disk / "db.sqlite3").read_bytes()
    refused = installation.script(database, "restore", str(installation.backup))
    assert_full_disk_line(refused, "restore", disk, "nothing was changed")
    assert (disk / "db.sqlite3").read_bytes() == before
    assert not [name for name in os.listdir(disk) if ".restoring" in name or ".replaced" in name]


@pytest.mark.skipif(ENGINE != "sqlite", reason="an SQLite backup's file: on the SQLite run")
def test_a_backup_into_a_full_disk_says_so_and_writes_nothing(tmp_path, database, small_disk):
    folder = small_disk("backup-disk", 1)
    installation = served_with_backup(tmp_path, database, SN, after=10)
    fill(folder)
    refused = installation.script(database, "backup", str(folder))
    assert_full_disk_line(refused, "backup", folder, "no backup was written")
    assert os.listdir(folder) == ["filler"]


def test_a_restore_into_a_nearly_full_data_folder_copies_nothing(tmp_path, database, small_disk):
    # The data folder on a disk of its own, the backup beside it elsewhere.
    installation = served_with_backup(small_disk("data-disk", 64), database, SN, after=10)
    fill(installation.var)
    before = sorted((p.name, p.stat().st_size) for p in installation.var.rglob("*") if p.name != "filler")
    refused = installation.script(database, "restore", str(installation.backup))
    assert (refused.returncode, refused.stdout) == (1, "")
    assert re.fullmatch(r"restore: the disk of %s is nearly full: a copy of %s \(\d+ MiB\) would leave less than 64 "
                        r"MiB free there; nothing was changed: free at least \d+ MiB there, then restore\n" % (
                            re.escape(str(installation.var)), re.escape(str(installation.backup))),
                        refused.stderr), refused.stderr
    os.unlink(installation.var / "filler")
    assert sorted((p.name, p.stat().st_size) for p in installation.var.rglob("*")) == before
    assert len(stored(installation, database)[SN]) == 30


def test_a_start_or_a_backup_on_a_full_disk_says_so_in_one_line_naming_the_folder(tmp_path, database, small_disk):
    installation = served_with_backup(small_disk("data-disk", 64), database, SN, after=10)
    fill(installation.var)
    # What SQLite keeps beside a database it opens (its log and its index) aside, nothing changes.
    before = sorted((p.name, p.stat().st_size) for p in installation.var.rglob("*")
                    if p.name != "filler" and not p.name.endswith(("-wal", "-shm")))
    refused = subprocess.run(["bash", str(ROOT / "scripts" / "start")], env=installation.env(database),
                             capture_output=True, text=True, timeout=120)
    assert_full_disk_line(refused, "start", installation.var, "the server was not started")
    if database.engine == "sqlite":
        # The backup goes to another disk, but the database it copies is on the full one.
        refused = installation.script(database, "backup", str(tmp_path / "backups"))
        assert_full_disk_line(refused, "backup", installation.var, "no backup was written")
    assert sorted((p.name, p.stat().st_size) for p in installation.var.rglob("*")
                  if p.name != "filler" and not p.name.endswith(("-wal", "-shm"))) == before
