"""Host helpers called by the device modules: the command queue writer,
device-side person records, version tests, device logs and text helpers.

Models are imported inside the functions: this module is imported by
``mysite.core`` before any model may be touched.
"""
import datetime
import logging
import os
import re

from django.conf import settings
from django.core.cache import cache

from mysite.base.logfiles import append_capped
from mysite.safe_path import PART, check_name, clean_file_name

logger = logging.getLogger(__name__)

_DIGITS_RE = re.compile(r"[0-9]+")
_LEADING_DIGITS_RE = re.compile(r"[0-9]*")


def _terminal_id(devkey):
    """Primary key of the terminal named by a record, an id or a serial number."""
    from mysite.quillo.models import Terminal

    if isinstance(devkey, bool):
        raise TypeError("a bool is not a device key")
    if isinstance(devkey, Terminal):
        if devkey.pk is None:
            raise Terminal.DoesNotExist("unsaved terminal %r" % (devkey.sn,))
        return devkey.pk
    if isinstance(devkey, int):
        if not Terminal.objects.filter(pk=devkey).exists():
            raise Terminal.DoesNotExist("no terminal with id %r" % (devkey,))
        return devkey
    if isinstance(devkey, str):
        pk = Terminal.objects.filter(sn=devkey).values_list("pk", flat=True).first()
        if pk is not None:
            return pk
        if devkey.isdigit() and devkey.isascii() and Terminal.objects.filter(pk=int(devkey)).exists():
            return int(devkey)
        raise Terminal.DoesNotExist("no terminal with serial number or id %r" % (devkey,))
    raise TypeError("unsupported device key type: %s" % type(devkey).__name__)


def saveCmd(devkey, content, cmdTime=None, flag=False, active_async=True, notify=True):
    """Queue one command text for a terminal and return the new row's id.

    ``devkey`` is a Terminal, its id, or its serial number (a text of digits
    that is no serial number is taken as an id). The text is stored as
    given. ``cmdTime`` (a datetime) is the earliest hand-out time; anything
    else means now. ``flag``, ``active_async`` and ``notify`` are accepted for
    the callers' sake; the terminal is not woken here.
    """
    from mysite.quillo.models import TerminalCommand

    if not isinstance(content, str):
        raise TypeError("command content must be a str, not %s" % type(content).__name__)
    terminal_id = _terminal_id(devkey)
    commit_time = cmdTime if isinstance(cmdTime, datetime.datetime) else datetime.datetime.now()
    row = TerminalCommand.objects.create(terminal_id=terminal_id, content=content, commit_time=commit_time)
    return row.id


def deviceHasCmd(id):
    """Mark the terminal with this id as having pending commands."""
    cache.set("%s_hascmd_%s" % (settings.UNIT, id), 1)


def delEmpInDevice(pin, sn):
    """Record that the person was removed from the terminal."""
    from mysite.quillo.models import DeviceEmployee

    now = datetime.datetime.now()
    DeviceEmployee.objects.update_or_create(
        terminal_sn=sn, emp_code=pin, defaults={"removed_time": now, "update_time": now})


def _version_tuple(value):
    if value is None:
        return None
    text = str(value).strip().split(",", 1)[0].strip()
    if not text:
        return None
    return tuple(int(_LEADING_DIGITS_RE.match(part).group(0) or 0) for part in text.split("."))


def DevIdentity_ex(version, threshold):
    """True when the dotted ``version`` is at least ``threshold``.

    Only the text before the first "," counts (point-of-sale terminals send
    "2.4.1,1"); each part is the int of its leading digits; missing parts are
    zeros. Never raises: anything unreadable is False.
    """
    try:
        have = _version_tuple(version)
        need = _version_tuple(threshold)
        if have is None or need is None:
            return False
        width = max(len(have), len(need))
        have += (0,) * (width - len(have))
        need += (0,) * (width - len(need))
        return have >= need
    except Exception:  # noqa: BLE001 - a version test never fails the caller
        logger.debug("unreadable version %r / %r", version, threshold, exc_info=True)
        return False


def _log_dir():
    folder = settings.QUILLO_LOG_DIR
    os.makedirs(folder, exist_ok=True)
    return folder


def tempFile(name, text):
    """Append ``text`` and a line feed to the device log ``name``.

    The name is reduced to [A-Za-z0-9._-] (others become "_"), loses its
    leading dots and is cut to 128 characters, so it always names a file
    directly inside QUILLO_LOG_DIR. Once the file would pass
    QUILLO_LOG_MAX_BYTES the text is dropped with a warning.
    """
    safe = clean_file_name(str(name)) or "_"
    data = (text if isinstance(text, str) else str(text)).encode("utf-8", errors="replace") + b"\n"
    append_capped(os.path.join(_log_dir(), safe), data)


def store_path(name):
    """The folder ADDITION_FILE_ROOT/<name>, created when missing."""
    check_name(name, PART, "store name")
    path = os.path.join(settings.ADDITION_FILE_ROOT, name)
    os.makedirs(path, exist_ok=True)
    return path


def getNormalCard(card):
    """Card number as the terminals take it: the digits, or "" for none."""
    if card is None or isinstance(card, bool):
        return ""
    text = str(card).strip()
    if text in ("", "0") or not _DIGITS_RE.fullmatch(text):
        return ""
    return text


def lineToDict(line):
    """TAB-separated key=value fields of one device line as a dict.

    One trailing line end is dropped; items without "=" or with an empty key
    are skipped; a repeated key keeps its last value. Reading an absent key
    raises KeyError.
    """
    if not isinstance(line, str):
        raise TypeError("lineToDict needs a str, not %s" % type(line).__name__)
    if line.endswith("\r\n"):
        line = line[:-2]
    elif line.endswith(("\n", "\r")):
        line = line[:-1]
    result = {}
    for item in line.split("\t"):
        key, sep, value = item.partition("=")
        if not sep or not key:
            continue
        result[key] = value
    return result
