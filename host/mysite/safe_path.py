"""The one rule for names and paths that come from terminals, devices or
operators; the device modules follow the same rule (shared/safe_path.hpp).

Kinds of names, each with one character set and one length, ASCII only:

=========  ===========================================================
PART       [A-Za-z0-9_-], 1..64: serial numbers, PINs, image keys,
           store names. No dot, so never "." or "..".
COMPONENT  [A-Za-z0-9._-], 1..64, not "." and no "..": one folder or key
           built from a device's or operator's name.
FILE_NAME  [A-Za-z0-9._-], 1..128, not starting with ".": a stored file.
EXTENSION  "." and 1..16 of [A-Za-z0-9_-]: an extension after a key.
=========  ===========================================================

A path is confined by real path: the real path of the path (every symbolic
link of the part that exists resolved) must lie strictly inside the real
path of its root.
"""
import os
import re

PART = re.compile(r"[A-Za-z0-9_-]{1,64}")
COMPONENT = re.compile(r"(?!\.\Z)(?!.*\.\.)[A-Za-z0-9._-]{1,64}")
FILE_NAME = re.compile(r"(?!\.)[A-Za-z0-9._-]{1,128}")
EXTENSION = re.compile(r"\.[A-Za-z0-9_-]{1,16}")

_FILE_NAME_UNSAFE = re.compile(r"[^A-Za-z0-9._-]")
_FILE_NAME_MAX = 128


def is_safe_name(text, kind):
    """True when ``text`` is a str and a safe name of ``kind``."""
    return isinstance(text, str) and kind.fullmatch(text) is not None


def check_name(text, kind, what):
    """``text`` when it is a safe name of ``kind``, else ValueError."""
    if not is_safe_name(text, kind):
        raise ValueError("invalid %s: %r" % (what, text))
    return text


def clean_file_name(text):
    """``text`` made a file name: characters outside [A-Za-z0-9._-] become
    "_", leading dots go and it is cut to 128 characters. May be empty."""
    return _FILE_NAME_UNSAFE.sub("_", text).lstrip(".")[:_FILE_NAME_MAX]


def _is_plain_component(part):
    return part not in ("", ".", "..") and "\0" not in part


def base_name(text):
    """The last component of a device path, after the last "/" or "\\"
    ("/mnt/mtdblock/a.cfg" gives "a.cfg"); None when it is empty, "." or
    ".."."""
    base = text.replace("\\", "/").rsplit("/", 1)[-1]
    return base if base not in ("", ".", "..") else None


def relative_parts(path):
    """The "/"-separated parts of a relative path, or None when any part is
    empty, ".", ".." or holds a NUL (so the path is also never absolute)."""
    parts = path.split("/")
    return parts if all(_is_plain_component(p) for p in parts) else None


def is_relative_path(text):
    """True when ``text`` is a str naming a path that cannot climb out of the
    folder it is put under: not empty, not absolute, no NUL and no ".." part
    ("." and empty parts are harmless; any other characters may appear).
    Where the path leads through links is for ``is_within`` to judge."""
    return (isinstance(text, str) and text != "" and not text.startswith("/") and "\0" not in text
            and ".." not in text.split("/"))


def _real_path(path, unreadable_raises=False):
    """The absolute real path of ``path``: every symbolic link of the part
    that exists resolved, the part that does not exist yet taken as written
    (".." included); None for a NUL byte, a link loop or a folder that
    cannot be read (that folder's OSError with ``unreadable_raises``)."""
    try:
        head = path if os.path.isabs(path) else os.path.join(os.getcwd(), path)
        rest = []
        while True:
            try:
                real = os.path.realpath(head, strict=True)
                break
            except (FileNotFoundError, NotADirectoryError):
                parent, name = os.path.split(head)
                if parent == head:
                    return None
                head = parent
                rest.append(name)
        return os.path.normpath(os.path.join(real, *reversed(rest)))
    except PermissionError:
        if unreadable_raises:
            raise
        return None
    except (ValueError, OSError):
        return None


def resolve_within(path, root):
    """The real path of ``path`` when it lies strictly inside the real path
    of ``root`` (the root itself is not inside), else None."""
    try:
        path, root = os.fspath(path), os.fspath(root)
    except TypeError:
        return None
    if not isinstance(path, str) or not isinstance(root, str) or not path or not root:
        return None
    real = _real_path(path)
    real_root = _real_path(root)
    if real is None or real_root is None:
        return None
    inside = real_root.rstrip(os.sep) + os.sep
    if real != real_root and real.startswith(inside):
        return real
    return None


def is_within(path, root):
    """True when the real path of ``path`` lies strictly inside ``root``."""
    return resolve_within(path, root) is not None


def confine(path, root):
    """``path`` if its real path stays inside ``root``, else ValueError; the
    PermissionError of a folder on the way that the server may not read (a
    folder copied by another user), which is no path escaping."""
    if not is_within(path, root):
        _real_path(root, unreadable_raises=True)
        _real_path(path, unreadable_raises=True)
        raise ValueError("path escapes its folder: %r" % (path,))
    return path
