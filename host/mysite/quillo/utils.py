"""Host helpers of the terminal app: device look-up, the pending-command
queue, template and photo payloads, option defaults and companies, and what a
terminal view answers a request it cannot read or a record it could not store."""
import base64
import datetime
import functools
import logging
import os
import sqlite3
import uuid

from django.conf import settings
from django.core.cache import cache
from django.core.exceptions import TooManyFieldsSent
from django.db import DatabaseError, DataError, IntegrityError

from mysite.base import rawquery
from mysite.base.cache_outage import does_not_answer
from mysite.base.rawquery import RawSelect
from mysite.safe_path import PART, is_safe_name

from . import cache_key

logger = logging.getLogger(__name__)


# ------------------------------------------------------------ device record

def _int_value(value, empty_as_zero):
    """Python's int() of a device value; "" gives 0 when empty_as_zero."""
    if empty_as_zero and value == "":
        return 0
    return int(value)


def _restore_capabilities(device, params):
    """Set the capability attributes from the stored device-information rows,
    converted the way the device-information parser converts them, so they
    outlive an expired cache entry."""
    from mysite.core._text import nq_get_VerifyStyles

    for name, value in params:
        value = "" if value is None else value
        if name in ("PvFunOn", "FvFunOn"):
            try:
                setattr(device, name, _int_value(value, True))
            except (TypeError, ValueError):
                setattr(device, name, 0)
        elif name == "FingerFunOn":
            try:
                int(value)
            except (TypeError, ValueError):
                device.FingerFunOn = 0
        elif name == "FaceFunOn":
            try:
                device.FaceFunOn = _int_value(value, True)
            except (TypeError, ValueError):
                pass
        elif name == "VerifyStyles":
            if value != "":
                device.VerifyStyles = nq_get_VerifyStyles(value)
        elif name == "AccSupportFunList":
            if len(value) > 7 and value[7] == "1":
                device.MulCardUser = 1
            device.AccSupportFunList = value
        elif name in ("~MIFARE", "~RFCardOn", "~MIFAREID", "CardProtFormat"):
            attr = name.lstrip("~")
            if value != "" and value != getattr(device, attr, "0"):
                setattr(device, attr, value)
        elif name in ("BioPhotoFun", "BioDataFun", "VisilightFun"):
            try:
                setattr(device, name, int(value))
            except (TypeError, ValueError):
                setattr(device, name, 0)
        elif name in ("MultiBioPhotoSupport", "MultiBioDataSupport", "MultiBioVersion",
                      "MaxMultiBioCount", "MultiBioCount", "IRTempDetectionFunOn",
                      "MaskDetectionFunOn", "UserCardCount", "UserPhotoCount", "ATTPhotoCount"):
            setattr(device, name, value)


def _load_device(sn):
    from .models import Terminal, TerminalParameter

    device = _DEVICE_ROW.get(sn)
    if device is None:
        device = Terminal.objects.select_related("area", "company").get(sn=sn)
        params = TerminalParameter.objects.filter(terminal=device).order_by("id").values_list(
            "param_name", "param_value")
    else:
        params = _DEVICE_PARAMS.rows([device.pk])
    _restore_capabilities(device, params)
    return device


class _DeviceRow:
    """``Terminal.objects.select_related("area", "company").get(sn=sn)`` as one statement
    built once per database vendor: the terminal with its area and company, each made by
    the model's own from_db with the ORM's column conversions."""

    def __init__(self):
        self._built = {}

    def _build(self):
        from django.db import connection

        built = self._built.get(connection.vendor)
        if built is None:
            from .models import Terminal

            q = connection.ops.quote_name
            parts = [(Terminal, None)]
            for name in ("area", "company"):
                parts.append((Terminal._meta.get_field(name).related_model, name))
            columns, joins, layout = [], [], []
            for model, via in parts:
                table = model._meta.db_table
                fields = list(model._meta.concrete_fields)
                converters = []
                for field in fields:
                    columns.append("%s.%s" % (q(table), q(field.column)))
                    col = field.get_col(table)
                    converters.append((col, tuple(connection.ops.get_db_converters(col)
                                                  + field.get_db_converters(connection))))
                layout.append((model, via, tuple(f.attname for f in fields), tuple(converters)))
                if via is not None:
                    fk = Terminal._meta.get_field(via)
                    joins.append("LEFT OUTER JOIN %s ON (%s.%s = %s.%s)" % (
                        q(table), q(Terminal._meta.db_table), q(fk.column), q(table),
                        q(fk.target_field.column)))
            sql = "SELECT %s FROM %s %s WHERE %s.%s = %%s" % (
                ",".join(columns), q(Terminal._meta.db_table), " ".join(joins),
                q(Terminal._meta.db_table), q(Terminal._meta.get_field("sn").column))
            built = (sql, layout)
            self._built[connection.vendor] = built
        return built

    def get(self, sn):
        """The record, Terminal.DoesNotExist when none, or None when ``sn`` is a value
        the column's conversion refuses (the caller then asks the ORM)."""
        from django.db import connection

        from .models import Terminal

        try:
            field = Terminal._meta.get_field("sn")
            param = field.get_db_prep_value(field.get_prep_value(sn), connection, prepared=True)
        except Exception:  # noqa: BLE001 - the ORM gives its own answer or error
            return None
        sql, layout = self._build()
        row = rawquery.execute(sql, [param], rawquery.fetch_one)
        if row is None:
            raise Terminal.DoesNotExist("Terminal matching query does not exist.")
        at, device = 0, None
        for model, via, attnames, converters in layout:
            values = list(row[at:at + len(attnames)])
            at += len(attnames)
            for i, (col, funcs) in enumerate(converters):
                for func in funcs:
                    values[i] = func(values[i], col, connection)
            if via is None:
                device = model.from_db(connection.alias, attnames, values)
                continue
            related = None if values[0] is None else model.from_db(connection.alias, attnames, values)
            Terminal._meta.get_field(via).set_cached_value(device, related)
        return device


_DEVICE_ROW = _DeviceRow()
_DEVICE_PARAMS = RawSelect("quillo.TerminalParameter", ("param_name", "param_value"),
                           "WHERE {terminal_id}=%s ORDER BY {id}")


def getDevice(sn, purpose=None):
    """The device record of a serial number (a fresh copy on every call).

    Without ``purpose`` the cached record is used when there is one: a
    Terminal (with its unsaved changes and capability attributes) or a text
    (the refused-serial marker) comes back as cached. Otherwise the row is
    read, with the capability attributes restored from its parameter rows;
    Terminal.DoesNotExist when none.

    With ``purpose`` the stored row alone is read, in one query: the device
    save asks this on every request only to copy the row's ``push_time``, so
    only the key, serial number and ``push_time`` are read (any other field is
    read from the row when first used).
    """
    from .models import Terminal

    if purpose is not None:
        return _stored_row(sn)
    cached = cache.get(cache_key.TERMINAL_CACHE % sn)
    if isinstance(cached, (str, Terminal)):
        return cached
    return _load_device(sn)


_ROW_BY_SN = RawSelect("quillo.Terminal", ("id", "sn", "push_time"), "WHERE {sn}=%s")


def _stored_row(sn):
    """The Terminal row of ``sn`` with its key, serial and push_time loaded;
    Terminal.DoesNotExist when none. A serial the column cannot compare takes
    the ORM road, which gives the ORM's answer or error."""
    from .models import Terminal

    try:
        params = [_ROW_BY_SN.prep("sn", sn)]
    except Exception:  # noqa: BLE001 - the ORM raises its own error below
        return Terminal.objects.only("id", "sn", "push_time").get(sn=sn)
    row = _ROW_BY_SN.first_instance(params)  # sn is unique: one row at most
    if row is None:
        raise Terminal.DoesNotExist("Terminal matching query does not exist.")
    return row


# ------------------------------------------------------------ command queue

def deviceCmd(device, size=30):
    """The terminal's pending commands in queue order, at most ``size``.

    A command is pending until the terminal returned a result, and is held
    back while its commit_time lies in the future.
    """
    terminal_id = getattr(device, "pk", device)
    now = datetime.datetime.now()
    size = int(size)
    try:
        params = [_PENDING.prep("terminal", terminal_id), _PENDING.prep("commit_time", now)]
        fast = size >= 0 and type(terminal_id) is int and -2**31 <= terminal_id < 2**31
    except Exception:  # noqa: BLE001 - the ORM raises its own error below
        fast = False
    if fast:
        rows = _PENDING.rows(params + [size]) if size else []
        return [{"id": r[0], "content": r[1], "transfer": r[2]} for r in rows]
    from django.db.models import Q

    from .models import TerminalCommand

    rows = (TerminalCommand.objects
            .filter(terminal_id=terminal_id, return_value__isnull=True)
            .filter(Q(commit_time__isnull=True) | Q(commit_time__lte=now))
            .order_by("id")
            .values("id", "content", "transfer_time")[:size])
    return [{"id": r["id"], "content": r["content"], "transfer": r["transfer_time"]} for r in rows]


# The pending rows of a terminal in queue order, read by every poll.
_PENDING = RawSelect(
    "quillo.TerminalCommand", ("id", "content", "transfer_time"),
    "WHERE {terminal_id}=%s AND {return_value} IS NULL"
    " AND ({commit_time} IS NULL OR {commit_time}<=%s) ORDER BY {id} LIMIT %s")


def sendRecCMD(target):
    """Ask one terminal (a record) or several (serial numbers) to poll soon.

    Terminals come on their own poll schedule and the poll hands out whatever is
    queued, so there is nothing to write: a wake-up marker in the cache was read by
    nothing and only cost a cache write per queued command. The target is still
    checked (a record, a serial number, or an iterable of serial numbers).
    """
    from .models import Terminal

    if isinstance(target, (Terminal, str)):
        return None
    list(target)
    return None


def saveEmpInDevice(emp, sn):
    """Record that the person is on the terminal (run again when it loses a lock race)."""
    from mysite.core._sql import in_transaction

    from .models import DeviceEmployee

    in_transaction(lambda: DeviceEmployee.objects.update_or_create(
        terminal_sn=sn, emp_code=str(getattr(emp, "emp_code", emp)),
        defaults={"removed_time": None, "update_time": datetime.datetime.now()}))


# ------------------------------------------------------- templates, photos

def _strip_line_ends(text):
    return str(text).replace("\r", "").replace("\n", "")


def getCacheBioData(id, no):
    """The template text of a template row and number, or "".

    The cache written at upload time is tried first, then the BioData row:
    a member of its JSON map whose int key equals int(no), or the row's plain
    template when its bio_no matches. Never raises.
    """
    try:
        unit = settings.UNIT
        candidates = []
        try:
            candidates.append((unit, int(id), int(no)))
        except (TypeError, ValueError):
            pass
        try:
            candidates.append((unit, int(id), no))
        except (TypeError, ValueError):
            pass
        candidates.append((unit, id, no))
        for parts in candidates:
            value = cache.get("%s_TMP_%s_%s" % parts)
            if value:
                return _strip_line_ends(value)
        from mysite.core._text import loads

        from .models import BioData

        row = BioData.objects.filter(pk=int(id)).first()
        if row is None or not row.bio_tmp:
            return ""
        number = int(no)
        try:
            members = loads(row.bio_tmp)
        except ValueError:
            members = None
        if members is not None:
            for key, value in members.items():
                try:
                    if int(key) == number:
                        return _strip_line_ends(value)
                except (TypeError, ValueError):
                    continue
            return ""
        if row.bio_no == number:
            return _strip_line_ends(row.bio_tmp)
        return ""
    except Exception:  # noqa: BLE001 - a missing payload is reported as ""
        logger.exception("template %r/%r could not be read", id, no)
        return ""


def _photo_key_parts(key):
    """The parts of "<pin>" or "<company hex>/<pin>", or None when malformed."""
    if not isinstance(key, str):
        return None
    parts = key.split("/")
    if len(parts) not in (1, 2) or not all(is_safe_name(p, PART) for p in parts):
        return None
    return parts


def _read_file(path):
    try:
        with open(path, "rb") as fh:
            return fh.read()
    except OSError:
        return None


def getBiophoto(key):
    """The biometric-photo command for a photo key, or "" when missing."""
    from mysite.utils import store_path

    parts = _photo_key_parts(key)
    if parts is None:
        return ""
    data = _read_file(os.path.join(store_path("biophoto"), *parts[:-1], parts[-1] + ".jpg"))
    if not data:
        return ""
    content = base64.b64encode(data).decode("ascii")
    return "DATA UPDATE BIOPHOTO PIN=%s\tType=9\tFormat=0\tSize=%d\tContent=%s" % (
        parts[-1], len(content), content)


def get_personnel_photo(key):
    """The user-photo command for a photo key, or "" when missing."""
    parts = _photo_key_parts(key)
    if parts is None:
        return ""
    data = None
    if getattr(settings, "CACHE_PHOTO", False):
        pattern = getattr(settings, "USER_PHOTO_CACHE", "user_photo_{pin}")
        data = cache.get(pattern.replace("{pin}", key))
    if not data:
        root = os.path.join(settings.ADDITION_FILE_ROOT, "photo")
        data = _read_file(os.path.join(root, *parts[:-1], parts[-1] + ".jpg"))
    if not data:
        return ""
    content = base64.b64encode(data).decode("ascii")
    return "DATA UPDATE USERPIC PIN=%s\tSize=%d\tContent=%s" % (parts[-1], len(content), content)


# --------------------------------------------------------- options, company

_ATT_OPTION_DEFAULTS = {
    "ErrorDelay": 60,
    "Delay": 10,
    "Realtime": 1,
    "TransTimes": "00:00;14:05",
    "TransInterval": 1,
    "TransType": "111110111111",
}


def getoptionsAttParam(device=None):
    """Attendance upload options handed to terminals (a new dict per call)."""
    options = dict(_ATT_OPTION_DEFAULTS)
    options.update(getattr(settings, "ATT_OPTIONS", {}) or {})
    return options


def get_company(request):
    """The Company named by the query key "company" or the X-Company header
    (a UUID), else None. Never raises."""
    try:
        from mysite.cloud.models import Company

        raw = request.GET.get("company") or request.headers.get("X-Company")
        if not raw:
            return None
        return Company.objects.filter(pk=uuid.UUID(str(raw).strip())).first()
    except Exception:  # noqa: BLE001 - an unreadable company is no company
        logger.info("company of the request could not be read", exc_info=True)
        return None


# ------------------------------------------------------ unread and unstored

@functools.lru_cache(maxsize=64)
def _reads_ascii(charset):
    """Whether text in ``charset`` reads every ASCII byte as ASCII, as a query is sent."""
    ascii_bytes = bytes(range(128))
    try:
        return ascii_bytes.decode(charset) == ascii_bytes.decode("ascii")
    except (LookupError, ValueError):
        return False


def unreadable_request(request):
    """Why a terminal's request cannot be read as it was sent, else None: Django reads its
    query in the charset its Content-Type names, and one that does not read ASCII as ASCII
    (utf-16, say) leaves no serial number in it; or its query has more keys than Django
    takes (DATA_UPLOAD_MAX_NUMBER_FIELDS). The terminal view answers it its error reply."""
    if request.encoding and not _reads_ascii(request.encoding):
        return "its Content-Type names the charset %s, in which its query cannot be read" % request.encoding
    try:
        request.GET
    except TooManyFieldsSent:
        return "its query has more than %s keys" % settings.DATA_UPLOAD_MAX_NUMBER_FIELDS
    return None


def server_failure(error):
    """Whether ``error`` is the server's rather than the request's: a disk or folder that does
    not take a file, a database or cache that does not answer or does not take a row. What was
    not stored for it is answered the terminal view's error reply, so that the terminal sends
    it again. A database's refusal of the values it was given is the request's: sent again,
    they would be refused again."""
    if isinstance(error, (DataError, IntegrityError, sqlite3.DataError, sqlite3.IntegrityError)):
        return False
    return isinstance(error, (OSError, DatabaseError, sqlite3.DatabaseError)) or does_not_answer(error)
