"""Fixtures of the command builder tests.

`journal` records, in order, every queue write and wake-up the builders ask the host for
(the real host functions still run, so the rows land in the database too):

    ("cmd", key, text)            saveCmd with two arguments (the host stamps the row)
    ("cmd", key, text, cmdTime)   saveCmd with a command time
    ("cmd", key, text, ..., {kw})  saveCmd with further arguments and keywords
    ("wake", target)              sendRecCMD

A key or target that is a device record is written as ("dev", sn).
"""
import datetime

import pytest

from mysite.core import orderloom as _orderloom

T0 = datetime.datetime(2024, 1, 2, 3, 4, 5)


def _key(value):
    from mysite.quillo.models import Terminal

    if isinstance(value, Terminal):
        return ("dev", value.sn)
    if isinstance(value, list):
        return list(value)
    return value


@pytest.fixture
def ol():
    return _orderloom


@pytest.fixture
def journal(monkeypatch):
    import mysite.utils as host_utils

    entries = []
    real_save = host_utils.saveCmd
    real_wake = _orderloom.sendRecCMD

    def save(key, text, *rest, **kw):
        entries.append(("cmd", _key(key), text) + rest + ((kw,) if kw else ()))
        return real_save(key, text, *rest, **kw)

    def wake(target):
        entries.append(("wake", _key(target)))
        return real_wake(target)

    # The queue entry imports saveCmd from the host module when it runs; the other
    # builders use the module's own name.
    monkeypatch.setattr(host_utils, "saveCmd", save)
    monkeypatch.setattr(_orderloom, "saveCmd", save)
    monkeypatch.setattr(_orderloom, "sendRecCMD", wake)
    return entries


@pytest.fixture
def device(terminal):
    """device(product_type=..., attrs={...}, **fields): a stored terminal whose record, as
    the host's getDevice returns it, carries the capability attributes in `attrs`."""
    from django.core.cache import cache

    from mysite.quillo import cache_key
    from mysite.quillo.models import Terminal

    def make(attrs=None, **fields):
        row = terminal(**fields)
        if attrs:
            record = Terminal.objects.get(pk=row.pk)
            for name, value in attrs.items():
                setattr(record, name, value)
            cache.set(cache_key.TERMINAL_CACHE % record.sn, record)
            return record
        return row

    return make


def rows(dev):
    """The command texts queued for a device, in queue order."""
    from mysite.quillo.models import TerminalCommand

    return list(TerminalCommand.objects.filter(terminal_id=dev.pk).order_by("id")
                .values_list("content", flat=True))
