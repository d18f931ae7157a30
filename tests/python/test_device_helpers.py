"""The small shared helpers of the endpoint module."""
import pytest
from django.http import HttpResponse

from mysite.quillo import tallydesk
from mysite.quillo.models import Terminal, Transaction

@pytest.mark.parametrize("card, expected", [
    ("[0A00000000]", "10"), ("[0a00000000]", "10"), ("[FF00000001]", "255"),
    ("[00FF000000]", "65280"), ("[FFFFFFFF00]", "4294967295"), ("[0000000000]", ""),
    ("0", ""), ("0A000000", "0A000000"), ("[0A00000002]", "[0A00000002]"),
    ("[0A000000000]", "[0A000000000]"), ("", ""), (None, None), (b"[0A00000000]", b"[0A00000000]"),
])
def test_card_to_num(card, expected):
    assert tallydesk.cardToNum(card) == expected


def test_card_to_num_with_no_hex_fails():
    with pytest.raises(ValueError):
        tallydesk.cardToNum("[GG00000000]")


@pytest.mark.parametrize("state, expected", [
    ("15", 15), (31, 31), ("32", 1), (255, 1), ("-3", -3), (" 7 ", 7), (4.9, 4),
    ("word", 1), ("", 1), (None, 1), ("4.9", 1),
])
def test_normal_verify(state, expected):
    assert tallydesk.normalVerify(state) == expected


def test_normal_state_and_marker():
    value = object()
    assert tallydesk.normalState(value) is value
    assert tallydesk.marker_emp_trans(value, "SN1") is None


@pytest.mark.parametrize("lines, key, expected", [
    (["A=1", "KEY=2", "KEY=3"], "KEY", "2"),
    (["A=1", "KEY=2"], "KE", ""),
    (["KEY="], "KEY", ""),
    (["xKEY=1"], "KEY", ""),
    (("KEY=a=b\r",), "KEY", "a=b\r"),
    ([], None, ""),
])
def test_get_value_from(lines, key, expected):
    assert tallydesk.getValueFrom(lines, key) == expected


def test_field_is_exist():
    assert tallydesk.FieldIsExist("company_id", Transaction) is True
    assert tallydesk.FieldIsExist("company", Transaction) is False
    assert tallydesk.FieldIsExist(fieldName="gps_location", DataModel=Terminal) is True


def test_response_str_counts_bytes():
    response = HttpResponse()
    assert tallydesk.responseStr(response, "abc") is response
    assert response["Content-Length"] == "3" and response.content == b"abc"
    response = HttpResponse()
    tallydesk.responseStr(response, "caf\u00e9")
    assert response["Content-Length"] == str(len(response.content)) == "5"
    response = HttpResponse()
    tallydesk.responseStr(response, b"\x00\x01")
    assert response["Content-Length"] == "2"


class Person:
    """Stand-in of the personnel model that records how it was asked."""

    calls = []

    @classmethod
    def objByPIN(cls, pin, Device=None, company_id=None, employeeofdevice=None):
        cls.calls.append((pin, Device, company_id, employeeofdevice))
        return "person %s" % pin


class OlderPerson:
    calls = []

    @classmethod
    def objByPIN(cls, pin, Device=None, company_id=None):
        cls.calls.append((pin, Device, company_id))
        return None


@pytest.mark.parametrize("cloud, model, expected", [
    (False, Person, ("1001", "dev", None, None)),
    (True, Person, ("1001", "dev", "c1", {"Name": "A"})),
    (True, OlderPerson, ("1001", "dev", "c1")),
])
def test_get_employee(monkeypatch, settings, cloud, model, expected):
    if cloud:
        settings.CLOUD_VERSION = 0
    elif hasattr(settings, "CLOUD_VERSION"):
        del settings.CLOUD_VERSION
    model.calls = []
    monkeypatch.setattr(tallydesk, "Employee", model)
    tallydesk.getEmployee(" 1001 ", Device="dev", company_id="c1", employee={"Name": "A"})
    assert model.calls == [expected]


def test_get_employee_on_the_host(employee):
    emp = employee("2002")
    assert tallydesk.getEmployee("2002").pk == emp.pk
    assert not tallydesk.getEmployee("9999")
    with pytest.raises(ValueError):
        tallydesk.getEmployee("bad pin!")


class FlakyConnection:
    def __init__(self, failures):
        self.failures, self.closed = failures, 0

    def cursor(self):
        if self.failures:
            self.failures -= 1
            raise RuntimeError("connection lost")
        return "cursor"

    def close(self):
        self.closed += 1


def test_get_cursor_reconnects_a_bounded_number_of_times(monkeypatch):
    conn = FlakyConnection(failures=2)
    monkeypatch.setattr(tallydesk, "conn", conn)
    assert tallydesk.getCursor() == "cursor" and conn.closed == 2
    conn = FlakyConnection(failures=5)
    monkeypatch.setattr(tallydesk, "conn", conn)
    with pytest.raises(RuntimeError):
        tallydesk.getCursor()
    assert conn.closed == 2


def test_get_cursor_on_the_host(db):
    cursor = tallydesk.getCursor()
    cursor.execute("select 1")
    assert cursor.fetchone()[0] == 1
