"""Auto-registration of new terminals on the option handshake."""
import pytest
from django.core.cache import cache
from django.test import Client, override_settings

from mysite.personnel.models import Area
from mysite.quillo import const as mconst
from mysite.quillo import tallydesk
from mysite.quillo.models import CommSetting, Terminal

from terminal_io import at_once, la_key, meeting_point, record_key, run_gate


def handshake(client, sn, **query):
    return client.get("/quillo/push", dict(query, SN=sn, options="all"),
                      REMOTE_ADDR="127.0.0.1", HTTP_X_FORWARDED_FOR="10.20.30.40")


@pytest.mark.parametrize("sn, query, auto_add", [
    ("NEWSN0001", {"options": "ALL"}, None),
    ("NEWSN0002", {"options": ""}, None),
    ("NEWSN0003", {}, None),
    ("SHORT", {"options": "all"}, None),                 # five characters
    ("NEWSN0004", {"options": "all", "PIN": ""}, None),  # a PIN query, even empty
    ("NEWSN0005", {"options": "all"}, "0"),              # auto-add switched off
])
def test_registration_not_attempted(client, db, cache_spy, sn, query, auto_add):
    if auto_add is not None:
        CommSetting.objects.create(name="enable_auto_add", value=auto_add)
    response = client.get("/quillo/push", dict(query, SN=sn))
    assert response.content == b"UNKNOWN Device" and response["Content-Length"] == "14"
    assert ("set", record_key(sn), 100) in cache_spy.calls
    assert not Terminal.objects.filter(sn=sn).exists()


@override_settings(DEBUG=1)
def test_refusal_prints_the_auto_add_value_in_debug_mode(client, db, capsys):
    client.get("/quillo/push", {"SN": "NEWSN0009"})
    assert "('==============checkDevice=SN=,auto registry=', 'NEWSN0009', 1)" in capsys.readouterr().out


def test_new_terminal_lands_in_the_default_area_and_is_not_authorized(
        client, default_area, clock, cache_spy):
    cache.set("push_time_SIXSN1", "pending")
    response = handshake(client, "SIXSN1", pushver="2.4.1")
    assert response.content == b"Not Authorized" and response["Content-Length"] == "14"
    dev = Terminal.objects.get(sn="SIXSN1")
    assert (dev.alias, dev.fp_alg_ver, dev.fp_func_on) == ("auto_add", "10", 1)
    assert dev.ip_address == dev.real_ip == "10.20.30.40"
    assert (dev.product_type, dev.push_protocol) == (mconst.ATTENDANCE_TERMINAL, "2.4.1")
    assert dev.area == default_area and dev.company is None
    assert dev.create_time == dev.last_activity == clock.now
    assert cache.get("push_time_SIXSN1") is None
    assert cache.get(la_key("SIXSN1")) == clock.now
    assert record_key("SIXSN1") not in cache_spy.keys("set")
    # Within 150 s the known-device path refuses it and stores nothing.
    registered_at = clock.now
    clock.advance(60)
    response = handshake(client, "SIXSN1")
    assert response.content == b"UNKNOWN Device"
    dev.refresh_from_db()
    assert dev.last_activity == registered_at


def test_new_terminal_in_an_ordinary_area_is_accepted(client, default_area, queued_commands):
    Area.objects.filter(pk=default_area.pk).update(is_default=False)
    response = client.post("/quillo/registry?SN=NEWACC01&options=all", data=b"FirmVer=Ver 1.0",
                           content_type="text/plain")
    assert response.content == b"RegistryCode=Tq4mWz7Kpa\n"
    dev = Terminal.objects.get(sn="NEWACC01")
    assert dev.fw_ver == "Ver 1.0" and dev.area_id == default_area.pk


def test_no_area_at_all_refuses_and_stores_nothing(client, db, capsys):
    Area.objects.all().delete()
    response = handshake(client, "NOAREA01")
    assert response.content == b"UNKNOWN Device" and response["Content-Length"] == "14"
    assert "Traceback" in capsys.readouterr().err
    assert not Terminal.objects.filter(sn="NOAREA01").exists()
    assert cache.get(record_key("NOAREA01")) is None


def test_failed_insert_is_refused_not_handed_on(rf, default_area, monkeypatch, capsys):
    def rejected(self, *args, **kwargs):
        raise RuntimeError("insert rejected")

    monkeypatch.setattr(Terminal, "save", rejected)
    device, response = run_gate(rf.get("/quillo/push", {"SN": "REJECT01", "options": "all"}))
    assert device is None
    assert response.content == b"UNKNOWN Device"
    assert "insert rejected" in capsys.readouterr().err


def test_failed_build_prints_and_leaves_the_response_empty(rf, db, settings, capsys):
    del settings.DEFAULT_DEVICE_ALIAS
    device, response = run_gate(rf.get("/quillo/push", {"SN": "NOALIAS1", "options": "all"}))
    assert device is None and response.content == b""
    assert capsys.readouterr().out == "[*]Saving terminal failed.\n"


@pytest.mark.parametrize("cloud_version", [1, 2])
def test_multi_company_terminal_without_company_is_refused(
        rf, db, settings, monkeypatch, capsys, cache_spy, cloud_version):
    settings.CLOUD_VERSION = cloud_version
    monkeypatch.setattr(tallydesk, "get_company", lambda request: None, raising=False)
    cache.set("push_time_NOCOMP01", "pending")
    device, response = run_gate(rf.get("/quillo/push", {"SN": "NOCOMP01", "options": "all"}))
    assert device is None and response.content == b""
    assert capsys.readouterr().out == "[*]Comapny not exist\n"
    assert not Terminal.objects.filter(sn="NOCOMP01").exists()
    assert cache.get("push_time_NOCOMP01") is None
    assert record_key("NOCOMP01") not in cache_spy.keys("set")


def test_multi_company_without_company_reads_auto_add_of_the_default_company(
        rf, settings, monkeypatch, default_company):
    settings.CLOUD_VERSION = 2
    monkeypatch.setattr(tallydesk, "get_company", lambda request: None, raising=False)
    CommSetting.objects.create(name="enable_auto_add", value="0", company=default_company)
    device, response = run_gate(rf.get("/quillo/push", {"SN": "NOCOMP02", "options": "all"}))
    assert response.content == b"UNKNOWN Device"


def test_multi_company_terminal_goes_to_its_company_default_area(
        rf, settings, monkeypatch, default_company, queued_commands):
    from mysite.cloud.models import Company

    settings.CLOUD_VERSION = 1
    other = Company.objects.create(name="Other")
    own_default = Area.objects.create(area_name="Own", is_default=True, company=other)
    monkeypatch.setattr(tallydesk, "get_company", lambda request: other, raising=False)
    device, response = run_gate(rf.get("/quillo/push", {"SN": "COMPANY1", "options": "all"}))
    assert device is None and response.content == b"Not Authorized"
    dev = Terminal.objects.get(sn="COMPANY1")
    assert dev.area == own_default and dev.company == other
    # A company without a default area: stored without area and accepted.
    third = Company.objects.create(name="Third")
    monkeypatch.setattr(tallydesk, "get_company", lambda request: third, raising=False)
    device, response = run_gate(rf.get("/quillo/push", {"SN": "COMPANY2", "options": "all"}))
    assert device is not None and device.sn == "COMPANY2" and device.area is None
    assert response.content == b""


# A request of a new serial before its handshake, and its reply: the refusal is remembered.
FIRST_REQUESTS = [
    ("poll", lambda client, sn: client.get("/quillo/getrequest", {"SN": sn}), b"UNKNOWN Device"),
    ("ping", lambda client, sn: client.get("/quillo/ping", {"SN": sn}), b"UNKNOWN Device"),
    ("upload", lambda client, sn: client.post("/quillo/cdata?table=ATTLOG&SN=" + sn,
                                              data=b"1\t2024-05-06 08:00:00\t0\t1", content_type="text/plain"),
     b"OK\n"),
]


@pytest.mark.parametrize("name, first_request, refusal", FIRST_REQUESTS, ids=[r[0] for r in FIRST_REQUESTS])
def test_handshake_registers_a_serial_whose_refusal_is_remembered(client, default_area, clock, name,
                                                                  first_request, refusal):
    assert first_request(client, "EARLY0001").content == refusal
    assert cache.get(record_key("EARLY0001")) == "EARLY0001"
    # Within the 100 s the request is refused again from memory...
    clock.advance(5)
    assert first_request(client, "EARLY0001").content == refusal
    # ...but the handshake is decided afresh: the terminal registers and waits in the
    # default area.
    clock.advance(5)
    assert handshake(client, "EARLY0001").content == b"Not Authorized"
    assert Terminal.objects.filter(sn="EARLY0001").count() == 1
    assert first_request(client, "EARLY0001").content == refusal


def test_handshake_refused_again_is_remembered_again(client, db, cache_spy):
    CommSetting.objects.create(name="enable_auto_add", value="0")
    assert client.get("/quillo/getrequest", {"SN": "EARLY0002"}).content == b"UNKNOWN Device"
    cache_spy.calls.clear()
    assert handshake(client, "EARLY0002").content == b"UNKNOWN Device"
    assert ("set", record_key("EARLY0002"), 100) in cache_spy.calls
    assert not Terminal.objects.filter(sn="EARLY0002").exists()


@pytest.mark.django_db(transaction=True)
def test_first_handshakes_at_once_store_one_terminal_quietly(monkeypatch, capfd):
    # A test before may have emptied the tables, the migrations' default area with them.
    Area.objects.get_or_create(is_default=True, defaults={"area_name": "Unassigned"})
    # Every request has found no record before any of them stores one, so that they all
    # race to insert it.
    requests = 16
    meet = meeting_point(requests)
    real_save = Terminal.save

    def save(self, *args, **kwargs):
        if kwargs.get("force_insert"):
            meet()
        return real_save(self, *args, **kwargs)

    monkeypatch.setattr(Terminal, "save", save)
    replies = at_once(requests, lambda i: handshake(Client(), "RACE00001").content)
    assert Terminal.objects.filter(sn="RACE00001").count() == 1
    assert replies.count(b"Not Authorized") == 1
    assert replies.count(b"UNKNOWN Device") == requests - 1
    out, err = capfd.readouterr()
    assert "Traceback" not in out + err and "IntegrityError" not in out + err
