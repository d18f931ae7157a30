"""Fixtures of the upload endpoint tests.

The upload view meets the device gate, the command channel, the personnel upload and the
access-panel tables only through the module namespace. Where the module does not define
one of those functions yet, a small stand-in with the same contract is put on the module
for the test; once the real function is there, the tests run against it.
"""
import datetime

import pytest

URL = "/quillo/cdata"


def _check_device(request, response):
    from mysite.quillo.const import TERMINAL_DISABLE
    from mysite.quillo.models import Terminal

    sn = request.GET.get("SN")
    device = Terminal.objects.select_related("area").filter(sn=sn).first() if sn else None
    if device is None or device.area is None or device.area.is_default or device.state == TERMINAL_DISABLE:
        response.write("UNKNOWN Device")
        return None
    return device


def _check_and_save(device):
    device.save()


def _get_employee(pin, Device=None, company_id=None, employee=None):
    from mysite.personnel.models import Employee
    from mysite.personnel.utils import formatPIN

    return Employee.objects.filter(emp_code=formatPIN(pin)).first()


def _field_is_exist(fieldName, DataModel):
    return any(f.column == fieldName for f in DataModel._meta.fields)


def _normal_state(state):
    return state


def _normal_verify(state):
    try:
        value = int(state)
    except Exception:  # noqa: BLE001
        return 1
    return value if value < 32 else 1


def _save_dev_log(terminal, cnt, ecnt, obj, op):
    from mysite.quillo.models import TerminalUploadLog

    try:
        TerminalUploadLog(terminal_id=terminal, upload_count=cnt, error_count=ecnt, content=obj, event=op,
                          upload_time=datetime.datetime.now()).save(force_insert=True)
    except Exception:  # noqa: BLE001
        pass


STAND_INS = {
    "checkDevice": _check_device,
    "checkAndSave": _check_and_save,
    "getEmployee": _get_employee,
    "FieldIsExist": _field_is_exist,
    "normalState": _normal_state,
    "normalVerify": _normal_verify,
    "saveDevLog": _save_dev_log,
}


@pytest.fixture
def td(monkeypatch):
    """The endpoint module, with stand-ins for the neighbours it does not define yet."""
    from mysite.quillo import tallydesk

    for name, fake in STAND_INS.items():
        if not hasattr(tallydesk, name):
            monkeypatch.setattr(tallydesk, name, fake, raising=False)
    return tallydesk


@pytest.fixture
def area(db):
    from mysite.personnel.models import Area

    return Area.objects.create(area_name="Main hall", is_default=False)


@pytest.fixture
def device(terminal, area):
    """Factory of terminals that pass the device gate: device(**fields)."""

    def make(**fields):
        fields.setdefault("area", area)
        fields.setdefault("state", 1)
        fields.setdefault("product_type", 9)
        return terminal(**fields)

    return make


def post(client, body, **query):
    """POST a plain-text body to the upload view."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    return client.post(URL + _qs(query), data=body, content_type="text/plain")


def get(client, **query):
    return client.get(URL + _qs(query))


def _qs(query):
    from urllib.parse import urlencode

    return "?" + urlencode(query) if query else ""


def log_files(settings):
    """Name -> text of every device log file written so far."""
    import os

    folder = settings.QUILLO_LOG_DIR
    if not os.path.isdir(folder):
        return {}
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), encoding="utf-8", newline="") as fh:
            out[name] = fh.read()
    return out


def current(d):
    """The device record as the next request sees it: the device save keeps its changes in
    the cache and writes them to the database only within its interval."""
    from mysite.quillo.utils import getDevice

    return getDevice(d.sn)
