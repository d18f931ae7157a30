"""What stopped backups and restores left is removed by the next one; what a running one still
uses (its partial file, a restore's copy of its backup, held locked) is kept, with what SQLite
made beside it."""
import fcntl
import os
import tempfile

from mysite.upkeep.backup_files import SOURCE_COPY, private_copy, remove_leftovers, remove_stale_partials


def written(path, held=False):
    """A partial file at ``path``; with ``held``, the open file that holds it locked, as a
    running backup or a start's save does while it writes."""
    path.write_bytes(b"-- a dump\n")
    if not held:
        return None
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def test_leftovers_go_and_what_is_being_written_stays(tmp_path):
    tmp_path = tmp_path / "var"
    tmp_path.mkdir()
    stopped = tmp_path / ".replaced-quillo-20260101-000000-abc.partial"
    writing = tmp_path / ".replaced-quillo-20260101-000001-def.partial"
    copy, own_copy = tmp_path / (SOURCE_COPY + "a"), tmp_path / (SOURCE_COPY + "b")
    # A copy another restore reads (a backup runs beside it), with the journal SQLite made.
    read, read_journal = tmp_path / (SOURCE_COPY + "c"), tmp_path / (SOURCE_COPY + "c-journal")
    fifo = tmp_path / ".replaced-quillo-20260101-000002-ghi.partial"
    written(stopped)
    held = [written(writing, held=True), written(read, held=True)]
    copy.write_bytes(b"x")
    (tmp_path / (copy.name + "-journal")).write_bytes(b"j")
    own_copy.write_bytes(b"y")
    read_journal.write_bytes(b"j")
    os.mkfifo(fifo)
    try:
        remove_leftovers(None, tmp_path, keep=own_copy)
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
            [writing.name, own_copy.name, read.name, read_journal.name, fifo.name])
    finally:
        for fd in held:
            os.close(fd)
    # Once its writer or reader is gone, the next one removes it.
    remove_leftovers(None, tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == [fifo.name]


def test_a_stopped_backup_leaves_nothing_for_the_next(tmp_path):
    tmp_path = tmp_path / "backups"
    tmp_path.mkdir()
    stopped, running = tmp_path / ".backup-1-abc.partial", tmp_path / ".backup-2-def.partial"
    journal = tmp_path / (stopped.name + "-journal")
    written(stopped)
    journal.write_bytes(b"j")
    fd = written(running, held=True)
    (tmp_path / (running.name + "-journal")).write_bytes(b"j")
    try:
        remove_stale_partials(tmp_path)
        assert sorted(p.name for p in tmp_path.iterdir()) == [running.name, running.name + "-journal"]
    finally:
        os.close(fd)


def test_a_copy_removed_before_it_was_held_is_made_again(tmp_path, monkeypatch):
    # Another restore's removal of leftovers runs between the making of this one's copy and its
    # lock, and removes the copy (nobody holds it yet).
    tmp_path = tmp_path / "var"
    tmp_path.mkdir()
    source = tmp_path / "backup.bin"
    source.write_bytes(b"backup" * 1000)
    made = tempfile.mkstemp

    def made_then_removed(*args, **kwargs):
        fd, path = made(*args, **kwargs)
        monkeypatch.setattr(tempfile, "mkstemp", made)
        remove_leftovers(None, tmp_path)
        return fd, path

    monkeypatch.setattr(tempfile, "mkstemp", made_then_removed)
    copy = private_copy(source, tmp_path, SOURCE_COPY)
    assert copy.read_bytes() == source.read_bytes()
    # Held: the next removal keeps it.
    remove_leftovers(None, tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([source.name, copy.name])
