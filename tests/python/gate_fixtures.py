"""Fixtures of the device gate tests: placed terminals, a controllable clock, a cache spy,
a stub of the command queue entry and a realistic device-information report."""
import datetime
import types

import pytest
from django.core.cache import cache as django_cache
from django.test import RequestFactory

from mysite.quillo import cache_key, tallydesk

# What a fingerprint and face terminal reports about itself (one key=value per line).
DEVICE_INFO = "\n".join([
    "~DeviceName=TA-820 Plus",
    "MAC=00:17:61:12:ab:34",
    "TransactionCount=1520",
    "~MaxAttLogCount=10",
    "UserCount=87",
    "~MaxUserCount=30",
    "FPCount=154",
    "~MaxFingerCount=30",
    "FaceCount=60",
    "faceTempNumber=12",
    "FWVersion=Ver 6.60 Apr 28 2021",
    "PushVersion=2.4.1",
    "IPAddress=192.168.1.201",
    "~Platform=QX300_TFT",
    "Language=83",
    "~OEMVendor=Quorin Systems",
    "FingerFunOn=1",
    "FaceFunOn=1",
    "FPVersion=10",
    "FaceVersion=7",
    "FvVersion=3",
    "PvVersion=5",
    "Identifier=11011",
    "VerifyStyles=FB1E1F00",
    "~MIFARE=1",
    "CardProtFormat=1",
    "MultiBioDataSupport=0:1:1:0:0:0:0:0:0:1",
    "MultiBioVersion=0:10:7:0:0:0:0:3:5:12",
    "UserCardCount=40",
    "UserPhotoCount=35",
    "ATTPhotoCount=210",
    "~IsOnlyRFMachine=0",
])

# The same report as a registration body: commas between pairs, registration key names.
REGISTRY_BODY = ",".join([
    "DeviceType=att",
    "~DeviceName=TA-820 Plus",
    "FirmVer=Ver 6.60 Apr 28 2021",
    "PushVersion=2.4.1",
    "~MaxUserFingerCount=30",
    "UserCount=87",
    "FPCount=154",
    "IPAddress=192.168.1.201",
    "FaceFunOn=1",
    "FPVersion=10",
])


@pytest.fixture
def area(db):
    """An operator's area (not the default one)."""
    from mysite.personnel.models import Area

    return Area.objects.create(area_name="Lobby", area_code="LB")


@pytest.fixture
def default_area(db):
    """The default area made by the migrations, where new terminals wait."""
    from mysite.personnel.models import Area

    return Area.objects.get(is_default=True)


@pytest.fixture
def placed(terminal, area):
    """Factory of terminals placed in an operator's area."""

    def make(sn=None, **fields):
        fields.setdefault("area", area)
        return terminal(sn=sn, **fields)

    return make


@pytest.fixture
def queued_commands(monkeypatch):
    """Stub of the command queue entry; returns the (serial, command) pairs queued."""
    calls = []

    def appendDevCmd(dObj, cmdStr, cursor=None, cmdTime=None):
        calls.append((dObj.sn, cmdStr))

    monkeypatch.setattr(tallydesk, "appendDevCmd", appendDevCmd, raising=False)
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
    """Passes every call to the real cache and records (operation, key, timeout)."""

    def __init__(self):
        self.calls = []

    def get(self, key, default=None):
        self.calls.append(("get", key, None))
        return django_cache.get(key, default)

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


@pytest.fixture
def rf():
    return RequestFactory()


def gate(request):
    """Runs the gate on a request with a fresh host response; returns (record, response)."""
    response = tallydesk.head_response()
    return tallydesk.checkDevice(request, response), response


def la_key(sn):
    return cache_key.TERMINAL_CACHE_LAST_ACTIVITY % sn


def prev_key(sn):
    return cache_key.TERMINAL_CACHE_PREVIOUS % sn


def record_key(sn):
    return cache_key.TERMINAL_CACHE % sn
