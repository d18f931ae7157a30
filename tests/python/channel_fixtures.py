"""Fixtures of the command channel tests (poll, results, files, photos).

`gate` makes the device gate of the endpoint module usable: the real checkDevice,
checkAndSave, saveDevInfo and get_real_ip when the module has them, else small stand-ins
with the same contract. Either way it records every device record handed to checkAndSave
(`gate.saved`) and every saveDevInfo call (`gate.info`), and lets the record changes
reach the database so tests can read them back.
"""
import datetime

import pytest

from mysite.quillo import tallydesk

T0 = datetime.datetime(2024, 1, 2, 3, 4, 5)


class Gate:
    def __init__(self):
        self.saved = []
        self.info = []


def _standin_check_device(request, response):
    from mysite.quillo.models import Terminal

    sn = request.GET.get("SN")
    device = Terminal.objects.filter(sn=sn).first() if sn else None
    if device is None:
        response.write("UNKNOWN Device")
        return None
    return device


def _standin_save_dev_info(device, pdata, frm="", request=None):
    pairs = {}
    for line in pdata.split("\n"):
        key, sep, value = line.partition("=")
        if sep:
            pairs[key] = value
    if "FWVersion" in pairs:
        device.fw_ver = pairs["FWVersion"]
    if "~DeviceName" in pairs:
        device.terminal_name = pairs["~DeviceName"]
    return pairs


def _standin_real_ip(request):
    forwarded = request.META.get("HTTP_X_FORWARDED_FOR", "")
    for item in forwarded.split(","):
        if item:
            return item
    return request.META.get("REMOTE_ADDR", "127.0.0.1")


@pytest.fixture
def gate(monkeypatch, db):
    g = Gate()
    real_check = getattr(tallydesk, "checkDevice", None) or _standin_check_device
    real_save = getattr(tallydesk, "checkAndSave", None)
    real_info = getattr(tallydesk, "saveDevInfo", None) or _standin_save_dev_info
    if getattr(tallydesk, "get_real_ip", None) is None:
        monkeypatch.setattr(tallydesk, "get_real_ip", _standin_real_ip, raising=False)

    def check_and_save(device):
        g.saved.append(device)
        if real_save is not None:
            real_save(device)
        # The tests read the record back whatever the gate's save interval says.
        device.save()

    def save_dev_info(device, pdata, frm="", request=None):
        g.info.append((pdata, frm, request is not None))
        return real_info(device, pdata, frm, request)

    monkeypatch.setattr(tallydesk, "checkDevice", real_check, raising=False)
    monkeypatch.setattr(tallydesk, "checkAndSave", check_and_save, raising=False)
    monkeypatch.setattr(tallydesk, "saveDevInfo", save_dev_info, raising=False)
    return g


@pytest.fixture
def device(terminal):
    """A stored, enabled terminal placed in an operator's area, so the gate admits it:
    device(product_type=..., **fields)."""
    from mysite.personnel.models import Area

    area = Area.objects.create(area_name="Lobby", area_code="LB")

    def make(**fields):
        fields.setdefault("product_type", 9)
        fields.setdefault("state", 1)
        fields.setdefault("area", area)
        return terminal(**fields)

    return make


@pytest.fixture
def queue():
    """queue(device, *texts) stores command rows in order and returns their ids."""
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


def cmd(id):
    from mysite.quillo.models import TerminalCommand

    return TerminalCommand.objects.get(id=id)


def rows_of(dev):
    from mysite.quillo.models import TerminalCommand

    return list(TerminalCommand.objects.filter(terminal=dev).order_by("id")
                .values_list("content", flat=True))
