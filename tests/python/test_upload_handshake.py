"""The option block a terminal receives when it GETs the upload view."""
import pytest

from terminal_io import current, get
from mysite.quillo import tallydesk

pytestmark = pytest.mark.django_db

OPTIONS = {"ErrorDelay": 10, "Realtime": 1, "TransTimes": "00:00;12:00", "TransInterval": 2,
           "TransType": "11110000000"}


@pytest.fixture(autouse=True)
def att_options(settings):
    settings.ATT_OPTIONS = dict(OPTIONS)
    return settings.ATT_OPTIONS


def handshake(client, d, announce=True):
    # A panel asks without options=all: the handshake query announces an attendance terminal.
    query = dict(options="all", pushver=d.push_protocol) if announce else {}
    r = get(client, SN=d.sn, **query)
    assert r["Content-Length"] == str(len(r.content))
    return r.content.decode("utf-8")


def classic(device, protocol, **fields):
    values = dict(product_type=9, push_protocol=protocol, log_stamp="0012", op_log_stamp="0012",
                  capture_stamp=None, heartbeat=10, transfer_time="", transfer_interval=5, terminal_tz=8,
                  transfer_mode=1)
    values.update(fields)
    return device(**values)


def test_classic_terminal_on_2_4_0(client, device):
    from mysite.quillo.comm.const import REQUIRE_OPTIONS

    d = classic(device, "2.4.0")
    assert handshake(client, d) == (
        "GET OPTION FROM: %s\n" % d.sn
        + "Stamp=12\nOpStamp=0012\nPhotoStamp=0\nErrorDelay=30\nDelay=10\n"
        "ServerVer=2.4.0\nPushProtVer=2.4.0\nEncryptFlag=1000000000\nPushOptionsFlag=1\nSupportPing=1\n"
        "PushOptions=" + ",".join(REQUIRE_OPTIONS) + "\n"
        "TransTimes=00:00;12:00\nTransInterval=5\n"
        "TransFlag=TransData AttLog\tOpLog\tAttPhoto\tEnrollFP\tBioPhoto\n"
        "TimeZone=8\nRealtime=1\nEncrypt=0\nPushOptionsFlag=1\n")


@pytest.mark.parametrize("protocol, lines, flag", [
    ("2.3.0", "ServerVer=2.3.0\nPushProtVer=2.3.0\nEncryptFlag=1000000000\n",
     "TransFlag=TransData AttLog\tOpLog\tAttPhoto\tEnrollFP\tBioPhoto\n"),
    ("2.2.14", "", "TransFlag=TransData AttLog\tOpLog\tAttPhoto\tEnrollFP\tBioPhoto\n"),
    ("2.2.0", "", "TransFlag=TransData AttLog\tOpLog\tAttPhoto\tEnrollFP\tBioPhoto\n"),
    ("2.1.9", "", "TransFlag=11110000000\n"),
])
def test_protocol_boundaries(client, device, protocol, lines, flag):
    d = classic(device, protocol, transfer_interval=1, transfer_time="08:00", terminal_tz=0)
    assert handshake(client, d) == (
        "GET OPTION FROM: %s\n" % d.sn
        + "Stamp=12\nOpStamp=0012\nPhotoStamp=0\nErrorDelay=30\nDelay=10\n" + lines
        + "TransTimes=08:00\nTransInterval=2\n" + flag + "TimeZone=0\nRealtime=1\nEncrypt=0\nPushOptionsFlag=1\n")


@pytest.mark.parametrize("trans_type, flag", [
    ("111111111111", "TransData AttLog\tOpLog\tAttPhoto\tEnrollFP\tEnrollUser\tFPImag\tChgUser\tChgFP\tFACE"
                     "\tUserPic\tFVEIN\tBioPhoto"),
    ("0001", "TransData EnrollFP\tEnrollUser"),
    (10000, "TransData AttLog"),
])
def test_trans_flag(client, device, att_options, trans_type, flag):
    att_options["TransType"] = trans_type
    assert "\nTransFlag=%s\n" % flag in handshake(client, classic(device, "2.2.0"))


@pytest.mark.parametrize("error_delay, shown", [(10, "30"), (30, "30"), (45, "45"), ("45", "45")])
def test_error_delay_floor(client, device, att_options, error_delay, shown):
    att_options["ErrorDelay"] = error_delay
    assert "\nErrorDelay=%s\n" % shown in handshake(client, classic(device, "2.4.0"))


@pytest.mark.parametrize("change", [
    {"ErrorDelay": "soon"},
    {"TransType": "111"},
])
def test_block_failures_answer_error(client, device, att_options, change):
    att_options.update(change)
    assert handshake(client, classic(device, "2.4.0")) == "ERROR\n"


def test_missing_key_answers_error(client, device, att_options, monkeypatch):
    monkeypatch.setattr("mysite.quillo.utils.getoptionsAttParam", lambda device=None: {"ErrorDelay": 60})
    assert handshake(client, classic(device, "2.4.0")) == "ERROR\n"


def test_null_time_zone_leaves_the_line_out(client, device, monkeypatch):
    d = classic(device, "2.4.0")
    d.terminal_tz = None
    monkeypatch.setattr(tallydesk, "checkDevice", lambda req, resp: d)
    monkeypatch.setattr(tallydesk, "checkAndSave", lambda dev: None)
    text = handshake(client, d)
    assert "TimeZone" not in text and "\nRealtime=1\n" in text


def test_push_panel_with_capacity(client, device):
    d = device(product_type=5, transaction_capacity=500, state=1, heartbeat=15)
    assert handshake(client, d, announce=False) == (
        "registry=ok\nRegistryCode=Tq4mWz7Kpa\nregistrycode=Tq4mWz7Kpa\nSessionID=730518246F\n"
        "TransTables=Transaction\nPushOptionsFlag=1\n"
        "ServerVersion=3.1.2\nServerName=ORVA\nPushVersion=3.0.1\nErrorDelay=30\nRequestDelay=15\n"
        "TransTimes=00:00\t14:00\nTransInterval=1\nTimeoutSec=20\nTransTables=Transaction\nRealtime=1\n"
        "PushOptionsFlag=1\n")


def test_professional_panel_and_panel_without_capacity(client, device):
    text = handshake(client, device(product_type=25, transaction_capacity=500, state=1), announce=False)
    assert "TransTables=AttLog\tOpLog\tEnrollUser\tChgUser\tChgFP\tAttPhoto\tEnrollFP\tFACE\tFVEIN\n" in text
    assert text.endswith("TransTables=User\tTransaction\nRealtime=1\nPushOptionsFlag=1\n")
    text = handshake(client, device(product_type=5, transaction_capacity=0), announce=False)
    assert text.startswith("ServerVersion=3.1.2\n")


def test_pull_panel_gets_nothing_and_no_type_gets_stamps(client, device):
    r = get(client, SN=device(product_type=15).sn)
    assert (r.content, r["Content-Length"]) == (b"", "0")
    assert handshake(client, device(product_type=None, push_protocol="")).startswith("GET OPTION FROM:")
