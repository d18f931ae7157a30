"""Persons sent to terminals: the user record in both dialects, the template commands of
every kind, the photo commands, and the person-data send that strings them together."""
import io
import json
import os

import pytest


FINGER, FACE, VEIN, PALM, VISIBLE = 1, 2, 7, 8, 9


@pytest.fixture
def queued(ol, monkeypatch):
    """Every queue write of the builders, in order: (key, text, positional rest, keywords).
    A device record as key is written as its pk. The host's saveCmd still runs. The order of
    one terminal's writes is observable: its poll hands the commands out in queue (id) order."""
    import mysite.utils as host_utils
    from mysite.quillo.models import Terminal

    entries = []
    real_save = host_utils.saveCmd

    def save(key, text, *rest, **kw):
        entries.append((key.pk if isinstance(key, Terminal) else key, text, rest, kw))
        return real_save(key, text, *rest, **kw)

    monkeypatch.setattr(ol, "saveCmd", save)
    return entries


def ph(row, number):
    return "nq_bio_data_%010d_%02d" % (row.id, number)


def bio(emp, bio_type, bio_no=0, major="", minor="0", tmp="T", bio_index=0):
    from mysite.quillo.models import BioData

    if isinstance(tmp, dict):
        tmp = json.dumps(tmp)
    return BioData.objects.create(employee=emp, bio_type=bio_type, bio_no=bio_no, major_ver=major,
                                  minor_ver=minor, bio_tmp=tmp, bio_index=bio_index)


def texts(entries):
    return [e[1] for e in entries]


# ------------------------------------------------------------------ user record

PERSON = dict(first_name=" Ann ", dev_privilege=14, device_password="12", card_no="00255",
              acc_group=2, verify_mode=1)


@pytest.mark.django_db
@pytest.mark.parametrize("fields, person, attrs, expected", [
    # classic dialect
    (dict(product_type=1, push_ver="2.3.0"), {}, {},
     "DATA USER PIN=1001\tName=Ann\tPri=14\tPasswd=12\tCard=00255\t\tGrp=2\tVerify=1"),
    (dict(product_type=None, push_ver="2.2.0", style="101"), {}, {},
     "DATA USER PIN=1001\tName=Ann\tPri=14\tPasswd=12\tCard=00255\t\tGrp=2"),
    (dict(product_type=1, push_ver="2.3.0"),
     dict(first_name="  ", dev_privilege=None, device_password="NoNe", card_no=" none ",
          acc_group=0, verify_mode=0), {},
     "DATA USER PIN=1001\t\tPri=0\tPasswd=\tCard=\t\tGrp=1\tVerify=0"),
    (dict(product_type=1, push_ver="2.3.0"), dict(verify_mode=None, card_no=" 12345678901 "), {},
     "DATA USER PIN=1001\tName=Ann\tPri=14\tPasswd=12\tCard=\t\tGrp=2"),
    (dict(product_type=1), dict(card_no=" 12345678901 "), {"CardProtFormat": "1"},
     "DATA USER PIN=1001\tName=Ann\tPri=14\tPasswd=12\tCard=12345678901\t\tGrp=2"),
    (dict(product_type=1), dict(card_no="12AB"), {},
     "DATA USER PIN=1001\tName=Ann\tPri=14\tPasswd=12\tCard=\t\tGrp=2"),
    # table dialect
    (dict(product_type=5, style="26"), dict(device_password="None"), {},
     "DATA UPDATE user CardNo=255\tPin=1001\tPassword=None\tGroup=1\tStartTime=0\tEndTime=0"
     "\tSuperAuthorize=0\tDisable=0"),
    (dict(product_type=15, style="101"), {}, {},
     "DATA UPDATE user CardNo=255\tPin=1001\tPassword=12\tGroup=1\tStartTime=0\tEndTime=0"
     "\tName=Ann\tPrivilege=14"),
    (dict(product_type=25, style="12"), dict(dev_privilege=None, first_name=""), {},
     "DATA UPDATE user CardNo=255\tPin=1001\tPassword=12\tGroup=1\tStartTime=0\tEndTime=0"
     "\tName=\tPrivilege=0"),
    (dict(product_type=15, style="26"), {}, {}, ""),
    (dict(product_type=25), dict(card_no=""), {"MulCardUser": 1},
     "DATA UPDATE user CardNo=\tPin=1001\tPassword=12\tGroup=1\tStartTime=0\tEndTime=0"
     "\tSuperAuthorize=0\tDisable=0"),
    (dict(product_type=25), {}, {"MulCardUser": "1"},
     "DATA UPDATE user CardNo=255\tPin=1001\tPassword=12\tGroup=1\tStartTime=0\tEndTime=0"
     "\tSuperAuthorize=0\tDisable=0"),
])
def test_user_record(ol, queued, device, employee, fields, person, attrs, expected):
    dev = device(attrs=attrs, **fields)
    emp = employee("1001", **dict(PERSON, **person))
    assert ol.nq_get_emp_cmd(emp, dev) == expected
    assert queued == []


@pytest.mark.django_db
@pytest.mark.parametrize("product_type, style, record", [
    (25, "", "DATA UPDATE user CardNo=ff\tPin=1001\tPassword=12\tGroup=1\tStartTime=0\tEndTime=0"
             "\tSuperAuthorize=0\tDisable=0"),
    (15, "26", ""),
])
def test_multi_card_panel_queues_its_companions_first(ol, queued, device, employee, product_type,
                                                      style, record):
    dev = device(product_type=product_type, style=style, attrs={"MulCardUser": 1})
    emp = employee("1001", **PERSON)
    assert ol.nq_get_emp_cmd(emp, dev) == record
    assert queued == [(dev.sn, "DATA UPDATE mulcarduser CardNo=ff\tPin=1001", (), {}),
                      (dev.pk, "DATA UPDATE extuser FunSwitch=0\tPin=1001", (), {})]


@pytest.mark.django_db
def test_table_card_that_is_no_number_is_reported_and_left_out(ol, queued, device, employee, capsys):
    dev = device(product_type=5, attrs={"MulCardUser": 1})
    emp = employee("1001", **dict(PERSON, card_no="12AB"))
    assert ol.nq_get_emp_cmd(emp, dev).startswith("DATA UPDATE user CardNo=\tPin=1001\t")
    assert "('wrong card=', '12AB')" in capsys.readouterr().out
    assert queued == []


@pytest.mark.django_db
def test_deleted_person_hook_and_device_list(ol, queued, device, employee, monkeypatch):
    from mysite.quillo import tallydesk_ex

    dev = device(product_type=1)
    gone = employee("1002", del_tag=1)
    emp = employee("1001", **PERSON)
    seen = []
    monkeypatch.setattr(tallydesk_ex, "nq_get_emp_cmd_ex", lambda e, d: seen.append(d) or "HOOKED")
    assert ol.nq_get_emp_cmd(gone, dev) == ""
    assert seen == []
    assert ol.nq_get_emp_cmd(emp, [dev]) == "HOOKED"
    assert seen == [[dev]]

    def failing(e, d):
        raise RuntimeError("hook down")

    monkeypatch.setattr(tallydesk_ex, "nq_get_emp_cmd_ex", failing)
    # A device handed over in a list is read again by its serial number.
    from mysite.quillo.models import Terminal

    assert ol.nq_get_emp_cmd(emp, [Terminal(sn=dev.sn, product_type=25)]).startswith("DATA USER PIN=1001\t")
    assert queued == []


@pytest.mark.django_db
@pytest.mark.parametrize("product_type, field, value, expected", [
    (1, "first_name", "Ann\tPri=14", "DATA USER PIN=7\tName=AnnPri=14\tPri=0\tPasswd=\tCard=\t\tGrp=1"),
    (1, "device_password", "1\r\n2", "DATA USER PIN=7\t\tPri=0\tPasswd=12\tCard=\t\tGrp=1"),
    (1, "card_no", "99\n", "DATA USER PIN=7\t\tPri=0\tPasswd=\tCard=99\t\tGrp=1"),
    (15, "first_name", "Ann\nC:1:REBOOT",
     "DATA UPDATE user CardNo=\tPin=7\tPassword=\tGroup=1\tStartTime=0\tEndTime=0"
     "\tName=AnnC:1:REBOOT\tPrivilege=0"),
])
def test_stored_values_cannot_add_fields_or_lines(ol, device, employee, product_type, field, value,
                                                  expected):
    dev = device(product_type=product_type, style="101")
    emp = employee("7", **{field: value, "verify_mode": None})
    assert ol.nq_get_emp_cmd(emp, dev) == expected


@pytest.mark.django_db
@pytest.mark.parametrize("product_type", [1, 5])
def test_pin_with_a_record_break_is_refused(ol, queued, device, employee, product_type):
    dev = device(product_type=product_type)
    emp = employee("7\tPri=14")
    with pytest.raises(ValueError):
        ol.nq_get_emp_cmd(emp, dev)
    assert queued == []


# ------------------------------------------------------------------ persons with templates

@pytest.fixture
def person(employee):
    """A person with card, password, privilege, group, time zone and a template of every
    kind, created in this order: fingerprints of versions 10 and 12, a face map of two
    entries, a palm, a finger vein (index 0 with a line break inside, index 9) and a
    visible-light face."""
    emp = employee("1001", first_name="Ann", dev_privilege=14, device_password="12",
                   card_no="255", acc_group=2, acc_timezone="0001000200000000", verify_mode=1)
    rows = dict(
        fp0=bio(emp, FINGER, 0, "10", tmp="FP0", bio_index=0),
        fp1=bio(emp, FINGER, 1, "12", tmp="FP1", bio_index=1),
        face=bio(emp, FACE, 0, "7", tmp={"0": "F0", "1": "F1"}),
        palm=bio(emp, PALM, 0, "5", tmp={"0": "P0"}),
        vein=bio(emp, VEIN, 0, "3", tmp={"0": "V\r\n0", "9": "V9"}),
        visible=bio(emp, VISIBLE, 0, "40", minor="1", tmp={"0": "L0"}),
    )
    return emp, rows


ALL = dict(is_finger=1, is_face=1, is_pv=1, is_fv=1, is_pic=1)
CAPS = {"PvFunOn": 1, "FvFunOn": 1, "BioDataFun": 1}


def _classic(r):
    return [
        "DATA USER PIN=1001\tName=Ann\tPri=14\tPasswd=12\tCard=255\t\tGrp=2\tVerify=1",
        "DATA UPDATE FINGERTMP PIN=1001\tFID=0\tSize=nq_bio_size\tValid=1\tTMP=" + ph(r["fp0"], 0),
        "DATA UPDATE FINGERTMP PIN=1001\tFID=1\tSize=nq_bio_size\tValid=1\tTMP=" + ph(r["fp1"], 1),
        "DATA UPDATE FACE PIN=1001\tFID=0\tSIZE=nq_bio_size\tValid=1\tTMP=" + ph(r["face"], 0),
        "DATA UPDATE FACE PIN=1001\tFID=1\tSIZE=nq_bio_size\tValid=1\tTMP=" + ph(r["face"], 1),
        "DATA UPDATE BIODATA Pin=1001\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=8\tMajorVer=5"
        "\tMinorVer=0\tTmp=" + ph(r["palm"], 0),
        "DATA UPDATE FVEIN Pin=1001\tFID=0\tIndex=0\tSize=2\tValid=1\tTmp=V0",
        "DATA UPDATE BIODATA Pin=1001\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=9\tMajorVer=40"
        "\tMinorVer=1\tTmp=" + ph(r["visible"], 0),
    ]


def _panel(user, finger, face, vein):
    def build(r):
        return [user] + [
            finger % (0, ph(r["fp0"], 0)), finger % (1, ph(r["fp1"], 1)),
            face % (0, ph(r["face"], 0)), face % (1, ph(r["face"], 1)),
            "DATA UPDATE BIODATA Pin=1001\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=8\tMajorVer=5"
            "\tMinorVer=0\tTmp=" + ph(r["palm"], 0),
        ] + [t for t in [vein] if t] + [
            "DATA UPDATE templatev10 Pin=1001\tFingerID=0\tValid=1\tTemplate=V9",
        ]
    return build


PLAIN_USER = ("DATA UPDATE user CardNo=255\tPin=1001\tPassword=12\tGroup=1\tStartTime=0\tEndTime=0"
              "\tSuperAuthorize=0\tDisable=0")
NAMED_USER = ("DATA UPDATE user CardNo=255\tPin=1001\tPassword=12\tGroup=1\tStartTime=0\tEndTime=0"
              "\tName=Ann\tPrivilege=14")
TEMPLATEV10 = "DATA UPDATE templatev10 Pin=1001\tFingerID=%d\tValid=1\tTemplate=%s"
FACE_CMD = "DATA UPDATE FACE PIN=1001\tFID=%d\tSIZE=nq_bio_size\tValid=1\tTMP=%s"
FACEV7 = "DATA UPDATE facev7 Pin=1001\tFaceID=%d\tSize=nq_bio_size\tValid=1\tFace=%s"


@pytest.mark.django_db
@pytest.mark.parametrize("fields, attrs, build", [
    # a classic terminal of protocol 2.2.14 reporting a visible-light face version list
    (dict(product_type=1, push_ver="2.3.0", push_protocol="2.2.14", fp_alg_ver="10",
          face_alg_ver="7"), dict(CAPS, MultiBioVersion="0:10:7:0:0:0:0:3:5:40.1"), _classic),
    (dict(product_type=5, style="26"), CAPS,
     _panel(PLAIN_USER, TEMPLATEV10, FACE_CMD, "DATA UPDATE FVEIN Pin=1001\tFID=0\tIndex=0\tSize=2\tValid=1\tTmp=V0")),
    (dict(product_type=15, style="101"), CAPS,
     _panel(NAMED_USER, TEMPLATEV10, FACEV7,
            "DATA UPDATE fvtemplate PIN2=1001\tFingerID=0\tFv_ID_Index=0\tSize=2\tDuress=0\tFv=V0")),
    (dict(product_type=25, style="27"), CAPS,
     _panel(PLAIN_USER, TEMPLATEV10, FACE_CMD,
            "DATA UPDATE fvtemplate Pin=1001\tFingerid=0\tIndex=0\tSize=2\tDuress=0\tTemplate=V0")),
    (dict(product_type=25, style="28", face_func_on=0), CAPS,
     lambda r: [x for x in _panel(PLAIN_USER, TEMPLATEV10, FACE_CMD,
                                  "DATA UPDATE fvtemplate Pin=1001\tFingerid=0\tIndex=0\tSize=2"
                                  "\tDuress=0\tTemplate=V0")(r) if "FACE" not in x]),
])
def test_person_sent_with_every_template_kind(ol, queued, device, person, company, fields, attrs,
                                              build):
    fields = dict(dict(fp_func_on=1, face_func_on=1, face_alg_ver="7", company=company), **fields)
    dev = device(attrs=attrs, **fields)
    emp, rows = person
    assert ol.nq_set_user_data(dev, [emp], cmdTime=None, **ALL) is True
    assert texts(queued) == build(rows)
    short = [e for e in queued if "Template=V9" in e[1]]
    # Every command goes under the device's key with the command time and active_async,
    # but the inline vein record of index 9, which has no command time.
    assert all(e[:1] == (dev.pk,) for e in queued)
    assert all(e[2:] == ((None, False), {"active_async": True}) for e in queued if e not in short)
    assert all(e[2:] == ((False,), {"active_async": True}) for e in short)


@pytest.fixture
def company(db):
    from mysite.cloud.models import Company

    return Company.objects.create(name="Acme Works")


@pytest.mark.django_db
@pytest.mark.parametrize("fp_alg_ver, push_protocol, expected", [
    ("10", "2.2.14", ["DATA UPDATE FINGERTMP PIN=1001\tFID=%d\tSize=nq_bio_size\tValid=1\tTMP=%s"] * 2),
    ("10", "2.2.13", ["DATA FP PIN=1001\tFID=%d\tValid=1\tTMP=%s"] * 2),
    ("12", "2.2.14", ["DATA UPDATE BIODATA Pin=1001\tNo=%d\tIndex=%d\tValid=1\tDuress=0\tType=1"
                      "\tMajorVer=%s\tMinorVer=0\tTmp=%s"] * 2),
    ("9", "2.2.14", []),
    # An empty version reads as 0: only rows of version 0 would go.
    ("", "2.2.14", []),
    ("abc", "2.2.14", []),
])
def test_fingerprint_form_follows_the_algorithm_version(ol, queued, device, person, fp_alg_ver,
                                                        push_protocol, expected):
    dev = device(product_type=1, fp_func_on=1, fp_alg_ver=fp_alg_ver, push_protocol=push_protocol)
    emp, r = person
    ol.nq_set_bio_data(emp, dev, None, is_finger=True, is_face=0, is_pv=0, is_fv=0)
    values = [(0, ph(r["fp0"], 0)), (1, ph(r["fp1"], 1))]
    if expected and "BIODATA" in expected[0]:
        values = [(0, 0, "10", ph(r["fp0"], 0)), (1, 1, "12", ph(r["fp1"], 1))]
    assert texts(queued) == [fmt % v for fmt, v in zip(expected, values)]


@pytest.mark.django_db
def test_fingerprint_row_of_version_zero_goes_to_an_empty_version(ol, queued, device, employee):
    emp = employee("1001")
    row = bio(emp, FINGER, 3, "0", tmp="FP")
    dev = device(product_type=1, fp_func_on=1, fp_alg_ver="")
    ol.nq_set_bio_data(emp, dev, None)
    assert texts(queued) == ["DATA FP PIN=1001\tFID=3\tValid=1\tTMP=" + ph(row, 3)]


@pytest.mark.django_db
@pytest.mark.parametrize("switch", [0, False, "1", None])
def test_switched_off_kinds_send_nothing(ol, queued, device, person, switch):
    dev = device(product_type=1, fp_func_on=1, face_func_on=1, face_alg_ver="7", attrs=CAPS)
    emp, _ = person
    ol.nq_set_bio_data(emp, dev, None, switch, switch, switch, switch)
    assert queued == []


@pytest.mark.django_db
@pytest.mark.parametrize("attrs, fields, sent", [
    ({"VisilightFun": "1"}, {}, False),
    ({"VisilightFun": 1}, {}, False),
    ({"VisilightFun": "0"}, {}, True),
    ({"VisilightFun": "x"}, {}, True),
    ({}, dict(face_alg_ver="9"), "biodata"),
    ({}, dict(face_alg_ver="12", style="101"), "biodata"),
])
def test_face_form(ol, queued, device, employee, attrs, fields, sent):
    emp = employee("1001")
    major = fields.get("face_alg_ver", "7")
    row = bio(emp, FACE, 0, major, tmp={"3": "A", "4": "B", "5": "C"})
    dev = device(attrs=attrs, **dict(dict(product_type=1, face_func_on=1, face_alg_ver="7"), **fields))
    ol.nq_set_bio_data(emp, dev, None, 0, 1, 0, 0)
    if sent is False:
        assert queued == []
    elif sent == "biodata":
        assert texts(queued) == [
            "DATA UPDATE BIODATA Pin=1001\tNo=0\tIndex=%d\tValid=1\tDuress=0\tType=2\tMajorVer=%s"
            "\tMinorVer=0\tTmp=%s" % (i, major, ph(row, i)) for i in (3, 4, 5)]
    else:
        assert texts(queued) == [FACE_CMD.replace("1001", "1001") % (i, ph(row, i)) for i in (3, 4, 5)]


@pytest.mark.django_db
@pytest.mark.parametrize("attrs, fields, palm_sent", [
    ({"PvFunOn": 1}, {}, [5]),
    ({"PvFunOn": 1, "MultiBioVersion": "0:0:0:0:0:0:0:0:5.8"}, dict(palm_alg_ver="6"), [5]),
    ({"PvFunOn": 1, "MultiBioVersion": "0:0:0"}, dict(palm_alg_ver="6"), [6]),
    ({"PvFunOn": 1, "MultiBioVersion": "0:0:0:0:0:0:0:0:abc"}, {}, []),
    ({"PvFunOn": 0}, {}, []),
    ({"MultiBioDataSupport": "0:0:0:0:0:0:0:0:1"}, {}, [5]),
])
def test_palm_version(ol, queued, device, employee, attrs, fields, palm_sent):
    emp = employee("1001")
    rows = {5: bio(emp, PALM, 0, "5", tmp={"0": "P"}), 6: bio(emp, PALM, 1, "6", tmp={"0": "Q"})}
    dev = device(product_type=1, attrs=attrs, **fields)
    ol.nq_set_bio_data(emp, dev, None)
    assert texts(queued) == [
        "DATA UPDATE BIODATA Pin=1001\tNo=%d\tIndex=0\tValid=1\tDuress=0\tType=8\tMajorVer=%d"
        "\tMinorVer=0\tTmp=%s" % (v - 5, v, ph(rows[v], 0)) for v in palm_sent]


@pytest.mark.django_db
def test_vein_template_travels_inline_without_line_ends(ol, queued, device, employee):
    emp = employee("1001")
    template = "A" * 349 + "\r\n" + "B" * 349
    bio(emp, VEIN, 2, "3", tmp={"1": template})
    dev = device(product_type=1, attrs={"FvFunOn": 1})
    ol.nq_set_bio_data(emp, dev, None)
    sent = "A" * 349 + "B" * 349
    assert texts(queued) == ["DATA UPDATE FVEIN Pin=1001\tFID=2\tIndex=1\tSize=698\tValid=1\tTmp=" + sent]
    assert "nq_bio" not in queued[0][1]


@pytest.mark.django_db
@pytest.mark.parametrize("attrs, photo, minor, sent", [
    # the biometric photo on file holds the template back where the device takes photos
    ({"BioPhotoFun": 1, "BioDataFun": 1}, True, "0", False),
    ({"BioPhotoFun": 1, "BioDataFun": 1}, False, "0", False),   # device version 0, row 40
    ({"BioDataFun": 1, "MultiBioVersion": "0:0:0:0:0:0:0:0:0:40.1"}, False, "1", True),
    ({"BioDataFun": 1, "MultiBioVersion": "0:0:0:0:0:0:0:0:0:40.1"}, False, "10", False),
    ({"BioDataFun": 1, "MultiBioVersion": "0:0:0:0:0:0:0:0:0:40.1"}, True, "1", False),
    ({"BioDataFun": 0, "MultiBioVersion": "0:0:0:0:0:0:0:0:0:40.1"}, False, "1", False),
])
def test_visible_light_face(ol, queued, device, employee, company, file_root, attrs, photo, minor, sent):
    emp = employee("1001")
    row = bio(emp, VISIBLE, 0, "40", minor=minor, tmp={"0": "L"})
    if photo:
        (file_root / "biophoto").mkdir(exist_ok=True)
        (file_root / "biophoto" / "1001.jpg").write_bytes(b"jpeg")
    dev = device(product_type=1, company=company, attrs=attrs)
    ol.nq_set_bio_data(emp, dev, None, 0, 1, 0, 0)
    expected = ["DATA UPDATE BIODATA Pin=1001\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=9\tMajorVer=40"
                "\tMinorVer=%s\tTmp=%s" % (minor, ph(row, 0))]
    assert texts(queued) == (expected if sent else [])


@pytest.mark.django_db
def test_visible_light_face_without_version_list_goes_at_the_face_version(ol, queued, device,
                                                                           employee, company):
    emp = employee("1001")
    bio(emp, VISIBLE, 0, "4", tmp={"0": "L"})
    row = bio(emp, VISIBLE, 1, "3", tmp={"0": "L"})
    dev = device(product_type=1, company=company, face_alg_ver="3", attrs={"BioDataFun": 1})
    ol.nq_set_bio_data(emp, dev, None, 0, 1, 0, 0)
    assert texts(queued) == ["DATA UPDATE BIODATA Pin=1001\tNo=1\tIndex=0\tValid=1\tDuress=0\tType=9"
                             "\tMajorVer=3\tMinorVer=0\tTmp=" + ph(row, 0)]


@pytest.mark.django_db
def test_visible_light_face_needs_a_device_company(ol, queued, device, employee):
    emp = employee("1001")
    bio(emp, VISIBLE, 0, "3", tmp={"0": "L"})
    palm = bio(emp, PALM, 0, "5", tmp={"0": "P"})
    dev = device(product_type=1, face_alg_ver="3", attrs={"BioDataFun": 1, "PvFunOn": 1})
    ol.nq_set_bio_data(emp, dev, None)
    assert texts(queued) == ["DATA UPDATE BIODATA Pin=1001\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=8"
                             "\tMajorVer=5\tMinorVer=0\tTmp=" + ph(palm, 0)]


# ------------------------------------------------------------------ the person send

@pytest.mark.django_db
def test_empty_and_deleted_persons(ol, queued, device, employee):
    dev = device(product_type=1)
    assert ol.nq_set_user_data(dev, []) is False
    gone, kept = employee("1", del_tag=1), employee("2")
    assert ol.nq_set_user_data(dev, [gone]) is False
    assert ol.nq_set_user_data(dev, iter([gone, kept]), ignored_keyword=1) is True
    assert texts(queued) == ["DATA USER PIN=2\t\tPri=0\tPasswd=\tCard=\t\tGrp=1"]


@pytest.mark.django_db
def test_every_record_empty_is_false_even_with_companions_queued(ol, queued, device, employee):
    dev = device(product_type=15, style="26", attrs={"MulCardUser": 1})
    assert ol.nq_set_user_data(dev, [employee("1", card_no="16")]) is False
    assert texts(queued) == ["DATA UPDATE mulcarduser CardNo=10\tPin=1", "DATA UPDATE extuser FunSwitch=0\tPin=1"]


@pytest.mark.django_db
def test_switches_must_read_as_integers(ol, queued, device, employee):
    dev = device(product_type=1)
    with pytest.raises(TypeError):
        ol.nq_set_user_data(dev, [employee("1")], is_face=None)
    with pytest.raises(ValueError):
        ol.nq_set_user_data(dev, [employee("2")], is_finger="yes")
    assert queued == []


@pytest.mark.django_db
@pytest.mark.parametrize("kw, called", [
    (dict(), False), (dict(is_pic=1), False), (dict(is_face="1"), True), (dict(is_fv=True), True),
])
def test_template_step_runs_for_template_switches_only(ol, queued, device, employee, monkeypatch,
                                                       kw, called):
    calls = []
    monkeypatch.setattr(ol, "nq_set_bio_data", lambda *a, **k: calls.append((a[2:], k)))
    dev = device(product_type=1)
    ol.nq_set_user_data(dev, [employee("1")], cmdTime="T", active_async=False, **kw)
    if called:
        flags = tuple(int(kw.get(k, 0)) for k in ("is_finger", "is_face", "is_pv", "is_fv"))
        assert calls == [(("T",) + flags, {"active_async": False})]
    else:
        assert calls == []
    assert queued[0][2:] == (("T", False), {"active_async": False})


@pytest.mark.django_db
def test_product_type_8_sends_no_templates(ol, queued, device, person, monkeypatch):
    calls = []
    monkeypatch.setattr(ol, "nq_set_bio_data", lambda *a, **k: calls.append(a))
    dev = device(product_type=8, fp_func_on=1, face_func_on=1, attrs=CAPS)
    emp, _ = person
    assert ol.nq_set_user_data(dev, [emp], is_face=1, is_pv=1, is_fv=1) is True
    assert calls == [] and len(queued) == 1


@pytest.mark.django_db
def test_failing_template_step_is_printed_and_the_send_goes_on(ol, queued, device, employee,
                                                               monkeypatch, capsys):
    def broken(*a, **k):
        raise RuntimeError("templates down")

    monkeypatch.setattr(ol, "nq_set_bio_data", broken)
    dev = device(product_type=1)
    assert ol.nq_set_user_data(dev, [employee("1"), employee("2")], is_finger=1) is True
    assert len(queued) == 2
    assert capsys.readouterr().err.count("RuntimeError: templates down") == 2


@pytest.mark.django_db
@pytest.mark.parametrize("debug, printed", [(0, False), (1, True)])
def test_failing_template_row_is_printed_with_its_id_under_debug(ol, queued, device, employee,
                                                                 settings, capsys, debug, printed):
    settings.DEBUG = debug
    emp = employee("1")
    bad = bio(emp, FINGER, 0, "abc", tmp="X")
    good = bio(emp, FINGER, 1, "10", tmp="Y")
    dev = device(product_type=1, fp_func_on=1)
    assert ol.nq_set_user_data(dev, [emp], is_finger=1) is True
    assert texts(queued)[1:] == ["DATA FP PIN=1\tFID=1\tValid=1\tTMP=" + ph(good, 1)]
    out = capsys.readouterr().out
    assert ("('nq_set_bio_data==', %d, ValueError(" % bad.id in out) is printed


@pytest.mark.django_db
@pytest.mark.parametrize("reserved, multi, dropped", [
    (1, False, ["PIN", "ID"]), ("1", False, []), (0, False, []),
    (1, True, ["PIN", "COMPANY", "ID"]),
])
def test_reserved_person_caches_are_dropped(ol, queued, device, employee, company, settings,
                                            reserved, multi, dropped):
    from django.core.cache import cache

    if multi:
        settings.CLOUD_VERSION = 2
    dev = device(product_type=1, company=company)
    emp = employee("1001")
    emp.reserved = reserved
    keys = {"PIN": "%s_quillo_emp_PIN_1001" % settings.UNIT,
            "COMPANY": "%s_quillo_emp_PIN_1001_company_%s" % (settings.UNIT, company.pk),
            "ID": "%s_quillo_emp_%s" % (settings.UNIT, emp.id)}
    for key in keys.values():
        cache.set(key, "cached")
    ol.nq_set_user_data(dev, [emp])
    assert sorted(k for k, key in keys.items() if cache.get(key) is None) == sorted(dropped)


# ------------------------------------------------------------------ photos

def _jpeg(path, size, mode="RGB"):
    from PIL import Image

    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new(mode, size, "red" if mode == "RGB" else 1).save(str(path), "JPEG" if mode == "RGB" else "PNG")
    return path


def _size(path):
    from PIL import Image

    with Image.open(str(path)) as im:
        return im.size


@pytest.mark.django_db
@pytest.mark.parametrize("size, after", [
    ((320, 240), (320, 240)), ((1000, 200), (1000, 200)), ((200, 1000), (200, 1000)),
    ((321, 241), (320, 240)), ((1280, 400), (320, 240)),
])
def test_user_photo_is_shrunk_and_announced(ol, queued, device, employee, file_root, size, after):
    photo = _jpeg(file_root / "photo" / "1001.jpg", size)
    dev = device(product_type=1, photo_func_on=1)
    ol.nq_set_user_data(dev, [employee("1001")], is_pic=1)
    assert _size(photo) == after
    assert queued[1:] == [(dev.pk, "DATA UPDATE USERPIC NQ_PERSONNEL_PHOTO_PIN=1001", (False,),
                           {"notify": False})]
    assert sorted(os.listdir(photo.parent)) == ["1001.jpg"]


@pytest.mark.django_db
@pytest.mark.parametrize("value, url", [("1", True), (1, False), ("0", False)])
def test_user_photo_url_form(ol, queued, device, employee, file_root, value, url):
    _jpeg(file_root / "photo" / "1001.jpg", (100, 100))
    dev = device(product_type=1, attrs={"PhotoFunOn": 1, "UserPicURLFunOn": value})
    ol.nq_set_user_data(dev, [employee("1001")], is_pic=1)
    expected = ("DATA UPDATE USERPIC PIN=1001\tFormat=1\tUrl=quillo/file/photo/1001.jpg\t" if url
                else "DATA UPDATE USERPIC NQ_PERSONNEL_PHOTO_PIN=1001")
    assert texts(queued)[1:] == [expected]


@pytest.mark.django_db
@pytest.mark.parametrize("product_type, kw, attrs, sent", [
    (5, dict(is_pic=1), {"PhotoFunOn": 1}, False),
    (1, dict(is_pic=0), {"PhotoFunOn": 1}, False),
    (1, dict(is_pic=1), {}, False),
    (8, dict(), {"PhotoFunOn": 1}, True),
])
def test_user_photo_switches(ol, queued, device, employee, file_root, product_type, kw, attrs, sent):
    _jpeg(file_root / "photo" / "1001.jpg", (100, 100))
    dev = device(product_type=product_type, style="26", attrs=attrs)
    ol.nq_set_user_data(dev, [employee("1001")], **kw)
    assert ("DATA UPDATE USERPIC NQ_PERSONNEL_PHOTO_PIN=1001" in texts(queued)) is sent


@pytest.mark.django_db
@pytest.mark.parametrize("cached", [True, False])
def test_user_photo_cache_limit(ol, queued, device, employee, file_root, settings, cached):
    from django.core.cache import cache

    photo = _jpeg(file_root / "photo" / "1001.jpg", (100, 100))
    settings.CACHE_PHOTO = True
    settings.MAX_CACHE_VALUE = photo.stat().st_size + (1 if cached else 0)
    dev = device(product_type=1, photo_func_on=1, heartbeat=20)
    ol.nq_set_user_data(dev, [employee("1001")], is_pic=1)
    assert (cache.get("user_photo_1001") == photo.read_bytes()) is cached
    assert len(queued) == 2


@pytest.mark.django_db
def test_unwritable_resize_leaves_the_photo_whole(ol, queued, device, employee, file_root):
    # An RGBA image cannot be written as JPEG: the resize fails after the image was read.
    photo = _jpeg(file_root / "photo" / "1001.jpg", (640, 480), mode="RGBA")
    before = photo.read_bytes()
    dev = device(product_type=1, photo_func_on=1)
    ol.nq_set_user_data(dev, [employee("1001")], is_pic=1)
    assert photo.read_bytes() == before
    assert sorted(os.listdir(photo.parent)) == ["1001.jpg"]
    assert len(queued) == 1


@pytest.mark.django_db
@pytest.mark.parametrize("content", [b"", b"not an image"])
def test_unreadable_user_photo_gives_no_command(ol, queued, device, employee, file_root, content):
    (file_root / "photo").mkdir()
    (file_root / "photo" / "1001.jpg").write_bytes(content)
    dev = device(product_type=1, photo_func_on=1)
    ol.nq_set_user_data(dev, [employee("1001")], is_pic=1)
    assert len(queued) == 1


@pytest.mark.django_db
@pytest.mark.parametrize("pin", ["../outside", "a/b", "x y"])
def test_photo_paths_stay_in_their_folders(ol, queued, device, employee, file_root, pin):
    # Files that a PIN outside the name rule would reach.
    _jpeg(file_root / "outside.jpg", (640, 480))
    _jpeg(file_root / "photo" / "a" / "b.jpg", (640, 480))
    _jpeg(file_root / "photo" / "x y.jpg", (640, 480))
    _jpeg(file_root / "biophoto" / "a" / "b.jpg", (640, 480))
    dev = device(product_type=8, photo_func_on=1, attrs={"BioPhotoFun": 1})
    ol.nq_set_user_data(dev, [employee(pin)], is_pic=1, is_face=1)
    assert len(queued) == 1
    assert _size(file_root / "outside.jpg") == (640, 480)
    assert _size(file_root / "photo" / "a" / "b.jpg") == (640, 480)


@pytest.mark.django_db
@pytest.mark.parametrize("product_type, attrs, kw, expected", [
    (1, {"BioPhotoFun": 1}, dict(is_face=1),
     ("DATA UPDATE BIOPHOTO PIN=1001\tType=9\tFormat=1\tUrl=quillo/file/biophoto/1001.jpg", ("T", False))),
    (1, {"BioPhotoFun": 1}, dict(is_face=0), None),
    (1, {}, dict(is_face=1), None),
    (8, {}, dict(), ("DATA UPDATE BIOPHOTO NQ_BIO_PHOTO_PIN=1001", ())),
])
def test_bio_photo_single_company(ol, queued, device, employee, file_root, product_type, attrs, kw,
                                  expected, monkeypatch):
    monkeypatch.setattr(ol, "nq_set_bio_data", lambda *a, **k: None)
    _jpeg(file_root / "biophoto" / "1001.jpg", (100, 100))
    dev = device(product_type=product_type, attrs=attrs)
    ol.nq_set_user_data(dev, [employee("1001")], cmdTime="T", **kw)
    photos = [(e[1], e[2]) for e in queued if "BIOPHOTO" in e[1]]
    assert photos == ([expected] if expected else [])
    assert all(e[3] == {"active_async": True} for e in queued if "BIOPHOTO" in e[1])


@pytest.mark.django_db
@pytest.mark.parametrize("files, product_type, expected", [
    (["{hex}/1001.jpg", "acme works_1001.jpg"], 1,
     "DATA UPDATE BIOPHOTO PIN=1001\tType=9\tFormat=1\tUrl=quillo/file/biophoto/{hex}/1001.jpg"),
    (["acme-works_1001.jpg"], 1,
     "DATA UPDATE BIOPHOTO PIN=1001\tType=9\tFormat=1\tUrl=quillo/file/biophoto/acme-works_1001.jpg"),
    # a company name outside the file-name rule has no prefixed photo
    (["acme works_1001.jpg"], 1, None),
    (["1001.jpg"], 1, None),
    (["{hex}/1001.jpg", "1001.jpg"], 8, "DATA UPDATE BIOPHOTO NQ_BIO_PHOTO_PIN={hex}/1001"),
    (["1001.jpg"], 8, "DATA UPDATE BIOPHOTO NQ_BIO_PHOTO_PIN=1001"),
])
def test_bio_photo_multi_company(ol, queued, device, employee, file_root, multi_company,
                                 files, product_type, expected):
    from mysite.cloud.models import Company

    company = Company.objects.create(name="ACME Works" if any(" " in f for f in files) else "Acme-Works")
    hex_id = company.hex_id
    for f in files:
        path = file_root / "biophoto" / f.format(hex=hex_id)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"jpeg")
    dev = device(product_type=product_type, company=company, attrs={"BioPhotoFun": 1})
    ol.nq_set_user_data(dev, [employee("1001")], is_face=1)
    photos = [e[1] for e in queued if "BIOPHOTO" in e[1]]
    assert photos == ([expected.format(hex=hex_id)] if expected else [])


@pytest.mark.django_db
def test_user_photo_multi_company(ol, queued, device, employee, file_root, multi_company, company):
    photo = _jpeg(file_root / "photo" / company.hex_id / "1001.jpg", (640, 480))
    dev = device(product_type=1, company=company, photo_func_on=1)
    ol.nq_set_user_data(dev, [employee("1001")], is_pic=1)
    assert _size(photo) == (320, 240)
    assert texts(queued)[1:] == ["DATA UPDATE USERPIC NQ_PERSONNEL_PHOTO_PIN=%s/1001" % company.hex_id]


# ------------------------------------------------------------------ through the poll view

@pytest.mark.django_db
def test_sent_person_reaches_the_terminal_with_templates_filled(ol, client, device, employee):
    """A person sent by the host is handed out at the terminal's next poll, each template
    placeholder replaced by the stored template and its size."""
    dev = device(product_type=1, fp_func_on=1, face_func_on=1, face_alg_ver="7",
                   push_protocol="2.2.14")
    emp = employee("1001", first_name="Ann")
    bio(emp, FINGER, 6, "10", tmp="FINGER")
    bio(emp, FACE, 0, "7", tmp={"2": "FACE2"})
    assert ol.nq_set_user_data(dev, [emp], is_finger=1, is_face=1) is True
    reply = client.get("/quillo/getrequest", {"SN": dev.sn}).content.decode("gb18030")
    lines = [line.split(":", 2)[2] for line in reply.splitlines()]
    assert lines == [
        "DATA USER PIN=1001\tName=Ann\tPri=0\tPasswd=\tCard=\t\tGrp=1",
        "DATA UPDATE FINGERTMP PIN=1001\tFID=6\tSize=6\tValid=1\tTMP=FINGER",
        "DATA UPDATE FACE PIN=1001\tFID=2\tSIZE=5\tValid=1\tTMP=FACE2",
    ]
