"""A file given to a restore is refused where it is mostly holes (parts never written), and
taken where it has a hole amid what was written, as an SQLite database past 1 GiB has: SQLite
never writes the page of its lock bytes."""
import os

import pytest

from mysite.upkeep.backup_files import NotOurs, refuse_holes

MiB = 2**20
# (the file, as runs of bytes written and of holes, whether it is refused)
FILES = [
    ("a hole amid what was written", [("data", 4 * MiB), ("hole", MiB // 16), ("data", 4 * MiB)], False),
    ("holes of less than half", [("data", MiB), ("hole", MiB), ("data", MiB), ("hole", MiB), ("data", MiB)], False),
    ("a header before nothing", [("data", 100), ("hole", 8 * MiB)], True),
    ("holes of more than half, the first a small one", [("data", MiB), ("hole", MiB // 16), ("data", MiB),
                                                        ("hole", 4 * MiB)], True),
]


@pytest.mark.parametrize("runs, refused", [(runs, refused) for _, runs, refused in FILES],
                         ids=[name for name, _, _ in FILES])
def test_only_a_file_mostly_of_holes_is_refused(tmp_path, runs, refused):
    path = tmp_path / "given.bin"
    with open(path, "wb") as out:
        for kind, length in runs:
            if kind == "data":
                out.write(os.urandom(length))
            else:
                out.seek(length, os.SEEK_CUR)
        out.truncate()
    size = path.stat().st_size
    fd = os.open(path, os.O_RDONLY)
    try:
        first = os.lseek(fd, 0, os.SEEK_HOLE)
        if first == size:
            pytest.skip("the file system of the test's folder makes no holes")
        os.lseek(fd, 0, os.SEEK_SET)
        if refused:
            with pytest.raises(NotOurs) as refusal:
                refuse_holes(path, fd, size)
            assert str(refusal.value) == (
                "%s is not a whole backup of this server's database (it is a sparse file, whose %d bytes hold parts "
                "that were never written, from byte %d on: a backup is written whole)" % (path, size, first))
        else:
            refuse_holes(path, fd, size)
        # The copy reads the file from its start.
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
    finally:
        os.close(fd)
