"""The per-PIN hand-back: a terminal GETs the upload view with PIN and receives the person's
user line and templates."""
import pytest

from terminal_io import get

pytestmark = pytest.mark.django_db

FINGER, FACE = 1, 2


def template(emp, bio_type, bio_no, major, tmp):
    from mysite.quillo.models import BioData

    return BioData.objects.create(employee=emp, bio_type=bio_type, bio_no=bio_no, major_ver=major, bio_tmp=tmp)


def test_person_with_every_template(client, td, device, employee):
    d = device(fp_func_on=1, face_func_on=1, fp_alg_ver="10")
    emp = employee("1001", first_name="张三", device_password="77", acc_group=2, card_no="12345",
                   acc_timezone="0001000000000000", dev_privilege=14)
    template(emp, FACE, 0, "7", '{"0":"AB\\r\\nCD","1":"X"}')
    template(emp, FINGER, 1, "10", "FP\r\n1")
    template(emp, FINGER, 2, "12", "FP2")
    template(emp, FINGER, 3, "10", "")
    r = get(client, SN=d.sn, PIN="1001")
    assert r.content.decode("gb18030") == (
        "DATA USER PIN=1001\tName=张三\tPasswd=77\tGrp=2\tCard=12345\tTZ=0001000000000000\tPri=14\n"
        "DATA FP PIN=1001\tFID=1\tTMP=FP\r\n1\n"
        "DATA UPDATE FACE PIN=1001\tFID=0\tSIZE=4\tValid=1\tTMP=ABCD\n"
        "DATA UPDATE FACE PIN=1001\tFID=1\tSIZE=1\tValid=1\tTMP=X\n")
    assert r["Content-Length"] == str(len(r.content))


@pytest.mark.parametrize("alg, fids", [("", [1, 2]), ("12", [2]), ("abc", [1]), (None, [1, 2])])
def test_fingerprint_version_choice(td, device, employee, rf, alg, fids):
    d = device(fp_func_on=1)
    d.fp_alg_ver = alg
    emp = employee("5")
    template(emp, FINGER, 1, "10", "A")
    template(emp, FINGER, 2, "12", "B")
    text = td.getBioDataForDevice(rf.get("/", {"PIN": "5"}), d).decode("gb18030")
    assert [int(line.split("FID=")[1].split("\t")[0]) for line in text.splitlines()[1:]] == fids


def test_plain_person_and_no_person(client, td, device, employee, rf):
    d = device()
    employee("5", dev_privilege=0, acc_group=0, acc_timezone="", card_no="")
    assert td.getBioDataForDevice(rf.get("/", {"PIN": " 5"}), d) == (
        b"DATA USER PIN=5\tName=\tPasswd=\tGrp=1\tCard=\tTZ=\tPri=0\n")
    assert td.getBioDataForDevice(rf.get("/"), d) is None
    assert td.getBioDataForDevice(rf.get("/", {"PIN": ""}), d) is None
    assert td.getBioDataForDevice(rf.get("/", {"PIN": "6"}), d) is None
    assert get(client, SN=d.sn, PIN="6").content == b""


def test_unreadable_face_map(td, device, employee, rf, capsys):
    d = device(face_func_on=1)
    emp = employee("5")
    template(emp, FACE, 0, "1", "not json")
    template(emp, FACE, 1, "1", '{"3":"T"}')
    text = td.getBioDataForDevice(rf.get("/", {"PIN": "5"}), d).decode("gb18030")
    assert text.splitlines()[1:] == ["DATA UPDATE FACE PIN=5\tFID=3\tSIZE=1\tValid=1\tTMP=T"]
    assert "('appendEmpToDevNew==', " in capsys.readouterr().out


def test_company_scope(client, td, device, employee, multi_company, default_company):
    """A terminal receives only its own company's person of that PIN."""
    from mysite.cloud.models import Company

    other = Company.objects.create(name="Other")
    mine = device(company=default_company, fp_func_on=1)
    theirs = employee("5", company=other, device_password="SECRET", card_no="999")
    template(theirs, FINGER, 1, "10", "THEIRS")
    assert get(client, SN=mine.sn, PIN="5").content == b""
    employee("5", company=default_company, first_name="Mine")
    text = get(client, SN=mine.sn, PIN="5").content.decode("gb18030")
    assert text == "DATA USER PIN=5\tName=Mine\tPasswd=\tGrp=1\tCard=\tTZ=0000000000000000\tPri=0\n"
