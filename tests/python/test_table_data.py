"""Table-data uploads of access panels (`saveAccTableData`, through the upload view and
directly): the reply, the dispatch by table name, the person, transaction, photo and
error-log tables."""
import base64
import datetime
import os
from urllib.parse import urlencode

import pytest
from django.test import RequestFactory

from mysite.personnel.models import Employee
from mysite.quillo import tallydesk
from mysite.quillo.models import CommSetting, ErrorCommandLog, Transaction

pytestmark = pytest.mark.django_db


def comm(name, value):
    CommSetting.objects.create(name=name, value=str(value))


def upload(client, device, body, **query):
    query = dict({"SN": device.sn, "table": "tabledata"}, **query)
    if isinstance(body, str):
        body = body.encode("utf-8")
    return client.post("/quillo/cdata?" + urlencode(query), data=body, content_type="text/plain")


def call(device, body, **query):
    """saveAccTableData called as the upload view calls it."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    request = RequestFactory().post("/quillo/cdata?" + urlencode(query), data=body, content_type="text/plain")
    return tallydesk.saveAccTableData(request, device)


def user_line(pin, name="", password="", cardno="", group="1", privilege="0", verify="0", **extra):
    fields = dict(pin=pin, name=name, password=password, cardno=cardno, group=group, privilege=privilege,
                  verify=verify, **extra)
    return "user " + "\t".join("%s=%s" % item for item in fields.items() if item[1] is not None)


def person(pin):
    return Employee.objects.values("first_name", "last_name", "device_password", "card_no",
                                   "dev_privilege", "acc_group").get(emp_code=pin)


# ---------------------------------------------------------------------------------------
# Frame: reply and dispatch


@pytest.mark.parametrize("query, reply", [
    ({"tablename": "user", "count": "3"}, b"user=3"),
    ({"tablename": "user"}, b"user=0"),
    ({"tablename": "USER", "count": "2"}, b"USER=2"),
    ({"tablename": "", "count": "5"}, b"=5"),
    ({"count": "5"}, b"=5"),
    ({"tablename": "timezone", "count": "1"}, b"timezone=1"),
    ({"tablename": "ErrorLog", "count": "1"}, b"OK"),
    ({"tablename": "facev7", "count": "9"}, b"OK"),
    ({"tablename": "UserPic", "count": "1"}, b"UserPic=1"),
    ({"tablename": "attphoto", "count": "1"}, b"attphoto=1"),
])
def test_reply_echoes_table_and_count(client, panel, query, reply):
    r = upload(client, panel(), "", **query)
    assert (r.status_code, r.content, r["Content-Length"]) == (200, reply, str(len(reply)))


@pytest.mark.parametrize("body, query", [
    (b"user pin=1\tname=\xff\xfe", {"tablename": "user", "count": "1"}),
    (b"", {"tablename": "user", "count": "three"}),
])
def test_bad_head_fails_to_the_caller(client, panel, body, query):
    d = panel()
    with pytest.raises(ValueError):
        call(d, body, **query)
    assert upload(client, d, body, **query).content == b"ERROR\n"


# ---------------------------------------------------------------------------------------
# user


def test_user_table(client, panel, employee):
    d = panel()
    employee("1001")
    employee("1002", first_name="Old")
    body = "\n".join([
        user_line("1001", name="Ana Lima", password="4321", cardno="12345678", group="2", privilege="14"),
        user_line("0", name="Nobody"),                     # a disabled PIN: skipped
        user_line("1002", name="0", password="", cardno="", group="1", privilege="0"),
        user_line("5555", name="Unknown"),                 # nobody: save_user stores nothing
    ]) + "\n"

    r = upload(client, d, body, tablename="user", count="4")

    assert r.content == b"user=4"
    assert person("1001") == {"first_name": "Ana Lima", "last_name": "", "device_password": "4321",
                              "card_no": "12345678", "dev_privilege": 14, "acc_group": 2}
    assert person("1002")["first_name"] == "Old"
    assert not Employee.objects.filter(emp_code__in=["0", "5555"]).exists()


def test_user_cards_only_with_card_upload_on(panel, employee):
    comm("enable_card_upload", 0)
    employee("1001", card_no="111")
    call(panel(), user_line("1001", password="9", cardno="222"), tablename="user", count="1")
    assert person("1001")["card_no"] == "111"


@pytest.mark.parametrize("setup", ["no area", "default area", "registration off"])
def test_user_table_gates(panel, employee, setup):
    from mysite.personnel.models import Area

    employee("1001")
    if setup == "no area":
        d = panel(area=None)
    elif setup == "default area":
        d = panel(area=Area.objects.create(area_name="Default", is_default=True))
    else:
        comm("enable_registration", 1)
        d = panel(is_registration=False)
    assert call(d, user_line("1001", password="77"), tablename="user", count="4") == "user=4"
    assert person("1001")["device_password"] == ""


def test_user_pin_that_cannot_be_formatted_stops_the_upload(panel, employee):
    employee("1001")
    employee("1003")
    body = "\n".join([user_line("1001", password="1"), user_line("bad pin!", password="2"),
                      user_line("1003", password="3")])
    assert call(panel(), body, tablename="user", count="3") == "formatPin"
    assert (person("1001")["device_password"], person("1003")["device_password"]) == ("1", "")


def test_user_line_missing_a_key_ends_the_upload_silently(panel, employee, capsys):
    for pin in ("1001", "1002", "1003"):
        employee(pin)
    body = "\n".join([user_line("1001", password="1"), user_line("1002", password="2", verify=None),
                      user_line("1003", password="3")])
    assert call(panel(), body, tablename="user", count="3") == "user=3"
    assert [person(p)["device_password"] for p in ("1001", "1002", "1003")] == ["1", "", ""]
    assert capsys.readouterr().out == ""


def test_failing_save_user_costs_only_its_line(panel, employee, monkeypatch, capsys):
    employee("1001")
    employee("1002")
    real = tallydesk.save_user

    def flaky(device, pin, emp, flds, update_card=False):
        if pin == "1001":
            raise RuntimeError("database gone")
        return real(device, pin, emp, flds, update_card=update_card)

    monkeypatch.setattr(tallydesk, "save_user", flaky)
    body = "\n".join([user_line("1001", password="1"), user_line("1002", password="2")])
    assert call(panel(), body, tablename="user", count="2") == "user=2"
    assert person("1002")["device_password"] == "2"
    assert capsys.readouterr().out == "('saveAccData=', RuntimeError('database gone'))\n"


# ---------------------------------------------------------------------------------------
# extuser


def test_extended_user_table(client, panel, employee):
    d = panel()
    employee("1001", first_name="A", last_name="B")
    employee("1002", first_name="C", last_name="D")
    body = "\n".join([
        "extuser pin=1001\tfirstname=Maria\tlastname=Souza",
        "extuser pin=1002\tfirstname=\tlastname=Dias",      # empty first name: kept
        "extuser pin=4040",                                 # nobody: name keys not read
        "extuser pin=1002\tfirstname=Clara\tlastname=",
    ]) + "\n"
    assert upload(client, d, body, tablename="extuser", count="4").content == b"extuser=4"
    assert [(p["first_name"], p["last_name"]) for p in map(person, ("1001", "1002"))] == [
        ("Maria", "Souza"), ("Clara", "Dias")]


def test_extended_user_names_only_with_name_upload_on(panel, employee):
    comm("enable_name_upload", 0)
    employee("1001", first_name="A")
    assert call(panel(), "extuser pin=1001\tfirstname=Z\tlastname=Y", tablename="extuser", count="1") == "extuser=1"
    assert person("1001")["first_name"] == "A"


def test_extended_user_only_for_the_device_company(panel, employee, default_company):
    employee("1001", first_name="A", company=default_company)
    call(panel(), "extuser pin=1001\tfirstname=Z\tlastname=Y", tablename="extuser", count="1")
    assert person("1001")["first_name"] == "A"
    call(panel(company=default_company), "extuser pin=1001\tfirstname=Z\tlastname=Y", tablename="extuser")
    assert person("1001")["first_name"] == "Z"


# ---------------------------------------------------------------------------------------
# transaction


def test_transaction_table_goes_to_the_event_store(client, panel, employee):
    d = panel()
    employee("7")
    body = "\r\n".join([
        "transaction pin=7\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=0\tverifytype=1\ttime=2024-05-01 09:00:00",
        "transaction pin=7\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=1\tverifytype=1\ttime=2024-05-01 18:00:00",
    ]) + "\r\n"
    assert upload(client, d, body, tablename="transaction", count="2").content == b"transaction=2"
    assert list(Transaction.objects.order_by("punch_time").values_list("punch_state", flat=True)) == ["0", "1"]


def test_failing_event_store_keeps_the_reply(panel, capsys):
    body = "transaction pin=7\tevent=0"  # no time
    assert call(panel(), body, tablename="transaction", count="1") == "transaction=1"
    assert capsys.readouterr().out == "('0000000', KeyError('time'))\n"


# ---------------------------------------------------------------------------------------
# photos and error logs

JPEG = b"\xff\xd8\xff\xe0fake jpeg\xff\xd9"
B64 = base64.b64encode(JPEG).decode()


@pytest.mark.parametrize("table, text, mapping", [
    ("userpic", "userpic pin=1\tcontent=AB==\tsize=4\tfilename=1.jpg\r",
     {"PIN": "1", "Content": "AB==", "Size": "4", "FileName": "1.jpg\r"}),
    ("biophoto", "biophoto pin=1\tcontent=AB12\tsize=4\tfilename=1.jpg",
     {"PIN": "1", "Content": "AB12", "Size": "4", "filename": "1.jpg"}),
    ("userpic", "userpic Pin=1\tpin=1\tPIN=2\t=abc\tabc\ta==b\ta=", {"Pin": "1", "PIN": "2", "a": ""}),
    ("userpic", "pin=1\tfilename=a b.jpg", {}),
    ("ATTPHOTO", "PIN=1\tSN=ABC", {"PIN": "1", "SN": "ABC"}),
    ("ATTPHOTO", "PIN=1\ttime=2024-01-31 08:05:09", {"PIN": "1", "time": "2024-01-31"}),
    ("ATTPHOTO", "ATTPHOTO PIN=1", {}),
])
def test_photo_line_mappings(panel, monkeypatch, table, text, mapping):
    seen = []
    monkeypatch.setattr(tallydesk, "savePhoto", lambda device, flds: seen.append(flds))
    monkeypatch.setattr(tallydesk, "saveAdPhoto", lambda device, flds, emp: seen.append(flds))
    monkeypatch.setattr(tallydesk, "saveAccPhoto", lambda flds: seen.append(flds))
    assert call(panel(), text, tablename=table, count="1") == "%s=1" % table
    assert seen == [mapping]


@pytest.mark.parametrize("table, body, calls", [
    ("userpic", "userpic pin=1\n", 1),            # the empty piece after LF ends the handler
    ("userpic", "userpic pin=1\n\nuserpic pin=2", 1),
    ("userpic", "", 0),
    ("biophoto", "biophoto pin=1\nbiophoto filename=x\nbiophoto pin=3", 1),
    ("ATTPHOTO", "PIN=1\n", 2),                    # an empty mapping for the last piece
    ("ATTPHOTO", "", 1),
])
def test_photo_handlers_stop_at_the_first_failure(panel, monkeypatch, table, body, calls):
    seen = []
    monkeypatch.setattr(tallydesk, "savePhoto", lambda device, flds: seen.append(flds))
    monkeypatch.setattr(tallydesk, "saveAdPhoto", lambda device, flds, emp: seen.append(flds))
    monkeypatch.setattr(tallydesk, "saveAccPhoto", lambda flds: seen.append(flds))
    assert call(panel(), body, tablename=table, count="3") == "%s=3" % table
    assert len(seen) == calls


def test_photos_stored_by_the_host(client, panel, employee, file_root):
    d = panel()
    employee("1001")
    r = upload(client, d, "userpic pin=1001\tcontent=%s\tsize=%d\tfilename=1001.jpg" % (B64, len(JPEG)),
               tablename="userpic", count="1")
    assert r.content == b"userpic=1"
    assert (file_root / "photo" / "1001.jpg").read_bytes() == JPEG

    upload(client, d, "biophoto pin=1001\tcontent=%s\ttype=9\tfilename=9_1001.jpg" % B64, tablename="biophoto")
    upload(client, d, "biophoto pin=2002\tcontent=%s\ttype=9" % B64, tablename="biophoto")  # nobody
    assert sorted(os.listdir(file_root / "biophoto")) == ["1001.jpg"]


@pytest.mark.parametrize("filename, stored", [
    ("20240131080509-1001.jpg", "20240131080509-1001.jpg"),
    ("../../../../tmp/evil.jpg", "evil.jpg"),
    ("..\\..\\boot.ini", "boot.ini"),
    (".hidden", "hidden.jpg"),
    ("a%3Bb$c.jpg", "a_3Bb_c.jpg"),
    ("x" * 300 + ".jpg", "x" * 124 + ".jpg"),
])
def test_attendance_photo_names_stay_in_their_folder(client, panel, file_root, tmp_path, filename, stored):
    """Photo names come from the panel: only a safe base name, cut to the size cap, lands
    in the photo folder."""
    body = "pin=1001\tcontent=%s\tfilename=%s" % (B64, filename)
    assert upload(client, panel(), body, tablename="ATTPHOTO", count="1").content == b"ATTPHOTO=1"
    folder = file_root / "upload" / "accphoto" / datetime.datetime.now().strftime("%Y%m")
    assert os.listdir(folder) == [stored]
    assert (folder / stored).read_bytes() == JPEG
    assert not (tmp_path / "evil.jpg").exists() and not os.path.exists("/tmp/evil.jpg")


def test_oversized_photo_is_not_stored(client, panel, file_root, settings):
    settings.MAX_PHOTO_BYTES = 4
    body = "userpic pin=1001\tcontent=%s\nuserpic pin=1002\tcontent=%s" % (B64, base64.b64encode(b"ok").decode())
    assert upload(client, panel(), body, tablename="userpic", count="2").content == b"userpic=2"
    assert not (file_root / "photo").exists() or os.listdir(file_root / "photo") == []


def test_error_log_table(client, panel, settings, capsys):
    d = panel()
    detail = base64.b64encode(b'{"door": 1}').decode()
    body = "\n".join([
        "errorlog errcode=-12\terrmsg=Card format wrong\tdataorigin=dev\tcmdid=77\tadditional=" + detail,
        "nonsense",
        "ERRORLOG ErrCode=5\tErrMsg=Door open too long\tDataOrigin=dev\tCmdId=78",
    ])
    r = upload(client, d, body, tablename="ErrorLog", count="3")
    assert r.content == b"OK"
    assert list(ErrorCommandLog.objects.order_by("id").values_list("error_code", "error_msg", "cmd", "additional")) == [
        ("-12", "Card format wrong", "77", '{"door": 1}'), ("5", "Door open too long", "78", "")]

