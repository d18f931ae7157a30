"""The command queue entry (panel rewriting, wake-up) and the direct queue writers."""
import datetime

import pytest

from terminal_io import rows_of, T0

PANELS = [5, 15, 25]
OTHERS = [1, 11, 12, 13, None]


def _expect(dev, text, wake):
    out = [("cmd", dev.pk, text, T0)]
    if wake:
        out.append(("wake", ("dev", dev.sn)))
    return out


@pytest.mark.django_db
@pytest.mark.parametrize("product_type", PANELS)
@pytest.mark.parametrize("given, queued, wake", [
    ("AC_UNLOCK", "CONTROL DEVICE 0100010A", True),
    ("AC_UNALARM", "CONTROL DEVICE 0200", False),
    ("CLEAR LOG", "DATA DELETE transaction *", False),
    ("REBOOT", "REBOOT", True),
    ("CONTROL DEVICE 0100010A", "CONTROL DEVICE 0100010A", True),
    ("info", "info", False),
    (" INFO", " INFO", False),
    ("ac_unlock", "ac_unlock", False),
    ("SET OPTIONS AntiPassback=0", "SET OPTIONS AntiPassback=0", False),
])
def test_panel_rewriting(ol, journal, device, product_type, given, queued, wake):
    dev = device(product_type=product_type)
    ol.appendDevCmd(dev, given, "any cursor", T0)
    assert journal == _expect(dev, queued, wake)
    assert rows_of(dev) == [queued]


@pytest.mark.django_db
@pytest.mark.parametrize("product_type", OTHERS)
@pytest.mark.parametrize("given, wake", [
    ("INFO", True), ("CLEAR DATA", True), ("AC_UNLOCK", True), ("REBOOT", True),
    ("CONTROL DEVICE 0100010A", True), ("CLEAR LOG", False), ("AC_UNALARM", False),
    ("Reboot", False), ("DATA QUERY ATTLOG StartTime=1\tEndTime=2", False),
])
def test_classic_devices_get_the_text_unchanged(ol, journal, device, product_type, given, wake):
    dev = device(product_type=product_type)
    ol.appendDevCmd(dev, given, cmdTime=T0)
    assert journal == _expect(dev, given, wake)


@pytest.mark.django_db
@pytest.mark.parametrize("product_type", [1, 5])
def test_empty_text_queues_nothing(ol, journal, device, product_type):
    dev = device(product_type=product_type)
    ol.appendDevCmd(dev, "")
    ol.appendDevCmd(dev, None)
    assert journal == []


@pytest.mark.django_db
def test_command_time_only_on_the_final_write(ol, journal, device):
    dev = device(product_type=1)
    ol.appendDevCmd(dev, "REBOOT")
    assert journal == [("cmd", dev.pk, "REBOOT", None), ("wake", ("dev", dev.sn))]


@pytest.mark.django_db
@pytest.mark.parametrize("fields, attrs, tail", [
    (dict(fp_func_on=1, fp_alg_ver="12", face_func_on=0), {}, [("cmd", "pk", "DATA COUNT biodata Type=1")]),
    (dict(fp_func_on=1, fp_alg_ver="10"), {}, [("cmd", "pk", "DATA COUNT templatev10")]),
    # The number 12 is not the text "12".
    (dict(fp_func_on=1), {"fp_alg_ver": 12}, [("cmd", "pk", "DATA COUNT templatev10")]),
    (dict(face_func_on=1, style="101"), {"VisilightFun": 1}, [("cmd", "pk", "DATA COUNT biophoto")]),
    (dict(face_func_on=1, style="101"), {"VisilightFun": 0, "BioPhotoFun": 1},
     [("cmd", "pk", "DATA COUNT facev7")]),
    (dict(face_func_on=1, style="26"), {"BioPhotoFun": 1}, [("cmd", "id", "DATA COUNT biophoto")]),
    (dict(face_func_on=1, style="26"), {"BioPhotoFun": "1"}, [("cmd", "id", "DATA COUNT biophoto")]),
    (dict(face_func_on=1, style="26"), {}, []),
    (dict(face_func_on=0, style="26"), {"BioPhotoFun": 1}, []),
    (dict(fp_func_on=1, fp_alg_ver="12", face_func_on=1, style="101"), {"VisilightFun": 0},
     [("cmd", "pk", "DATA COUNT biodata Type=1"), ("cmd", "pk", "DATA COUNT facev7")]),
])
@pytest.mark.parametrize("product_type", PANELS)
def test_panel_info_expansion(ol, journal, device, product_type, fields, attrs, tail):
    dev = device(product_type=product_type, attrs=attrs, **fields)
    ol.appendDevCmd(dev, "INFO", None, T0)
    head = ["DATA COUNT user", "DATA COUNT transaction",
            "GET OPTIONS IPAddress,FirmVer,~DeviceName,CommType"]
    # Every query goes without command time and without a wake-up; pk and id are one key.
    assert journal == [("cmd", dev.pk, text) for text in head] + [
        ("cmd", dev.pk, text) for _, _, text in tail]
    assert "INFO" not in rows_of(dev)


@pytest.mark.django_db
def test_panel_info_without_visible_light_attribute_fails_after_four_queries(ol, journal, device):
    dev = device(product_type=5, fp_func_on=1, face_func_on=1, style="101")
    with pytest.raises(AttributeError):
        ol.appendDevCmd(dev, "INFO")
    assert len(journal) == 4


@pytest.mark.django_db
@pytest.mark.parametrize("product_type", PANELS)
def test_panel_clear_data_hands_over_to_the_clearing_sequence(ol, journal, device, product_type):
    dev = device(product_type=product_type, fp_func_on=1)
    ol.appendDevCmd(dev, "CLEAR DATA", None, T0)
    # The clearing sequence with its default exclusions, without command time or wake-up.
    assert journal == [("cmd", dev.id, "DATA DELETE %s *" % table) for table in
                       ("transaction", "user", "userauthorize", "holiday", "templatev10")]
    assert "CLEAR DATA" not in rows_of(dev)


@pytest.mark.django_db
def test_decisions_follow_the_looked_up_record(ol, journal, device):
    from mysite.quillo.models import Terminal

    dev = device(product_type=1)
    stale = Terminal(sn=dev.sn, product_type=5)
    ol.appendDevCmd(stale, "INFO")
    assert journal == [("cmd", dev.pk, "INFO", None), ("wake", ("dev", dev.sn))]


@pytest.mark.django_db
def test_same_text_twice_is_queued_twice(ol, journal, device):
    dev = device(product_type=1, state=3)
    ol.appendDevCmd(dev, "CHECK")
    ol.appendDevCmd(dev, "CHECK")
    assert rows_of(dev) == ["CHECK", "CHECK"]


@pytest.mark.django_db
def test_unknown_serial_queues_nothing(ol, journal):
    from mysite.quillo.models import Terminal

    with pytest.raises(Terminal.DoesNotExist):
        ol.appendDevCmd(Terminal(sn="NOPE"), "REBOOT")
    assert journal == []


@pytest.mark.django_db
def test_queue_writer_is_looked_up_in_the_host_module_when_called(ol, device, monkeypatch):
    import mysite.utils as host_utils

    dev = device(product_type=1)
    monkeypatch.delattr(host_utils, "saveCmd")
    with pytest.raises(ImportError, match="saveCmd"):
        ol.appendDevCmd(dev, "REBOOT")


# ------------------------------------------------------------------ direct writers

@pytest.mark.django_db
@pytest.mark.parametrize("when, expect_now", [(T0, False), (None, True), ("", True), (0, True)])
def test_append_dev_cmd_old(ol, journal, device, when, expect_now):
    from mysite.quillo.models import TerminalCommand

    dev = device(product_type=5)
    before = datetime.datetime.now()
    new_id = ol.appendDevCmdOld(dev, "CLEAR DATA", when)
    row = TerminalCommand.objects.get(pk=new_id)
    assert (row.terminal_id, row.content) == (dev.pk, "CLEAR DATA")
    if expect_now:
        assert before <= row.commit_time <= datetime.datetime.now()
    else:
        assert row.commit_time == T0
    assert journal == []  # no rewriting, no wake-up


@pytest.fixture
def removals(monkeypatch):
    import mysite.utils as host_utils

    seen = []
    real = host_utils.delEmpInDevice

    def record(pin, sn):
        seen.append(("removed", pin, sn))
        return real(pin, sn)

    monkeypatch.setattr(host_utils, "delEmpInDevice", record)
    return seen


@pytest.mark.django_db
@pytest.mark.parametrize("text, pin", [
    ("DATA DEL_USER PIN=123", "123"),
    ("DATA DELETE user Pin=77", "77"),
    ("DATA DELETE user Pin=77=8", "77"),
    # A following field is not part of the PIN.
    ("DATA DELETE user Pin=77\tCardNo=9", "77"),
    ("DATA DEL_USER PIN=5 Name=x", "5"),
])
def test_append_dev_cmd_new_records_the_removal_per_device(ol, journal, device, removals, text, pin):
    first, second = device(product_type=1), device(product_type=5)
    ol.appendDevCmdNew([first.sn, second.sn], text, "cursor", T0)
    assert removals == [("removed", pin, first.sn), ("removed", pin, second.sn)]
    assert journal == [("cmd", first.pk, text, T0), ("cmd", second.pk, text, T0)]
    from mysite.quillo.models import DeviceEmployee

    assert set(DeviceEmployee.objects.values_list("terminal_sn", "emp_code")) == {
        (first.sn, pin), (second.sn, pin)}


@pytest.mark.django_db
def test_append_dev_cmd_new_other_texts(ol, journal, device, removals):
    dev = device(product_type=1)
    ol.appendDevCmdNew([dev.sn], "data del_user pin=1")
    ol.appendDevCmdNew([], "DATA DEL_USER PIN=1")
    assert removals == []
    assert journal == [("cmd", dev.pk, "data del_user pin=1", None)]


@pytest.mark.django_db
def test_append_dev_cmd_new_unknown_serial_records_no_removal(ol, journal, device, removals):
    from mysite.quillo.models import Terminal

    known = device(product_type=1)
    with pytest.raises(Terminal.DoesNotExist):
        ol.appendDevCmdNew([known.sn, "MISSING", known.sn], "DATA DEL_USER PIN=8")
    # The device before the unknown one keeps its command; the unknown one gets no removal
    # record for a command that was never queued.
    assert removals == [("removed", "8", known.sn)]
    assert journal == [("cmd", known.pk, "DATA DEL_USER PIN=8", None)]


@pytest.mark.django_db
def test_append_dev_cmd_new_user_delete_without_pin_fails_first(ol, journal, device, removals):
    dev = device(product_type=1)
    with pytest.raises(IndexError):
        ol.appendDevCmdNew([dev.sn], "DATA DEL_USER PIN")
    assert removals == [] and journal == []
