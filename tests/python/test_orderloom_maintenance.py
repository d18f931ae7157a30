"""Maintenance commands and the hand-over of persons to the person-data commands."""
import types

import pytest

from terminal_io import rows_of, T0

ns = types.SimpleNamespace


@pytest.mark.django_db
@pytest.mark.parametrize("product_type, text, wake", [
    (5, "CONTROL DEVICE 0300", False), (15, "CONTROL DEVICE 0300", False),
    (25, "CONTROL DEVICE 0300", False), (1, "REBOOT", True), (11, "REBOOT", True),
    (None, "REBOOT", True),
])
def test_reboot_device(ol, journal, device, product_type, text, wake):
    dev = device(product_type=product_type)
    ol.rebootDevice(dev)
    assert journal == [("cmd", dev.pk, text, None)] + ([("wake", ("dev", dev.sn))] if wake else [])


@pytest.mark.django_db
def test_clear_dev_data(ol, journal, device):
    classic, panel = device(product_type=1), device(product_type=25)
    ol.clearDevData(classic)
    ol.clearDevData(panel)
    # A panel gets its tables cleared one by one instead, without a wake-up.
    assert journal == [("cmd", classic.pk, "CLEAR DATA", None), ("wake", ("dev", classic.sn))] + [
        ("cmd", panel.id, "DATA DELETE %s *" % table)
        for table in ("transaction", "user", "userauthorize", "holiday")]


@pytest.mark.django_db
@pytest.mark.parametrize("pin, pwd, texts", [
    ("0", "9", ["RESET PWD PIN=1\tPasswd=9", "RESET PWD PIN=2\tPasswd=9"]),
    ("12", "9", ["RESET PWD PIN=12\tPasswd=9"]),
    (0, "9", ["RESET PWD PIN=0\tPasswd=9"]),
    ("7", "", ["RESET PWD PIN=7\tPasswd="]),
])
def test_reset_pwd(ol, journal, device, pin, pwd, texts):
    dev = device(product_type=1)
    ol.resetPwd(dev, pin, pwd, "cursor")
    assert journal == [("cmd", dev.pk, text, None) for text in texts]


@pytest.mark.django_db
def test_entry_points_without_device_work(ol, journal, device):
    dev = device(product_type=1)
    assert str(ol.enrollAEmp(dev, None)) == "All fingerprint have enrolled"
    assert ol.devNoAlarm(dev, request=None) == 0
    assert journal == [] and rows_of(dev) == []


@pytest.mark.django_db
def test_copy_from_data(ol, device):
    from mysite.quillo.models import Terminal

    src = device(alias="source", heartbeat=33)
    target = device(alias="target")
    ol.copyFromData(None, target, src, ["alias", "heartbeat"])
    stored = Terminal.objects.get(pk=target.pk)
    assert (stored.alias, stored.heartbeat) == ("source", 33)
    with pytest.raises(AttributeError):
        ol.copyFromData(None, target, src, ["alias", "no_such_field"])


# ------------------------------------------------------------------ person dispatch

@pytest.fixture
def persons(ol, monkeypatch, employee):
    """Records each hand-over to the person builder (by PIN), which then runs for real, and
    stand-ins for the pending-command mark and the wake-up."""
    calls = []
    real = ol.nq_set_user_data
    for pin in ("e1", "e2", "emp"):
        employee(pin)

    def nq_set_user_data(device, objset, **kwargs):
        objset = list(objset)
        calls.append(("persons", device.sn, [e.emp_code for e in objset], kwargs))
        return real(device, objset, **kwargs)

    monkeypatch.setattr(ol, "nq_set_user_data", nq_set_user_data)
    monkeypatch.setattr(ol, "deviceHasCmd", lambda id: calls.append(("has_cmd", id)))
    monkeypatch.setattr(ol, "sendRecCMD", lambda target: calls.append(("wake", list(target))))
    return calls


def _emps(*pins):
    from mysite.personnel.models import Employee

    return [Employee.objects.get(emp_code=pin) for pin in pins]


@pytest.mark.django_db
def test_nq_set_data_hands_every_keyword_over(ol, device, persons):
    from mysite.quillo.models import TerminalCommand

    dev = device(product_type=1)
    ol.nq_set_data(dev, "userinfo", _emps("e1"), cmdTime=T0, active_async=False, is_finger=1)
    ol.nq_set_data(dev, "info", _emps("e1"), is_finger=1)
    ol.nq_set_data(dev, "USERINFO", _emps("e1"))
    assert persons == [("persons", dev.sn, ["e1"], {"cmdTime": T0, "active_async": False, "is_finger": 1})]
    assert list(TerminalCommand.objects.filter(terminal=dev).values_list("content", "commit_time")) == [
        ("DATA USER PIN=e1\t\tPri=0\tPasswd=\tCard=\t\tGrp=1", T0)]


@pytest.mark.django_db
@pytest.mark.parametrize("emps, flags, expected_tail", [
    (["e1", "e2"], {}, [("has_cmd", "id")]),
    ([], {}, []),
    (["e1"], dict(is_finger=0, is_face=0, is_pic=0, is_pv=0, is_fv="0"), [("has_cmd", "id")]),
])
def test_nq_set_all_data(ol, device, persons, emps, flags, expected_tail):
    dev = device(product_type=1)
    ol.nq_set_all_data(dev, "userinfo", _emps(*emps), **flags)
    ol.nq_set_all_data(dev, "info", _emps(*emps))
    sent = dict(is_finger=1, is_face=1, is_pic=1, is_pv=1, is_fv=1, **{})
    sent.update(flags)
    assert persons == [("persons", dev.sn, emps, sent)] + [(k, dev.id) for k, _ in expected_tail]


@pytest.mark.django_db
def test_append_emp_to_dev_new_sends_one_person_per_device(ol, device, persons):
    devs = [device(product_type=1), device(product_type=5), device(product_type=11)]
    ol.appendEmpToDevNew([d.sn for d in devs], _emps("emp")[0], "cursor", True, T0, 1, 0, 1, pvHand=0)
    flags = dict(cmdTime=T0, is_finger=1, is_face=0, is_pic=1, is_pv=1, is_fv=1)
    assert persons == [("persons", d.sn, ["emp"], flags) for d in devs]


@pytest.mark.django_db
@pytest.mark.parametrize("count, woken", [(0, True), (4, True), (5, False)])
def test_dept_emp_to_dev_wakes_short_lists(ol, device, persons, count, woken):
    sns = [device(product_type=1).sn for _ in range(count)]
    ol.deptEmptoDev(sns, _emps("e1"), finger=1, Palm="0", Vein=True)
    flags = dict(cmdTime=None, is_finger=1, is_face=0, is_pic=0, is_pv=0, is_fv=1)
    assert persons == [("persons", sn, ["e1"], flags) for sn in sns] + (
        [("wake", sns)] if woken else [])


@pytest.mark.django_db
def test_dept_emp_to_dev_unknown_serial_stops_the_fan_out(ol, device, persons):
    from mysite.quillo.models import Terminal

    first = device(product_type=1)
    with pytest.raises(Terminal.DoesNotExist):
        ol.deptEmptoDev([first.sn, "MISSING", first.sn], _emps("e1"))
    assert [c[:2] for c in persons] == [("persons", first.sn)]
