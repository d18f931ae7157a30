"""The host's command queue: saveCmd, deviceCmd and the wake/has-command marks."""
import datetime

import pytest
from django.core.cache import cache
from django.core.exceptions import ObjectDoesNotExist

from mysite.quillo.models import DeviceEmployee, Terminal, TerminalCommand
from mysite.quillo.utils import deviceCmd, saveEmpInDevice, sendRecCMD
from mysite.utils import delEmpInDevice, deviceHasCmd, saveCmd


@pytest.mark.parametrize("key_of", [
    lambda t: t,            # the record
    lambda t: t.pk,         # its id
    lambda t: t.sn,         # its serial number
    lambda t: str(t.pk),    # an id as text, when no serial number matches
], ids=["record", "id", "sn", "id-text"])
def test_saveCmd_accepts_every_device_key(device, key_of):
    dev = device(sn="SAVECMD01")
    row_id = saveCmd(key_of(dev), "INFO")
    row = TerminalCommand.objects.get(pk=row_id)
    assert row.terminal_id == dev.pk
    assert row.content == "INFO"


def test_saveCmd_prefers_a_serial_number_made_of_digits_over_an_id(device):
    by_id = device(sn="ANYTHING")
    by_sn = device(sn=str(by_id.pk))
    row_id = saveCmd(str(by_id.pk), "REBOOT")
    assert TerminalCommand.objects.get(pk=row_id).terminal_id == by_sn.pk


@pytest.mark.parametrize("devkey, error", [
    ("NOSUCHSN", Terminal.DoesNotExist),
    ("99999", Terminal.DoesNotExist),
    (99999, Terminal.DoesNotExist),
    (True, TypeError),
    (None, TypeError),
    (1.0, TypeError),
])
def test_saveCmd_refuses_unknown_or_wrong_keys(db, devkey, error):
    with pytest.raises(error):
        saveCmd(devkey, "INFO")
    assert not TerminalCommand.objects.exists()


def test_saveCmd_unknown_device_is_an_ObjectDoesNotExist(db):
    with pytest.raises(ObjectDoesNotExist):
        saveCmd("NOSUCHSN", "INFO")


def test_saveCmd_content_must_be_text_and_is_stored_unchanged(device):
    dev = device()
    with pytest.raises(TypeError):
        saveCmd(dev, b"INFO")
    text = "DATA UPDATE USERINFO PIN=1\tName=Zoë\r\nSECOND"
    row_id = saveCmd(dev, text, False)
    assert TerminalCommand.objects.get(pk=row_id).content == text


@pytest.mark.parametrize("cmd_time, expect_given", [
    (datetime.datetime(2030, 1, 2, 3, 4, 5), True),
    (None, False),
    (False, False),
    ("2030-01-02 03:04:05", False),
])
def test_saveCmd_commit_time(device, cmd_time, expect_given):
    dev = device()
    before = datetime.datetime.now()
    row = TerminalCommand.objects.get(pk=saveCmd(dev, "INFO", cmd_time))
    if expect_given:
        assert row.commit_time == cmd_time
    else:
        assert before <= row.commit_time <= datetime.datetime.now()


def test_saveCmd_does_not_wake_the_device(device, settings):
    dev = device()
    saveCmd(dev, "INFO", active_async=True, notify=True)
    assert cache.get("%s_wake_%s" % (settings.UNIT, dev.sn)) is None
    assert cache.get("%s_hascmd_%s" % (settings.UNIT, dev.pk)) is None


def test_deviceCmd_hands_out_pending_rows_in_queue_order(device):
    dev, other = device(), device()
    now = datetime.datetime.now()
    first = saveCmd(dev, "MOVE")
    saveCmd(other, "NOT MINE")
    answered = saveCmd(dev, "DONE")
    TerminalCommand.objects.filter(pk=answered).update(return_value=0)
    saveCmd(dev, "LATER", now + datetime.timedelta(hours=1))
    handed = saveCmd(dev, "HANDED OUT")
    TerminalCommand.objects.filter(pk=handed).update(transfer_time=now)
    null_time = TerminalCommand.objects.create(terminal=dev, content="NO TIME", commit_time=None).pk
    last = saveCmd(dev, "REBOOT")

    rows = deviceCmd(dev)
    assert [r["content"] for r in rows] == ["MOVE", "HANDED OUT", "NO TIME", "REBOOT"]
    assert [r["id"] for r in rows] == [first, handed, null_time, last]
    assert rows[0]["transfer"] is None
    assert rows[1]["transfer"] == now


def test_deviceCmd_size_limits_the_batch(device):
    dev = device()
    ids = [saveCmd(dev, "C%d" % i) for i in range(5)]
    assert [r["id"] for r in deviceCmd(dev, size=3)] == ids[:3]
    assert len(deviceCmd(dev)) == 5


def test_wake_writes_nothing_and_has_command_marks(device, settings):
    a = device()
    sendRecCMD(a)
    sendRecCMD(["X1", "X2"])
    sendRecCMD("X3")
    # Nothing reads a wake-up marker: the terminal takes its commands at its next poll.
    assert not any(cache.get("%s_wake_%s" % (settings.UNIT, sn)) for sn in (a.sn, "X1", "X2", "X3"))
    with pytest.raises(TypeError):
        sendRecCMD(5)
    deviceHasCmd(a.pk)
    assert cache.get("%s_hascmd_%s" % (settings.UNIT, a.pk)) == 1


def test_person_on_device_records_are_upserted(db):
    delEmpInDevice("1001", "SN1")
    row = DeviceEmployee.objects.get(terminal_sn="SN1", emp_code="1001")
    assert row.removed_time is not None

    class Person:
        emp_code = "1001"

    saveEmpInDevice(Person(), "SN1")
    row.refresh_from_db()
    assert row.removed_time is None
    delEmpInDevice("1001", "SN1")
    assert DeviceEmployee.objects.filter(terminal_sn="SN1").count() == 1
    assert DeviceEmployee.objects.get().removed_time is not None
