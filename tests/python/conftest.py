"""Fixtures of the module tests (endpoint, command builders, cipher and face crop).

The device factory `device` and its `area` are project-wide (tests/conftest.py). Every
fixture here runs the modules' real functions; where a test watches a call, the watcher
records it and hands it on to the real function. Plain helpers (requests, cache keys,
read-backs) live in terminal_io.py.
"""
import datetime
import importlib
import pathlib
import sys
import types

import pytest
from django.core.cache import cache as django_cache
from django.test import override_settings

import mysite
from mysite.core import orderloom as _orderloom
from mysite.quillo import tallydesk
from terminal_io import T0


# ------------------------------------------------------------------ the device gate

@pytest.fixture
def default_area(db):
    """The default area made by the migrations, where new terminals wait."""
    from mysite.personnel.models import Area

    return Area.objects.get(is_default=True)


@pytest.fixture
def queued_commands(monkeypatch):
    """The (serial, command) pairs handed to the command queue entry; the real entry
    still queues them."""
    calls = []
    real = tallydesk.appendDevCmd

    def appendDevCmd(dObj, cmdStr, cursor=None, cmdTime=None):
        calls.append((dObj.sn, cmdStr))
        return real(dObj, cmdStr, cursor, cmdTime)

    monkeypatch.setattr(tallydesk, "appendDevCmd", appendDevCmd)
    return calls


class Clock:
    """The local time the endpoint module sees; starts on a fixed date."""

    def __init__(self):
        self.now = datetime.datetime(2026, 3, 2, 8, 0, 0)

    def advance(self, seconds):
        self.now += datetime.timedelta(seconds=seconds)
        return self.now


@pytest.fixture
def clock(monkeypatch):
    state = Clock()

    class FrozenDateTime(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return state.now

    fake = types.SimpleNamespace(datetime=FrozenDateTime, timedelta=datetime.timedelta,
                                 date=datetime.date)
    monkeypatch.setattr(tallydesk, "datetime", fake)
    return state


_DEFAULT = object()


class CacheSpy:
    """Passes every call to the real cache and records (operation, key, timeout); the calls
    on several keys record their keys as a list (set_many: sorted)."""

    def __init__(self):
        self.calls = []

    def get(self, key, default=None):
        self.calls.append(("get", key, None))
        return django_cache.get(key, default)

    def get_many(self, keys):
        self.calls.append(("get_many", list(keys), None))
        return django_cache.get_many(keys)

    def set_many(self, mapping, timeout=_DEFAULT):
        self.calls.append(("set_many", sorted(mapping), None if timeout is _DEFAULT else timeout))
        if timeout is _DEFAULT:
            return django_cache.set_many(mapping)
        return django_cache.set_many(mapping, timeout)

    def set(self, key, value, timeout=_DEFAULT):
        self.calls.append(("set", key, None if timeout is _DEFAULT else timeout))
        if timeout is _DEFAULT:
            return django_cache.set(key, value)
        return django_cache.set(key, value, timeout)

    def delete(self, key):
        self.calls.append(("delete", key, None))
        return django_cache.delete(key)

    def keys(self, operation):
        return [key for op, key, _ in self.calls if op == operation]


@pytest.fixture
def cache_spy(monkeypatch):
    spy = CacheSpy()
    monkeypatch.setattr(tallydesk, "cache", spy)
    return spy


# ------------------------------------------------------------------ the command channel

@pytest.fixture
def gate(monkeypatch, db):
    """Watches the real device save and device-information store of the endpoint module:
    `gate.saved` lists every device record handed to checkAndSave, `gate.info` every
    (pdata, frm, with_request) given to saveDevInfo. Both real functions run unchanged, so
    a change reaches the database only when the save interval says so; read back what the
    next request sees with terminal_io.current()."""
    g = types.SimpleNamespace(saved=[], info=[])
    real_save = tallydesk.checkAndSave
    real_info = tallydesk.saveDevInfo

    def check_and_save(device):
        g.saved.append(device)
        return real_save(device)

    def save_dev_info(device, pdata, frm="", request=None):
        g.info.append((pdata, frm, request is not None))
        return real_info(device, pdata, frm, request)

    monkeypatch.setattr(tallydesk, "checkAndSave", check_and_save)
    monkeypatch.setattr(tallydesk, "saveDevInfo", save_dev_info)
    return g


@pytest.fixture
def queue():
    """queue(device, *texts, **fields) stores command rows in order and returns their ids."""
    from mysite.quillo.models import TerminalCommand

    def add(dev, *texts, **fields):
        fields.setdefault("commit_time", T0)
        return [TerminalCommand.objects.create(terminal=dev, content=t, **fields).id for t in texts]

    return add


@pytest.fixture
def failing_command_model(monkeypatch, db):
    """The module's command model replaced by one whose every query fails with "db gone"."""

    class Broken:
        class objects:
            @staticmethod
            def filter(**kw):
                raise RuntimeError("db gone")

    monkeypatch.setattr(tallydesk, "TerminalCommand", Broken)


# ------------------------------------------------------------------ the endpoint module

@pytest.fixture
def panel(device):
    """Access panels the gate admits: device(...) of product type 5 unless given."""

    def make(**fields):
        fields.setdefault("product_type", 5)
        return device(**fields)

    return make


@pytest.fixture
def td():
    return tallydesk


# ------------------------------------------------------------------ the command builders

@pytest.fixture
def ol():
    return _orderloom


def _journal_key(value):
    from mysite.quillo.models import Terminal

    if isinstance(value, Terminal):
        return ("dev", value.sn)
    if isinstance(value, list):
        return list(value)
    return value


@pytest.fixture
def journal(monkeypatch):
    """Every queue write and wake-up the builders ask the host for, in order (the real
    host functions still run, so the rows land in the database too). The order of one
    terminal's writes is observable: its poll hands the commands out in queue (id) order.

        ("cmd", key, text)            saveCmd with two arguments (the host stamps the row)
        ("cmd", key, text, cmdTime)   saveCmd with a command time
        ("cmd", key, text, ..., {kw})  saveCmd with further arguments and keywords
        ("wake", target)              sendRecCMD

    A key or target that is a device record is written as ("dev", sn)."""
    import mysite.utils as host_utils

    entries = []
    real_save = host_utils.saveCmd
    real_wake = _orderloom.sendRecCMD

    def save(key, text, *rest, **kw):
        entries.append(("cmd", _journal_key(key), text) + rest + ((kw,) if kw else ()))
        return real_save(key, text, *rest, **kw)

    def wake(target):
        entries.append(("wake", _journal_key(target)))
        return real_wake(target)

    # The queue entry imports saveCmd from the host module when it runs; the other
    # builders use the module's own name.
    monkeypatch.setattr(host_utils, "saveCmd", save)
    monkeypatch.setattr(_orderloom, "saveCmd", save)
    monkeypatch.setattr(_orderloom, "sendRecCMD", wake)
    return entries


# ------------------------------------------------------------------ the face crop

FACE_CROP = "mysite.portraitcut"


@pytest.fixture(scope="module")
def pc():
    """The face-crop module imported afresh with FILEPATH at the package's native folder,
    where the build installs the library and its model; the module search path and the
    module table are put back afterwards."""
    native = pathlib.Path(mysite.__file__).resolve().parent / "native"
    saved_path, saved_module = list(sys.path), sys.modules.get(FACE_CROP)
    with override_settings(FILEPATH=str(native)):
        sys.modules.pop(FACE_CROP, None)
        module = importlib.import_module(FACE_CROP)
    yield module
    sys.path[:] = saved_path
    if saved_module is None:
        sys.modules.pop(FACE_CROP, None)
    else:
        sys.modules[FACE_CROP] = saved_module
