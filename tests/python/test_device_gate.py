"""The device gate: refusals, unplaced and disabled terminals, handshake corrections,
the option command, the client address, and the serial-number checks."""
import pytest
from django.core.cache import cache
from django.core.exceptions import ObjectDoesNotExist
from django.test import override_settings

from mysite.quillo import const as mconst
from mysite.quillo import tallydesk
from mysite.quillo.models import Terminal, TerminalParameter

from terminal_io import la_key, prev_key, record_key, run_gate

UNKNOWN = b"UNKNOWN Device"


def test_unknown_serial_without_handshake_is_refused_and_remembered_for_100_seconds(
        client, db, cache_spy):
    response = client.get("/quillo/ping", {"SN": "NEWSN0001"})
    assert response.content == UNKNOWN
    assert response["Content-Length"] == "14"
    assert ("set", record_key("NEWSN0001"), 100) in cache_spy.calls
    assert cache.get(record_key("NEWSN0001")) == "NEWSN0001"
    assert not Terminal.objects.filter(sn="NEWSN0001").exists()
    # The next request is refused from the cache.
    assert client.get("/quillo/ping", {"SN": "NEWSN0001"}).content == UNKNOWN


@pytest.mark.parametrize("looked_up", ["", "UNKNOWN Device", None, 0])
def test_lookup_giving_a_text_or_nothing_is_refused(rf, monkeypatch, db, looked_up):
    monkeypatch.setattr(tallydesk, "getDevice", lambda sn: looked_up)
    device, response = run_gate(rf.get("/quillo/ping", {"SN": "ANYSN001"}))
    assert device is None
    assert response.content == UNKNOWN and response["Content-Length"] == "14"


@pytest.mark.parametrize("query", [
    {},                              # no serial number at all
    {"SN": ""},
    {"SN": "A" * 51},                # longer than the column
    {"SN": "SN\u00e9001"},           # not ASCII
    {"SN": "SN 0001\n"},             # control character
    {"SN": "SN\t0001"},
])
def test_implausible_serial_is_refused_before_cache_or_database(rf, monkeypatch, db, cache_spy,
                                                                 query):
    def no_lookup(*args, **kwargs):
        raise AssertionError("the serial number must not be looked up")

    monkeypatch.setattr(tallydesk, "getDevice", no_lookup)
    device, response = run_gate(rf.get("/quillo/push", dict(query, options="all")))
    assert device is None
    assert response.content == UNKNOWN and response["Content-Length"] == "14"
    assert cache_spy.calls == []
    assert Terminal.objects.count() == 0


def test_serial_of_exactly_the_column_width_is_looked_up(rf, device, queued_commands):
    sn = "S" * 50
    device(sn=sn)
    device, _ = run_gate(rf.get("/quillo/ping", {"SN": sn}))
    assert device.sn == sn


def test_unplaced_terminal_contact_is_stored_at_most_every_150_seconds(
        rf, device, default_area, clock):
    dev = device(sn="WAITING01", area=default_area)
    request = rf.get("/quillo/ping", {"SN": dev.sn}, HTTP_X_FORWARDED_FOR="10.1.2.3")

    def contact():
        device, response = run_gate(request)
        assert device is None
        assert response.content == UNKNOWN and response["Content-Length"] == "14"
        dev.refresh_from_db()
        return dev.last_activity

    first = clock.now
    assert contact() == first
    assert dev.real_ip == "10.1.2.3"
    assert cache.get(la_key(dev.sn)) == first
    clock.advance(150)
    assert contact() == first            # exactly 150 s: nothing stored
    clock.advance(0.5)
    assert contact() == clock.now        # 150.5 s: stored again
    assert cache.get(la_key(dev.sn)) == clock.now


def test_terminal_without_area_is_unplaced_even_when_disabled(rf, device, clock):
    dev = device(sn="NOAREA001", area=None, state=mconst.TERMINAL_DISABLE)
    device, response = run_gate(rf.get("/quillo/ping", {"SN": dev.sn}))
    assert device is None and response["Content-Length"] == "14"
    dev.refresh_from_db()
    assert dev.last_activity == clock.now


def test_placed_disabled_terminal_is_refused_without_length_and_nothing_stored(
        rf, device, cache_spy):
    dev = device(sn="DISABLED1", state=mconst.TERMINAL_DISABLE)
    device, response = run_gate(rf.get("/quillo/ping", {"SN": dev.sn}))
    assert device is None
    assert response.content == UNKNOWN
    assert not response.has_header("Content-Length")
    assert cache_spy.keys("set") == []
    dev.refresh_from_db()
    assert dev.last_activity is None


def test_database_failure_while_storing_contact_reaches_the_view(rf, device, monkeypatch):
    dev = device(sn="FAILSAVE1", area=None)

    def broken_save(self, *args, **kwargs):
        raise RuntimeError("database down")

    monkeypatch.setattr(Terminal, "save", broken_save)
    response = tallydesk.head_response()
    with pytest.raises(RuntimeError):
        tallydesk.checkDevice(rf.get("/quillo/ping", {"SN": dev.sn}), response)
    assert response.content == b""


def test_accepted_terminal_gets_its_address_in_memory_only(rf, device):
    dev = device(sn="ACCEPT001")
    device, response = run_gate(rf.get("/quillo/ping", {"SN": dev.sn}, REMOTE_ADDR="127.0.0.1",
                                   HTTP_X_FORWARDED_FOR="172.16.0.9"))
    assert device.pk == dev.pk and device.real_ip == "172.16.0.9"
    assert response.content == b""
    dev.refresh_from_db()
    assert dev.real_ip is None


def test_user_card_count_row_is_created_once_and_never_blanked(rf, device, monkeypatch):
    dev = device(sn="CARDCNT01")
    request = rf.get("/quillo/ping", {"SN": dev.sn})
    device, _ = run_gate(request)
    assert device.UserCardCount == ""
    row = TerminalParameter.objects.get(terminal=dev, param_name="UserCardCount")
    assert row.param_value == ""
    # The terminal reports its count; a record without the attribute must not blank it.
    row.param_value = "40"
    row.save()
    bare = Terminal.objects.get(pk=dev.pk)
    monkeypatch.setattr(tallydesk, "getDevice", lambda sn: bare)
    run_gate(request)
    assert TerminalParameter.objects.get(pk=row.pk).param_value == "40"
    assert bare.UserCardCount == ""


def test_record_with_user_card_count_writes_no_row(rf, device, monkeypatch):
    dev = device(sn="CARDCNT02")
    dev.UserCardCount = "12"
    monkeypatch.setattr(tallydesk, "getDevice", lambda sn: dev)
    run_gate(rf.get("/quillo/ping", {"SN": dev.sn}))
    assert not TerminalParameter.objects.filter(terminal=dev).exists()


@pytest.mark.parametrize("stored, query, accept, expected, corrected", [
    (5, {}, None, mconst.ATTENDANCE_TERMINAL, True),
    (25, {}, None, mconst.ATTENDANCE_TERMINAL, True),
    (9, {}, "application/push", 25, True),
    (9, {"DeviceType": "ins"}, "application/push", 9, False),
    (5, {"DeviceType": "ins"}, None, 5, False),
    (1, {}, "application/push", 1, False),
])
def test_handshake_corrects_the_product_type(rf, device, queued_commands, cache_spy,
                                             stored, query, accept, expected, corrected):
    dev = device(sn="PTYPE0001", product_type=stored)
    headers = {"HTTP_ACCEPT": accept} if accept else {}
    device, _ = run_gate(rf.get("/quillo/cdata", dict(query, SN=dev.sn, options="all"), **headers))
    assert device.product_type == expected
    deleted = cache_spy.keys("delete")
    assert (("quillo_la_" + dev.sn) in deleted) is corrected
    assert (prev_key(dev.sn) in deleted) is corrected
    assert (("syn_device_time-" + dev.sn) in deleted) is (expected in (5, 25))
    dev.refresh_from_db()
    assert dev.product_type == stored          # corrected in memory only


def test_announced_types_reach_a_new_record(client, db, default_area, monkeypatch):
    def registered(query, **headers):
        sn = query["SN"]
        client.get("/quillo/push", dict(query, options="all"), **headers)
        return Terminal.objects.get(sn=sn)

    assert registered({"SN": "TYPEINS01", "DeviceType": "ins"}).product_type == mconst.INS_TERMINAL
    assert registered({"SN": "TYPEAI001", "DeviceType": "ai"}).product_type == mconst.AI_CAMERA
    assert registered({"SN": "TYPEPOS01", "DeviceType": "ins", "optional": "all"}).product_type == 11
    pushed = registered({"SN": "TYPEPRO01", "pushver": "2.4.1"}, HTTP_ACCEPT="application/push")
    assert (pushed.product_type, pushed.push_protocol) == (mconst.PROFESSIONAL_ACCESS_PUSH, "3.0.1")
    listed = registered({"SN": "TYPEATT01"}, HTTP_ACCEPT="text/plain, application/push")
    assert listed.product_type == mconst.ATTENDANCE_TERMINAL
    monkeypatch.delattr(mconst, "AI_CAMERA")
    assert registered({"SN": "TYPEAI002", "DeviceType": "ai"}).product_type == 31


def test_device_type_without_handshake_changes_nothing(rf, device):
    dev = device(sn="NOHAND001", product_type=5)
    device, _ = run_gate(rf.get("/quillo/ping", {"SN": dev.sn, "DeviceType": "ins"}))
    assert device.product_type == 5


@pytest.mark.parametrize("fields, query, accept, queued, protocol", [
    ({"product_type": 9}, {"pushver": "2.4.1"}, None, True, "2.4.1"),
    ({"product_type": None}, {"pushver": "2.3.0"}, None, True, "2.3.0"),
    ({"product_type": 9}, {"pushver": "2.2.14"}, None, False, "2.2.14"),
    ({"product_type": 9, "transaction_capacity": 100000}, {"pushver": "2.4.1"}, None, False, "2.4.1"),
    ({"product_type": 5}, {"pushver": "2.4.1", "DeviceType": "ins"}, None, False, "2.4.1"),
    ({"product_type": 9}, {"pushver": ""}, None, False, ""),
    ({"product_type": 1}, {"pushver": "2.2.0"}, "application/push", True, "3.0.1"),
    ({"product_type": 9}, {"pushver": "2.4.1"}, "application/push", False, "3.0.1"),
    ({"product_type": 9, "push_protocol": "2.4.1"}, {}, None, False, "2.4.1"),
])
def test_handshake_option_command_and_protocol(rf, device, queued_commands, fields, query, accept,
                                               queued, protocol):
    dev = device(sn="OPTCMD001", **fields)
    headers = {"HTTP_ACCEPT": accept} if accept else {}
    device, _ = run_gate(rf.get("/quillo/cdata", dict(query, SN=dev.sn, options="all"), **headers))
    expected = [(dev.sn, "SET OPTION IsSupportABCPin=1")] if queued else []
    assert queued_commands == expected
    assert device.push_protocol == protocol


def test_not_found_after_the_lookup_does_not_register_the_terminal_again(rf, device, monkeypatch):
    dev = device(sn="KNOWN0001", product_type=9)

    def vanished(dObj, cmdStr, cursor=None, cmdTime=None):
        raise ObjectDoesNotExist("re-read failed")

    monkeypatch.setattr(tallydesk, "appendDevCmd", vanished, raising=False)
    request = rf.get("/quillo/cdata", {"SN": dev.sn, "options": "all", "pushver": "2.4.1"})
    with pytest.raises(ObjectDoesNotExist):
        run_gate(request)
    assert Terminal.objects.filter(sn=dev.sn).count() == 1


@pytest.mark.parametrize("meta, expected", [
    ({"REMOTE_ADDR": "127.0.0.1", "HTTP_X_FORWARDED_FOR": "10.0.0.7, 10.0.0.1"}, "10.0.0.7"),
    ({"REMOTE_ADDR": "127.0.0.1", "HTTP_X_FORWARDED_FOR": ", 10.0.0.8"}, "10.0.0.8"),
    ({"REMOTE_ADDR": "::1", "HTTP_X_FORWARDED_FOR": " 10.0.0.9 "}, "10.0.0.9"),
    ({"REMOTE_ADDR": "127.0.0.1", "HTTP_X_FORWARDED_FOR": ",,"}, "127.0.0.1"),
    ({"REMOTE_ADDR": "127.0.0.1", "HTTP_X_FORWARDED_FOR": ""}, "127.0.0.1"),
    ({"REMOTE_ADDR": "203.0.113.5", "HTTP_X_FORWARDED_FOR": "10.0.0.7"}, "203.0.113.5"),
    ({"HTTP_X_FORWARDED_FOR": "10.0.0.7"}, "192.168.1.201"),
    ({}, "192.168.1.201"),
])
def test_client_address(rf, meta, expected):
    request = rf.get("/")
    request.META = dict(meta)
    assert tallydesk.get_real_ip(request) == expected


@override_settings(TRUSTED_PROXIES=["203.0.113.5"])
def test_client_address_behind_a_configured_proxy(rf):
    request = rf.get("/", REMOTE_ADDR="203.0.113.5", HTTP_X_FORWARDED_FOR="10.0.0.7")
    assert tallydesk.get_real_ip(request) == "10.0.0.7"
    request = rf.get("/", REMOTE_ADDR="127.0.0.1", HTTP_X_FORWARDED_FOR="10.0.0.7")
    assert tallydesk.get_real_ip(request) == "127.0.0.1"


def test_option_command_lands_in_the_queue_through_the_command_builder(rf, device, settings):
    from django.core.cache import cache as real_cache

    from mysite.quillo.models import TerminalCommand

    if not hasattr(tallydesk, "appendDevCmd"):
        pytest.skip("the command builder offers no queue entry in this build")
    dev = device(sn="QUEUE0001", product_type=9)

    def handshakes(count):
        for _ in range(count):
            run_gate(rf.get("/quillo/cdata", {"SN": dev.sn, "options": "all", "pushver": "2.4.1"}))
        return list(TerminalCommand.objects.filter(terminal=dev).order_by("id").values_list("content", "return_value"))

    # Queued once while it is pending, however often the terminal handshakes; again once the
    # terminal has answered it without reporting its capacity.
    assert handshakes(3) == [("SET OPTION IsSupportABCPin=1", None)]
    assert real_cache.get("%s_wake_%s" % (settings.UNIT, dev.sn)) is None
    TerminalCommand.objects.filter(terminal=dev).update(return_value=0)
    assert handshakes(2) == [("SET OPTION IsSupportABCPin=1", 0), ("SET OPTION IsSupportABCPin=1", None)]


@override_settings(TRUSTED_PROXIES=5)
def test_client_address_never_fails(rf):
    request = rf.get("/", REMOTE_ADDR="127.0.0.1", HTTP_X_FORWARDED_FOR="10.0.0.7")
    assert tallydesk.get_real_ip(request) == "192.168.1.201"
