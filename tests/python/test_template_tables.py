"""Template tables of the table-data upload: fingerprints ("templatev10"), finger veins
("fvtemplate"), faces ("facev7") and biodata, with the rows, template maps, cache entries
and device fields they leave."""
import json
from urllib.parse import urlencode

import pytest
from django.core.cache import cache
from django.test import RequestFactory

from mysite.quillo import tallydesk
from mysite.quillo.const import bioFace, bioFinger, bioHand, bioVein
from mysite.quillo.models import BioData

pytestmark = pytest.mark.django_db


@pytest.fixture
def panel(panel):
    """Panels of product type 25 unless given."""
    return lambda **fields: panel(**{"product_type": 25, **fields})


def call(device, body, table, count="1"):
    request = RequestFactory().post("/quillo/cdata?" + urlencode({"tablename": table, "count": count}),
                                    data=body.encode("utf-8"), content_type="text/plain")
    return tallydesk.saveAccTableData(request, device)


def rows():
    return list(BioData.objects.order_by("id").values_list(
        "employee__emp_code", "bio_type", "bio_no", "bio_index", "major_ver", "minor_ver", "bio_format",
        "duress", "valid", "status", "bio_tmp", "sn"))


def tmp_key(settings, row_id, index):
    return "%s_TMP_%s_%s" % (settings.UNIT, row_id, index)


def fp(pin, finger, template):
    return "templatev10 pin=%s\tfingerid=%s\tsize=%d\tvalid=1\ttemplate=%s" % (pin, finger, len(template), template)


# ---------------------------------------------------------------------------------------
# fingerprints


def test_fingerprint_table(panel, employee, settings):
    d = panel()
    employee("0999")  # the person's id differs from the row's
    emp = employee("1001")
    assert call(d, fp("1001", 6, "TMPL-A") + "\n" + fp("1001", 7, "TMPL-B") + "\n", "templatev10", "2") == \
        "templatev10=2"
    assert rows() == [("1001", bioFinger, 6, 0, "10", "0", 0, 0, 1, 0, "TMPL-A", d.sn),
                      ("1001", bioFinger, 7, 0, "10", "0", 0, 0, 1, 0, "TMPL-B", d.sn)]
    assert d.fp_alg_ver == 10 and d.upload_time is not None
    assert cache.get(tmp_key(settings, BioData.objects.first().id, 6)) is None  # not on insert

    other = panel()
    BioData.objects.filter(bio_no=6).update(status=3)
    call(other, fp("1001", "06", "NEW\rA") + "\n" + fp("1001", 7, "TMPL-B"), "templatev10")
    row6, row7 = BioData.objects.order_by("bio_no")
    assert (row6.bio_tmp, row6.status, row6.sn) == ("NEW\rA", 0, other.sn)
    assert row7.sn == d.sn  # unchanged template: no statement
    assert cache.get(tmp_key(settings, row6.id, 6)) == "NEWA"
    assert row6.id != emp.id and cache.get(tmp_key(settings, emp.id, 6)) is None


def test_fingerprint_lines_without_a_write(panel, employee):
    d = panel(fp_alg_ver="12")
    employee("1001")
    call(d, fp("9999", 1, "X"), "templatev10")
    assert (d.fp_alg_ver, d.upload_time, rows()) == (10, None, [])
    call(d, fp("1001", 1, ""), "templatev10")
    assert d.upload_time is not None and rows() == []


def test_fingerprint_line_without_fingerid_ends_the_table(panel, employee):
    employee("1001")
    body = "\n".join([fp("1001", 1, "A"), "templatev10 pin=1001\ttemplate=B", fp("1001", 3, "C")])
    assert call(panel(), body, "templatev10", "3") == "templatev10=3"
    assert [r[2] for r in rows()] == [1]


def test_fingerprint_row_that_cannot_be_updated_gets_no_second_row(panel, employee, monkeypatch, capsys):
    """Only a missing row leads to an insert: a stored row whose update cannot be built
    leaves the line as stored, and the next lines still run."""
    d = panel()
    employee("1001")
    call(d, fp("1001", 1, "OLD"), "templatev10")

    def broken(table, data):
        raise ValueError("builder down")

    monkeypatch.setattr(tallydesk, "getSQL_update_new", broken)
    call(d, fp("1001", 1, "NEW") + "\n" + fp("1001", 2, "SECOND"), "templatev10")
    assert [(r[2], r[10]) for r in rows()] == [(1, "OLD"), (2, "SECOND")]
    assert "[*]Fingerprint template not stored:" in capsys.readouterr().out


@pytest.mark.parametrize("new_record, with_device", [("1", True), ("on", True), (0, False), (1, True), ("0", True)])
def test_fingerprint_lookup_form(panel, monkeypatch, new_record, with_device):
    seen = []
    monkeypatch.setattr(tallydesk, "get_comm_setting", lambda key, default=None, **kw:
                        new_record if key == "enable_employee_upload" else default)
    monkeypatch.setattr(tallydesk, "getEmployee", lambda pin, **kw: seen.append(set(kw)))
    call(panel(), fp("1001", 1, "A"), "templatev10")
    assert seen == [{"Device"} if with_device else set()]


# ---------------------------------------------------------------------------------------
# finger veins


def fv(pin, finger, index, template):
    return "fvtemplate pin=%s\tfingerid=%s\tindex=%s\tsize=%d\tvalid=1\ttemplate=%s" % (
        pin, finger, index, len(template), template)


def test_vein_table(panel, employee):
    d = panel()
    employee("1001")
    body = "\n".join([fv("1001", 2, 0, "V0"), fv("1001", 2, 1, "V1"), fv("1001", 2, 1, "V1"), ""])
    assert call(d, body, "fvtemplate", "3") == "fvtemplate=3"
    (row,) = BioData.objects.all()
    assert (row.bio_type, row.bio_no, row.major_ver, row.minor_ver, row.sn) == (bioVein, 2, "3", "", d.sn)
    assert json.loads(row.bio_tmp) == {"0": "V0", "1": "V1"}
    call(d, fv("1001", 2, 0, "V0-new"), "fvtemplate")
    assert json.loads(BioData.objects.get().bio_tmp) == {"0": "V0-new", "1": "V1"}


def test_vein_table_skipped_for_product_type_5(panel, employee):
    employee("1001")
    assert call(panel(product_type=5), fv("1001", 2, 0, "V0"), "fvtemplate") == "fvtemplate=1"
    assert rows() == []


def test_vein_version_from_the_device(panel, employee):
    d = panel()
    d.FvVersion = "5"
    employee("1001")
    call(d, fv("1001", 1, 0, "V"), "fvtemplate")
    assert BioData.objects.get().major_ver == "5"


def test_vein_person_lookup_failure_skips_the_line(panel, employee, monkeypatch):
    employee("1002")
    real = tallydesk.getEmployee
    monkeypatch.setattr(tallydesk, "getEmployee",
                        lambda pin, *a, **kw: 1 / 0 if pin == "1001" else real(pin, *a, **kw))
    call(panel(), fv("1001", 1, 0, "A") + "\n" + fv("1002", 1, 0, "B"), "fvtemplate")
    assert [r[0] for r in rows()] == ["1002"]


# ---------------------------------------------------------------------------------------
# faces


def face(pin, faceid, template, valid="1"):
    return "facev7 pin=%s\tfid=%s\tsize=%d\tvalid=%s\tfaceid=%s\tface=%s" % (
        pin, faceid, len(template), valid, faceid, template)


def test_face_table(client, panel, employee, settings):
    d = panel()
    employee("1001")
    assert call(d, face("1001", 0, "F0", valid="1") + "\n", "facev7", "1") == "OK"
    assert rows() == [("1001", bioFace, 0, 0, "7", "0", 0, 0, 1, 0, '{"0":"F0"}', d.sn)]
    row_id = BioData.objects.get().id
    assert cache.get(tmp_key(settings, row_id, 0)) is None

    call(d, face("1001", 3, "F3\r") + "\n" + face("1001", 0, "F0"), "facev7")
    assert json.loads(BioData.objects.get().bio_tmp) == {"0": "F0", "3": "F3"}
    assert cache.get(tmp_key(settings, row_id, 3)) == "F3"
    assert (d.face_func_on, d.face_alg_ver) == (True, "7")


def test_face_line_for_nobody_still_marks_the_device(panel):
    d = panel(face_alg_ver="")
    assert call(d, face("9999", 0, "F"), "facev7") == "OK"
    assert (d.face_func_on, d.face_alg_ver, d.upload_time, rows()) == (True, "7", None, [])


def test_face_upload_answers_ok_whatever_happens(panel, employee):
    employee("1001")
    body = face("1001", 0, "A") + "\nfacev7 pin=1001\tface=B\tvalid=1\n" + face("1001", 1, "C")
    assert call(panel(), body, "facev7", "3") == "OK"
    assert json.loads(BioData.objects.get().bio_tmp) == {"0": "A"}


def test_face_update_rewrites_every_face_row_of_the_person(panel, employee):
    """The face update selects by person, version and type only (not by number)."""
    emp = employee("1001")
    BioData.objects.create(employee=emp, bio_type=bioFace, bio_no=0, major_ver="7", bio_tmp='{"0":"A"}')
    BioData.objects.create(employee=emp, bio_type=bioFace, bio_no=1, major_ver="7", bio_tmp='{"5":"Z"}')
    call(panel(), face("1001", 1, "B"), "facev7")
    assert [json.loads(r[10]) for r in rows()] == [{"0": "A", "1": "B"}] * 2


# ---------------------------------------------------------------------------------------
# biodata


def bio(pin, type_, no, index, tmp, major="12", minor="0", **extra):
    fields = dict(pin=pin, no=no, index=index, valid="1", duress="1", type=type_, majorver=major,
                  minorver=minor, tmp=tmp, **extra)
    return "biodata " + "\t".join("%s=%s" % kv for kv in fields.items())


def test_biodata_table(panel, employee, settings):
    d = panel()
    employee("1001")
    body = "\n".join([
        bio("1001", bioFinger, "3", "0", "FP", major="10", minor="5", format="1", Duress="1"),
        bio("1001", bioFace, "0", "2", "FACE2", major="40", minor="1"),
        bio("1001", 99, "0", "0", "WHAT"),        # unknown type: nothing
        bio("1002", bioFinger, "1", "0", "X"),    # nobody
    ]) + "\n"
    assert call(d, body, "biodata", "4") == "biodata=4"
    assert rows() == [("1001", bioFinger, 3, 0, "10", "0", 1, 1, 1, 0, "FP", d.sn),
                      ("1001", bioFace, 0, 0, "40", "1", 0, 0, 1, 0, '{"2":"FACE2"}', d.sn)]
    assert d.face_alg_ver is None  # inserts leave the face fields alone

    fp_id, face_id = BioData.objects.order_by("id").values_list("id", flat=True)
    call(d, bio("1001", bioFinger, "03", "0", "FP\r2", major="10") + "\n" +
         bio("1001", bioFace, "0", "4", "FACE4", major="40"), "biodata")
    assert [r[10] for r in rows()] == ["FP\r2", '{"2":"FACE2","4":"FACE4"}']
    assert cache.get(tmp_key(settings, fp_id, 3)) == "FP2"
    assert cache.get(tmp_key(settings, face_id, "4")) == "FACE4"
    assert (d.face_alg_ver, d.face_func_on) == ("9", 1)


def test_biodata_map_that_does_not_load_is_replaced(panel, employee):
    emp = employee("1001")
    BioData.objects.create(employee=emp, bio_type=bioHand, bio_no=0, major_ver="12", bio_tmp="not json")
    call(panel(), bio("1001", bioHand, "0", "1", "PALM"), "biodata")
    assert BioData.objects.get().bio_tmp == '{"1":"PALM"}'


@pytest.mark.parametrize("bad", [
    "biodata pin=1001\tno=1\tvalid=1\ttype=1\tmajorver=10\tminorver=0\ttmp=X",   # no index
    "biodata pin=9999\tno=1\tvalid=1\ttype=1\tmajorver=10\tminorver=0\ttmp=X",   # no index, nobody
    bio("1001", "one", "1", "0", "X"),                                           # type not a number
])
def test_biodata_bad_line_ends_the_table(panel, employee, bad):
    employee("1001")
    body = "\n".join([bio("1001", bioFinger, "1", "0", "A", major="10"), bad,
                      bio("1001", bioFinger, "2", "0", "B", major="10")])
    assert call(panel(), body, "biodata", "3") == "biodata=3"
    assert [r[2] for r in rows()] == [1]
