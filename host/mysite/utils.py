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
from django.db import connection, transaction

from mysite.base import rawquery
from mysite.base.logfiles import append_capped
from mysite.safe_path import PART, check_name, clean_file_name

logger = logging.getLogger(__name__)

_DIGITS_RE = re.compile(r"[0-9]+")
_LEADING_DIGITS_RE = re.compile(r"[0-9]*")


def _queue_insert(key_sql):
    """INSERT of one command row for the terminal whose id ``key_sql`` yields: "%s" (the
    id is given) or a sub-select that yields the id or NULL. No row is inserted when no
    terminal has that id, so a terminal deleted meanwhile fails this statement alone.

    On PostgreSQL the terminal row is also locked against deletion (FOR KEY SHARE) until
    the transaction ends: its foreign key is checked only at the commit, where a terminal
    deleted by another connection after this insert would fail the whole transaction,
    every other device's commands with it. MariaDB checks the key, and locks the row, at
    the insert; SQLite's transactions hold the whole database.
    """
    from mysite.quillo.models import Terminal, TerminalCommand

    q = connection.ops.quote_name
    table = q(TerminalCommand._meta.db_table)
    columns = "%s,%s,%s" % (q("terminal_id"), q("content"), q("commit_time"))
    lock = " FOR KEY SHARE" if connection.vendor == "postgresql" else ""
    returning = " RETURNING %s" % q("id") if connection.features.can_return_columns_from_insert else ""
    return "INSERT INTO %s (%s) SELECT %s,%%s,%%s FROM %s WHERE %s=%s%s%s" % (
        table, columns, q("id"), q(Terminal._meta.db_table), q("id"), key_sql, lock, returning)


def _queue_statement(kind):
    """The statement text of a queue write of ``kind``, built once per database vendor."""
    key = (connection.vendor, kind)
    sql = _queue_statements.get(key)
    if sql is None:
        from mysite.quillo.models import Terminal

        q = connection.ops.quote_name
        if kind == "id":
            sql = _queue_insert("%s")
        else:  # a serial number, else a text of digits taken as an id
            sql = _queue_insert("COALESCE((SELECT %s FROM %s WHERE %s=%%s),%%s)" % (
                q("id"), q(Terminal._meta.db_table), q("sn")))
        _queue_statements[key] = sql
    return sql


_queue_statements = {}

# Ids a terminal key may take (the 32-bit automatic key); a larger number names no row.
_ID_RANGE = (-2**31, 2**31 - 1)


def _as_id(number):
    return number if _ID_RANGE[0] <= number <= _ID_RANGE[1] else None


def saveCmd(devkey, content, cmdTime=None, flag=False, active_async=True, notify=True):
    """Queue one command text for a terminal and return the new row's id.

    ``devkey`` is a Terminal, its id, or its serial number (a text of digits
    that is no serial number is taken as an id). The text is stored as
    given. ``cmdTime`` (a datetime) is the earliest hand-out time; anything
    else means now. ``flag``, ``active_async`` and ``notify`` are accepted for
    the callers' sake; the terminal is not woken here.

    One statement: the terminal look-up of an id or serial number is a
    sub-select of the insert, which stores no row when it finds no terminal
    (also for a record whose terminal was deleted meanwhile).
    """
    from mysite.quillo.models import Terminal, TerminalCommand

    if not isinstance(content, str):
        raise TypeError("command content must be a str, not %s" % type(content).__name__)
    if isinstance(devkey, bool):
        raise TypeError("a bool is not a device key")
    if isinstance(devkey, Terminal):
        if devkey.pk is None:
            raise Terminal.DoesNotExist("unsaved terminal %r" % (devkey.sn,))
        kind, key_params = "id", [devkey.pk]
        missing = "terminal %r (id %r) is no longer stored" % (devkey.sn, devkey.pk)
    elif isinstance(devkey, int):
        kind, key_params = "id", [_as_id(devkey)]
        missing = "no terminal with id %r" % (devkey,)
    elif isinstance(devkey, str):
        as_id = _as_id(int(devkey)) if devkey.isdigit() and devkey.isascii() else None
        kind, key_params = "sn", [devkey, as_id]
        missing = "no terminal with serial number or id %r" % (devkey,)
    else:
        raise TypeError("unsupported device key type: %s" % type(devkey).__name__)
    commit_time = cmdTime if isinstance(cmdTime, datetime.datetime) else datetime.datetime.now()
    field = TerminalCommand._meta.get_field("commit_time")
    values = [content, field.get_db_prep_save(commit_time, connection)]
    params = values + key_params
    if connection.features.can_return_columns_from_insert:
        row = rawquery.execute(_queue_statement(kind), params, rawquery.fetch_one)
        row_id = None if row is None else row[0]
    else:
        row_id = rawquery.execute(_queue_statement(kind), params,
                                  lambda cursor: cursor.lastrowid if cursor.rowcount == 1 else None)
    if row_id is None:
        raise Terminal.DoesNotExist(missing)
    return row_id


def queue_each(items, write):
    """Call ``write(item)`` for each item, in one transaction when in autocommit.

    Builders that queue to many devices call this, so the rows are committed
    once instead of once per device. What the calls before a failure wrote
    stays stored, as it would in autocommit: each call runs in a savepoint, a
    failing one is rolled back alone, the block commits and the failure goes on.
    Inside a transaction of the caller's the calls simply run in it.
    """
    if connection.in_atomic_block or not connection.get_autocommit():
        for item in items:
            write(item)
        return None
    failure = None
    with transaction.atomic():
        for item in items:
            try:
                with transaction.atomic():
                    write(item)
            except BaseException as exc:  # noqa: BLE001 - raised again below, after the commit
                failure = exc
                break
    if failure is not None:
        raise failure
    return None


def deviceHasCmd(id):
    """Mark the terminal with this id as having pending commands."""
    cache.set("%s_hascmd_%s" % (settings.UNIT, id), 1)


def delEmpInDevice(pin, sn):
    """Record that the person was removed from the terminal (run again when it loses a
    lock race)."""
    from mysite.core._sql import in_transaction
    from mysite.quillo.models import DeviceEmployee

    now = datetime.datetime.now()
    in_transaction(lambda: DeviceEmployee.objects.update_or_create(
        terminal_sn=sn, emp_code=pin, defaults={"removed_time": now, "update_time": now}))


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
