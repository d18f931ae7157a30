"""The host's path and name rule: the same kinds and the same confinement as
the device modules' shared/safe_path.hpp."""
import os

import pytest

from mysite.safe_path import (
    COMPONENT, EXTENSION, FILE_NAME, PART, base_name, check_name, clean_file_name, confine, is_safe_name,
    is_relative_path, is_within, relative_parts, resolve_within,
)

X64, X128, X16 = "x" * 64, "x" * 128, "x" * 16


@pytest.mark.parametrize("kind, name, safe", [
    # PART: serial numbers, PINs, image keys, store names.
    (PART, "None", True),
    (PART, "1001-6", True),
    (PART, "a_b", True),
    (PART, X64, True),
    (PART, X64 + "x", False),
    (PART, "", False),
    (PART, ".", False),
    (PART, "..", False),
    (PART, "a.b", False),
    (PART, "a/b", False),
    (PART, "/etc", False),
    (PART, "a b", False),
    (PART, "x\0y", False),
    (PART, "é", False),
    (PART, "x\n", False),
    (PART, None, False),
    (PART, 5, False),
    # COMPONENT: one folder or key from a device's or operator's name.
    (COMPONENT, "admin", True),
    (COMPONENT, "a.b-c", True),
    (COMPONENT, "v1.2", True),
    (COMPONENT, ".hidden", True),
    (COMPONENT, X64, True),
    (COMPONENT, X64 + "x", False),
    (COMPONENT, "", False),
    (COMPONENT, ".", False),
    (COMPONENT, "..", False),
    (COMPONENT, "a..b", False),
    (COMPONENT, "../x", False),
    (COMPONENT, "a/b", False),
    (COMPONENT, "/etc", False),
    (COMPONENT, "a\\b", False),
    (COMPONENT, "x\0", False),
    (COMPONENT, "x\n", False),
    (COMPONENT, "é", False),
    # FILE_NAME: a stored file's name.
    (FILE_NAME, "dump.tgz", True),
    (FILE_NAME, "_.._etc_passwd", True),
    (FILE_NAME, X128, True),
    (FILE_NAME, X128 + "x", False),
    (FILE_NAME, "", False),
    (FILE_NAME, ".", False),
    (FILE_NAME, "..", False),
    (FILE_NAME, ".hidden", False),
    (FILE_NAME, "na me.txt", False),
    (FILE_NAME, "/etc/passwd", False),
    (FILE_NAME, "x.bmp\0.sh", False),
    (FILE_NAME, "年.txt", False),
    # EXTENSION: appended to a key.
    (EXTENSION, ".bmp", True),
    (EXTENSION, ".b_p", True),
    (EXTENSION, "." + X16, True),
    (EXTENSION, "." + X16 + "x", False),
    (EXTENSION, "", False),
    (EXTENSION, ".", False),
    (EXTENSION, "..", False),
    (EXTENSION, "..bmp", False),
    (EXTENSION, "bmp", False),
    (EXTENSION, ".b/p", False),
    (EXTENSION, ".bmp\0", False),
    (EXTENSION, ".é", False),
])
def test_names_of_each_kind(kind, name, safe):
    assert is_safe_name(name, kind) is safe
    if safe:
        assert check_name(name, kind, "name") == name
    else:
        with pytest.raises(ValueError):
            check_name(name, kind, "name")


@pytest.mark.parametrize("path, base", [
    ("/mnt/mtdblock/options.cfg", "options.cfg"),
    ("C:\\dir\\a.txt", "a.txt"),
    ("a.txt", "a.txt"),
    ("dir/..x", "..x"),
    ("dir/", None),
    ("", None),
    (".", None),
    ("..", None),
    ("x/..", None),
    ("a/b\\.", None),
    ("/", None),
])
def test_base_names(path, base):
    assert base_name(path) == base


@pytest.mark.parametrize("name, cleaned", [
    ("20240131-1001.jpg", "20240131-1001.jpg"),
    ("../../etc/passwd", "_.._etc_passwd"),
    ("...hidden", "hidden"),
    ("a b\tc\0d", "a_b_c_d"),
    ("年.jpg", "_.jpg"),
    ("x" * 200, X128),
    ("..", ""),
])
def test_clean_file_names(name, cleaned):
    assert clean_file_name(name) == cleaned
    assert cleaned == "" or is_safe_name(cleaned, FILE_NAME)


@pytest.mark.parametrize("path, parts", [
    ("fw/26/main.gz", ["fw", "26", "main.gz"]),
    ("photo/1001.jpg", ["photo", "1001.jpg"]),
    ("fw/../upload", None),
    ("fw/./main.gz", None),
    ("photo//1001.jpg", None),
    ("/etc/passwd", None),
    ("fw/", None),
    ("", None),
    ("photo/1001.jpg\0", None),
])
def test_relative_parts(path, parts):
    assert relative_parts(path) == parts


RELATIVE_PATHS = [
    ("a.log", True), ("lf space.log", True), ("sub/a.log", True), ("./a.log", True),
    ("sub//a.log", True), ("日志.log", True), ("..x.log", True), ("a..b/c", True), ("a\\..\\b", True),
    ("", False), ("/abs.log", False), ("//x", False), ("..", False), ("../x", False),
    ("sub/../a.log", False), ("sub/..", False), ("a\0b", False),
]


@pytest.mark.parametrize("path, relative", RELATIVE_PATHS)
def test_relative_paths(path, relative):
    assert is_relative_path(path) is relative


@pytest.fixture
def tree(tmp_path):
    """<tmp>/root/in/file, links out of (out, up), around (loop) and inside
    (back) the root, a sibling sharing the root's prefix and a link to the root."""
    root = tmp_path / "root"
    (root / "in").mkdir(parents=True)
    (root / "in" / "file").write_bytes(b"x")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret").write_bytes(b"x")
    (tmp_path / "root-evil").mkdir()
    os.symlink(tmp_path / "outside", root / "out")
    os.symlink("..", root / "up")
    os.symlink("loop", root / "loop")
    os.symlink(root / "in", root / "back")
    os.symlink(root, tmp_path / "linked-root")
    return tmp_path


@pytest.mark.parametrize("rel, inside", [
    ("root/in/file", True),
    ("root/in", True),
    ("root/in/", True),
    ("root/new/folder/file", True),      # not there yet: taken as written
    ("root/in/../in/file", True),
    ("root/back/file", True),            # a link that stays inside
    ("root//in///file", True),
    ("root", False),                     # the root itself
    ("root/", False),
    ("root/.", False),
    ("root/in/..", False),
    ("root/..", False),
    ("root/../outside/secret", False),   # traversal
    ("root/in/../../outside", False),
    ("root/new/../../outside", False),   # traversal through a missing folder
    ("root/../root-evil/x", False),      # a sibling sharing the prefix
    ("root-evil/x", False),
    ("root/out", False),                 # symlinks out of the root
    ("root/out/secret", False),
    ("root/out/missing", False),
    ("root/up/outside/secret", False),
    ("root/loop", False),                # a link loop cannot be resolved
    ("root/loop/x", False),
    ("root/in/file\0/../../../etc", False),  # NUL
    ("root/" + "x" * 300, False),        # a name over the system limit
])
def test_confinement_by_real_path(tree, rel, inside):
    path, root = os.path.join(str(tree), rel), str(tree / "root")
    assert is_within(path, root) is inside
    if inside:
        assert confine(path, root) == path
        assert resolve_within(path, root) == os.path.realpath(path)
    else:
        with pytest.raises(ValueError):
            confine(path, root)


@pytest.mark.parametrize("path, root, inside", [
    ("root/in/file", "linked-root", True),   # the root is resolved too
    ("linked-root/in/file", "root", True),
    ("root/in/file", "root/", True),
    ("outside/secret", "root/out", True),    # under the link's target
    ("root/in/file", "", False),
    ("", "root", False),
    ("root/in/file", "root\0", False),
    ("/etc/passwd", "root", False),          # an absolute path elsewhere
])
def test_confinement_roots(tree, path, root, inside):
    def at(rel):
        return os.path.join(str(tree), rel) if rel and not rel.startswith("/") else rel

    assert is_within(at(path), at(root)) is inside
    assert is_within("/", "/") is False


def test_relative_paths_start_at_the_working_folder(tree, monkeypatch):
    monkeypatch.chdir(tree / "root")
    assert is_within("in/file", str(tree / "root"))
    assert is_within("in/file", ".")
    assert not is_within("../outside/secret", ".")
    assert not is_within("out/secret", ".")
