"""The registry, push, ping and device-parameter views."""
import pytest
from django.core.cache import cache
from django.test import override_settings

from mysite.quillo import tallydesk
from mysite.quillo import utils as host_utils
from mysite.quillo.models import Terminal

from terminal_io import la_key, record_key

# A device-information report as a registration body: commas between pairs, registration key names.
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

REGISTRY_REPLY = b"RegistryCode=Tq4mWz7Kpa\n"


def post_registry(client, sn, body, **query):
    query = "&".join("%s=%s" % item for item in dict(query, SN=sn).items())
    return client.post("/quillo/registry?" + query, data=body, content_type="text/plain")


@pytest.fixture
def info_calls(monkeypatch):
    """Texts handed to saveDevInfo (the real one still runs)."""
    calls = []
    real = tallydesk.saveDevInfo

    def spy(device, pdata, frm="", request=None):
        calls.append((pdata, frm))
        return real(device, pdata, frm, request)

    monkeypatch.setattr(tallydesk, "saveDevInfo", spy)
    return calls


def test_registry_get_answers_nothing(client, db, monkeypatch):
    monkeypatch.setattr(tallydesk, "checkDevice", None)
    response = client.get("/quillo/registry", {"SN": "REG000001"})
    assert response.content == b"" and response["Content-Length"] == "0"


def test_registry_stores_the_report_and_answers_the_code(client, device, info_calls, clock):
    dev = device(sn="REG000002")
    response = post_registry(client, dev.sn, REGISTRY_BODY.encode("gb18030"))
    assert response.content == REGISTRY_REPLY and response["Content-Length"] == "24"
    assert info_calls == [(REGISTRY_BODY.replace("DeviceType", "ProductType")
                           .replace("FirmVer", "FWVersion").replace("PushVersion", "pushver")
                           .replace("~MaxUserFingerCount", "~MaxFingerCount")
                           .replace(",", "\n"), "registry")]
    dev.refresh_from_db()
    assert (dev.fw_ver, dev.push_ver, dev.fp_capacity, dev.user_count) == (
        "Ver 6.60 Apr 28 2021", "2.4.1", 3000, 87)
    assert dev.last_activity == clock.now


def test_registry_reply_does_not_depend_on_state(client, device):
    dev = device(sn="REG000003", state=0)
    assert post_registry(client, dev.sn, b"FirmVer=Ver 8.0.4").content == REGISTRY_REPLY


def test_registry_code_comes_from_the_setting(client, device, settings):
    settings.DEVICE_REGISTRY_CODE = "Local00001"
    dev = device(sn="REG000006")
    assert post_registry(client, dev.sn, b"FirmVer=Ver 8.0.4").content == b"RegistryCode=Local00001\n"


def test_registry_body_that_is_not_gb18030_answers_error(client, device, capsys):
    dev = device(sn="REG000005")
    response = post_registry(client, dev.sn, b"FirmVer=\x81\x20")
    assert response.content == b"ERROR" and response["Content-Length"] == "5"
    assert capsys.readouterr().out.startswith("('registry==', UnicodeDecodeError(")


@override_settings(DEBUG=1)
def test_registry_prints_the_renamed_text_in_debug_mode(client, db, capsys):
    post_registry(client, "REG000006", b"FirmVer=1,LockCount=2")
    assert "('registry rawdata=', 'FWVersion=1\\nLockFunOn=2')" in capsys.readouterr().out


@pytest.mark.parametrize("product_type, controller_type, reported, forced", [
    (25, 2, "4", True),
    (25, 4, "4", False),
    (25, 2, "", False),
    (5, 2, "4", False),
])
def test_registry_lock_count_rule(client, device, monkeypatch, cache_spy, product_type,
                                  controller_type, reported, forced):
    dev = device(sn="REG000007", product_type=product_type, controller_type=controller_type)
    # A report the parser left unapplied, so that the view's own rule decides.
    monkeypatch.setattr(tallydesk, "saveDevInfo", lambda *args: {"LockFunOn": reported})
    assert post_registry(client, dev.sn, b"LockCount=%s" % reported.encode()).content == REGISTRY_REPLY
    assert (la_key(dev.sn) in cache_spy.keys("delete")) is forced
    assert cache.get(record_key(dev.sn)).controller_type == (int(reported) if forced else controller_type)


def test_registry_lock_count_that_is_no_number_answers_error(client, device, monkeypatch):
    dev = device(sn="REG000008", product_type=25, controller_type=2)
    monkeypatch.setattr(tallydesk, "saveDevInfo", lambda *args: {"LockFunOn": "four"})
    assert post_registry(client, dev.sn, b"LockCount=four").content == b"ERROR"
    assert cache.get(record_key(dev.sn)) is None        # not saved


PUSH_BLOCK = ("SessionID=730518246F\nServerVersion=3.1.2\nServerName=ORVA\nPushVersion=%s\n"
              "ErrorDelay=%s\nRequestDelay=%s\nTransTimes=00:00\t14:00\nTransInterval=1\n"
              "TimeoutSec=10\nTransTables=User\tTransaction\nRealtime=%s\n")


@pytest.mark.parametrize("protocol, options, expected", [
    ("", {"ErrorDelay": 10, "Delay": 10, "Realtime": 1}, ("3.0.1", 30, 10, 1)),
    ("2.4.1", {"ErrorDelay": 30, "Delay": "15", "Realtime": 0}, ("2.4.1", 30, 15, 0)),
    ("2.4.1", {"ErrorDelay": 45}, ("2.4.1", 45, 10, 1)),
    ("2.4.1", {"ErrorDelay": "45"}, ("2.4.1", 45, 10, 1)),
])
def test_push_option_block(client, device, settings, clock, protocol, options, expected):
    settings.ATT_OPTIONS = options
    dev = device(sn="PUSH00001", push_protocol=protocol)
    response = client.get("/quillo/push", {"SN": dev.sn})
    text = (PUSH_BLOCK % expected).encode()
    assert response.content == text and response["Content-Length"] == str(len(text))
    assert Terminal.objects.get(pk=dev.pk).last_activity == clock.now      # saved


def test_push_counts_reply_bytes(client, device, settings):
    settings.ATT_OPTIONS = {"Realtime": "\u5b9e\u65f6"}
    dev = device(sn="PUSH00002")
    response = client.get("/quillo/push", {"SN": dev.sn})
    assert response["Content-Length"] == str(len(response.content))
    assert response.content.endswith("Realtime=\u5b9e\u65f6\n".encode())


def test_push_with_an_unreadable_delay_fails_to_the_host(client, device, settings):
    settings.ATT_OPTIONS = {"Delay": "soon"}
    dev = device(sn="PUSH00004")
    with pytest.raises(ValueError):
        client.get("/quillo/push", {"SN": dev.sn})


PARAM_BLOCK = ("SessionID=730518246F\nServerVersion=3.1.2\nServerName=ORVA\nTimeoutSec=10\n"
               "PushVersion=3.1.2\nErrorDelay=%s\nRequestDelay=%s\nTransTimes=00:00\t14:00\n"
               "TransInterval=%s\nTransTables=User\tTransaction\nRealtime=%s\n")


@pytest.mark.parametrize("options, expected", [
    ({"ErrorDelay": 45, "Delay": 10, "TransInterval": 2, "Realtime": 1}, (60, 10, 2, 1)),
    ({"ErrorDelay": 90, "Delay": "20", "TransInterval": "5", "Realtime": 0}, (90, 20, 5, 0)),
])
def test_device_parameter_block_needs_no_terminal(client, db, settings, options, expected):
    settings.ATT_OPTIONS = options
    response = client.get("/quillo/query_device_params", {"SN": "ANYTHING"})
    text = (PARAM_BLOCK % expected).encode()
    assert response.content == text and response["Content-Length"] == str(len(text))
    assert client.post("/quillo/query_device_params").content == text


def test_ping_without_serial_skips_the_gate(client, db, monkeypatch):
    monkeypatch.setattr(tallydesk, "checkDevice", None)
    response = client.get("/quillo/ping")
    assert response.content == b"OK" and response["Content-Length"] == "2"


def test_ping_runs_the_gate_when_a_serial_is_named(client, device, monkeypatch):
    assert client.get("/quillo/ping", {"SN": ""}).content == b"UNKNOWN Device"
    dev = device(sn="PING00001")

    def no_save(self, *args, **kwargs):
        raise AssertionError("ping saves nothing")

    monkeypatch.setattr(Terminal, "save", no_save)
    response = client.get("/quillo/ping", {"SN": dev.sn})
    assert response.content == b"OK" and response["Content-Length"] == "2"


class ReadOrder(dict):
    """Option parameters that note the order in which their keys are read."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.read = []

    def __getitem__(self, key):
        self.read.append(key)
        return super().__getitem__(key)


@pytest.mark.parametrize("path, expected", [
    ("/quillo/push", ["ErrorDelay", "Delay", "Realtime"]),
    ("/quillo/query_device_params", ["ErrorDelay", "Delay", "TransInterval", "Realtime"]),
])
def test_option_blocks_read_the_parameters_line_by_line(client, device, monkeypatch, path,
                                                        expected):
    options = ReadOrder(ErrorDelay=10, Delay=10, TransInterval=1, Realtime=1)
    monkeypatch.setattr(host_utils, "getoptionsAttParam", lambda device=None: options)
    dev = device(sn="ORDER0001")
    client.get(path, {"SN": dev.sn})
    assert options.read == expected


@pytest.mark.parametrize("path", ["/quillo/push", "/quillo/query_device_params"])
def test_unreadable_delay_fails_before_a_missing_realtime_is_noticed(client, device, monkeypatch,
                                                                     path):
    options = {"ErrorDelay": 10, "Delay": "soon", "TransInterval": 1}
    monkeypatch.setattr(host_utils, "getoptionsAttParam", lambda device=None: options)
    dev = device(sn="ORDER0002")
    with pytest.raises(ValueError):
        client.get(path, {"SN": dev.sn})
