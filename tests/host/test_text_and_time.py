"""Text, version and time-stamp helpers."""
import datetime
import json

import pytest

from mysite.core import (
    OldDecodeTime,
    OldEncodeTime,
    dumps1,
    get_cardno,
    getNormalCard,
    head_response,
    loads,
    nq_get_VerifyStyles,
    setValueDic,
    trimTemp,
)
from mysite.core import nqtools
from mysite.core.nqtools import getTypeSupport
from mysite.personnel.utils import formatPIN
from mysite.utils import DevIdentity_ex, lineToDict


@pytest.mark.parametrize("text, stamp", [
    ("2000-01-01 00:00:00", 0),
    ("2000-01-01 00:00:01", 1),
    ("2000-01-02 00:00:00", 86400),
    ("2000-02-01 00:00:00", 31 * 86400),
    ("2001-01-01 00:00:00", 372 * 86400),
    ("2024-01-31 08:05:09", ((24 * 372 + 0 * 31 + 30) * 86400) + 8 * 3600 + 5 * 60 + 9),
    ("2024-02-29 23:59:59", ((24 * 372 + 1 * 31 + 28) * 86400) + 23 * 3600 + 59 * 60 + 59),
])
def test_stamp_encoding_and_its_inverse(text, stamp):
    moment = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
    assert OldEncodeTime(moment) == stamp
    assert OldEncodeTime(text) == stamp
    assert OldEncodeTime(text + ".123456 extra") == stamp  # only 19 characters are read
    assert OldDecodeTime(stamp) == text
    assert OldDecodeTime(str(stamp)) == text


def test_stamps_grow_strictly_with_time():
    start = datetime.datetime(2023, 12, 30, 23, 59, 58)
    moments = [start + datetime.timedelta(seconds=s) for s in range(0, 5 * 86400, 4333)]
    stamps = [OldEncodeTime(m) for m in moments]
    assert stamps == sorted(set(stamps))
    assert [OldDecodeTime(s) for s in stamps] == [m.strftime("%Y-%m-%d %H:%M:%S") for m in moments]


@pytest.mark.parametrize("func, value, error", [
    (OldEncodeTime, "2024-13-01 00:00:00", ValueError),
    (OldEncodeTime, "yesterday", ValueError),
    (OldEncodeTime, 12345, TypeError),
    (OldEncodeTime, None, TypeError),
    (OldEncodeTime, datetime.date(2024, 1, 1), TypeError),
    (OldDecodeTime, "12a", ValueError),
    (OldDecodeTime, "-5", ValueError),
    (OldDecodeTime, None, TypeError),
    (OldDecodeTime, True, TypeError),
])
def test_stamp_errors(func, value, error):
    with pytest.raises(error):
        func(value)


def test_core_and_nqtools_share_the_stamp_functions():
    assert OldEncodeTime is nqtools.OldEncodeTime and OldDecodeTime is nqtools.OldDecodeTime
    assert get_cardno is getNormalCard
    assert nqtools.__all__ == ["OldEncodeTime", "OldDecodeTime", "getTypeSupport"]


@pytest.mark.parametrize("pin, result", [
    ("1001", "1001"),
    ("  1001\r\n", "1001"),
    ("", ""),
    ("   ", ""),
    ("A_b-9", "A_b-9"),
    ("x" * 24, "x" * 24),
    (1001, "1001"),
])
def test_formatPIN_canonical_forms(pin, result):
    assert formatPIN(pin) == result
    assert formatPIN(formatPIN(pin)) == result


@pytest.mark.parametrize("pin, error", [
    (None, TypeError),
    ("x" * 25, ValueError),
    ("10 01", ValueError),
    ("1001;", ValueError),
    ("../1", ValueError),
    ("１２３", ValueError),  # full-width digits
])
def test_formatPIN_refusals(pin, error):
    with pytest.raises(error):
        formatPIN(pin)


@pytest.mark.parametrize("line, expected", [
    ("PIN=1\tName=Ann\r\n", {"PIN": "1", "Name": "Ann"}),
    ("PIN=1\tName=Ann\n", {"PIN": "1", "Name": "Ann"}),
    ("PIN=1\tTmp=ab==\n\n", {"PIN": "1", "Tmp": "ab==\n"}),  # only one line end is dropped
    ("USER PIN=1\tjunk\t=x\tPIN=2", {"USER PIN": "1", "PIN": "2"}),
    ("Name= Ann \t", {"Name": " Ann "}),
    ("", {}),
])
def test_lineToDict(line, expected):
    assert lineToDict(line) == expected


def test_lineToDict_absent_key_and_non_text():
    with pytest.raises(KeyError):
        lineToDict("PIN=1")["Name"]
    with pytest.raises(TypeError):
        lineToDict(b"PIN=1")


@pytest.mark.parametrize("text, expected", [
    ("A=1\nB=2\r\nC=x=y\n", [("A", "1"), ("B", "2"), ("C", "x=y")]),
    ("\n\nnoequals\n=empty\n", [("", "empty")]),
    (" K = v \r\r\n", [(" K ", " v \r")]),
    ("A=1\nB=2\nA=3", [("A", "3"), ("B", "2")]),
    ("", []),
    (None, []),
    (b"A=1", []),
])
def test_setValueDic(text, expected):
    assert list(setValueDic(text).items()) == expected


@pytest.mark.parametrize("card, result", [
    (None, ""), ("", ""), ("0", ""), (0, ""), (" 0 ", ""),
    ("123456", "123456"), (" 0012 ", "0012"), (123, "123"),
    ("12ab", ""), ("-5", ""), ("１２", ""), (False, ""),
])
def test_getNormalCard(card, result):
    assert getNormalCard(card) == result


@pytest.mark.parametrize("version, threshold, result", [
    ("2.4.1", "2.3.0", True),
    ("2.3.0", "2.3.0", True),
    ("2.3", "2.3.0", True),
    ("2.2.14", "2.3.0", False),
    ("2.2.14", "2.2.1", True),   # 14 > 1 numerically
    ("2.10.0", "2.9.0", True),
    ("2.4.1,1", "2.4.0", True),  # point-of-sale form
    (" 2.4.1b ", "2.4.1", True),
    ("ver", "2.3.0", False),
    ("", "2.3.0", False),
    (None, "2.3.0", False),
    ("2.4.1", None, False),
    (object(), "2.3.0", False),
])
def test_DevIdentity_ex(version, threshold, result):
    assert DevIdentity_ex(version, threshold) is result


@pytest.mark.parametrize("support, biotype, result", [
    ("0:1:1:0:0:0:0:1:0:1", 1, True),
    ("0:1:1:0:0:0:0:1:0:1", "2", True),
    ("0:1:1:0:0:0:0:1:0:1", 3, False),
    ("0:1:1:0:0:0:0:1:0:1", 9, True),
    ("0:1", 9, False),
    ("0:1", -1, False),
    (None, 0, False),
])
def test_getTypeSupport(support, biotype, result):
    assert getTypeSupport(support, biotype) is result


def test_template_helpers():
    assert trimTemp(None) == ""
    assert trimTemp(" ab\r\ncd\n ") == "abcd"
    text = dumps1({0: "T0", "12": "Tü"})
    assert text == '{"0":"T0","12":"Tü"}'
    assert loads(text) == {"0": "T0", "12": "Tü"}
    for bad in ("[1, 2]", '"text"', "7"):
        with pytest.raises(ValueError):
            loads(bad)
    with pytest.raises(json.JSONDecodeError):
        loads("{broken")
    assert nq_get_VerifyStyles(" FF\r\n") == "FF"


def test_head_response_headers():
    response = head_response()
    assert response["Content-Type"] == "text/plain"
    assert response["Pragma"] == "no-cache"
    assert response["Cache-Control"] == "no-store"
    assert not response.has_header("Content-Length")
    assert head_response() is not response
