"""The host's path and name rule: the same kinds and the same confinement as the device
modules' shared/safe_path.hpp. The cases both follow are in tests/cases/safe_path.tsv (the
C++ tests read the same file); the host's own helpers have their tables here."""
import os
import pathlib
import re

import pytest

from mysite.safe_path import (
    COMPONENT, EXTENSION, FILE_NAME, PART, base_name, check_name, clean_file_name, confine, is_safe_name,
    is_relative_path, is_within, relative_parts, resolve_within,
)

CASE_FILE = pathlib.Path(__file__).resolve().parents[1] / "cases" / "safe_path.tsv"
KINDS = {"Part": PART, "Component": COMPONENT, "FileName": FILE_NAME, "Extension": EXTENSION}
CHECKS = ("folder", "file", "link", "is_safe_name", "base_name", "is_relative_path", "is_within")
_ESCAPES = {"\\": b"\\", "t": b"\t", "n": b"\n", "0": b"\0"}
_TOKEN = re.compile(r"\\x([0-9A-Fa-f]{2})|\\(.)|\{(\d+)\}|(.)", re.S)


def field(text):
    """A field of the case file as text: its escapes and repetitions written out, bytes
    that are not UTF-8 kept as Python keeps them in file names (surrogate escapes)."""
    out = bytearray()
    for hex_byte, escaped, count, plain in _TOKEN.findall(text):
        if hex_byte:
            out += bytes([int(hex_byte, 16)])
        elif escaped:
            out += _ESCAPES[escaped]
        elif count:
            out += out[-1:] * (int(count) - 1)
        elif plain == "{":
            raise ValueError("a repetition needs a count: %r" % text)
        else:
            out += plain.encode("utf-8")
    return out.decode("utf-8", "surrogateescape")


def read_cases():
    """(check, argument, input, expected) of every case, in file order. A missing file, a
    malformed line or a file without cases fails the collection of this module."""
    cases = []
    for number, line in enumerate(CASE_FILE.read_text(encoding="utf-8").split("\n"), 1):
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 4 or fields[0] not in CHECKS:
            raise ValueError("%s:%d: not a case: %r" % (CASE_FILE, number, line))
        cases.append(pytest.param(fields[0], *map(field, fields[1:]), id="line %d: %s" % (number, fields[2])))
    if not cases:
        raise ValueError("%s holds no case" % CASE_FILE)
    return cases


CASES = read_cases()


def cases_of(check):
    return [case for case in CASES if case.values[0] == check]


def test_every_check_has_cases():
    assert {case.values[0] for case in CASES} == set(CHECKS)


@pytest.mark.parametrize("check, kind, name, safe", cases_of("is_safe_name"))
def test_names_of_each_kind(check, kind, name, safe):
    kind = KINDS[kind]
    assert is_safe_name(name, kind) is (safe == "true")
    if safe == "true":
        assert check_name(name, kind, "name") == name
    else:
        with pytest.raises(ValueError):
            check_name(name, kind, "name")


@pytest.mark.parametrize("kind", list(KINDS.values()))
@pytest.mark.parametrize("name", [None, 5, b"abc"])
def test_names_that_are_not_text_are_never_safe(kind, name):
    assert is_safe_name(name, kind) is False


@pytest.mark.parametrize("check, argument, path, base", cases_of("base_name"))
def test_base_names(check, argument, path, base):
    assert base_name(path) == (None if base == "(none)" else base)


@pytest.mark.parametrize("check, argument, path, relative", cases_of("is_relative_path"))
def test_relative_paths(check, argument, path, relative):
    assert is_relative_path(path) is (relative == "true")


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """The case file's tree under a temporary folder ($T), with $T/root as the working
    folder; gives a function that puts the folder in for $T."""
    def at(text):
        return text.replace("$T", str(tmp_path))

    for case in CASES:
        check, target, path, _ = case.values
        if check == "folder":
            (tmp_path / path).mkdir(parents=True, exist_ok=True)
        elif check == "file":
            (tmp_path / path).write_bytes(b"x")
        elif check == "link":
            os.symlink(at(target), tmp_path / path)
    monkeypatch.chdir(tmp_path / "root")
    return at


@pytest.mark.parametrize("check, root, path, inside", cases_of("is_within"))
def test_confinement_by_real_path(tree, check, root, path, inside):
    path, root = tree(path), tree(root)
    assert is_within(path, root) is (inside == "true")
    if inside == "true":
        assert confine(path, root) == path
        assert resolve_within(path, root) == os.path.realpath(path)
    else:
        with pytest.raises(ValueError):
            confine(path, root)


@pytest.mark.parametrize("name, cleaned", [
    ("20240131-1001.jpg", "20240131-1001.jpg"),
    ("../../etc/passwd", "_.._etc_passwd"),
    ("...hidden", "hidden"),
    ("a b\tc\0d", "a_b_c_d"),
    ("年.jpg", "_.jpg"),
    ("x" * 200, "x" * 128),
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
