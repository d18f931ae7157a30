"""Uploaded templates: FP, FACE, FVEIN and BIODATA lines into BioData rows and the template
cache. Runs on SQLite and on PostgreSQL (DB_ENGINE=postgres)."""
import json

import pytest

from terminal_io import post

pytestmark = pytest.mark.django_db

FINGER, FACE, VEIN, PALM, VISIBLE = 1, 2, 7, 8, 9


@pytest.fixture
def person(employee):
    return employee("1001", first_name="Ann")


def rows():
    from mysite.quillo.models import BioData

    return [(r.bio_type, r.bio_no, r.major_ver, r.bio_tmp, r.bio_index, r.minor_ver, r.valid, r.duress,
             r.bio_format) for r in BioData.objects.order_by("id")]


def row_id(bio_type, bio_no=None):
    from mysite.quillo.models import BioData

    qs = BioData.objects.filter(bio_type=bio_type)
    if bio_no is not None:
        qs = qs.filter(bio_no=bio_no)
    return qs.get().id


def cached(rid, key):
    from django.conf import settings
    from django.core.cache import cache

    return cache.get("%s_TMP_%s_%s" % (settings.UNIT, rid, key))


@pytest.fixture
def statements(td, monkeypatch):
    """Every template statement run, counted; the real one runs."""
    seen = []
    real = td.customSql

    def record(sql, params=None):
        seen.append(sql.split()[0])
        return real(sql, params)

    monkeypatch.setattr(td, "customSql", record)
    return seen


def test_fingerprint_upload_through_the_view(client, td, device, person, statements):
    d = device(fp_alg_ver="12")
    body = "FP PIN=1001\tFID=6\tSize=8\tValid=1\tTMP=AbC d\r\n\nFP PIN=1001\tFID=7\tTMP=XYZ\n"
    assert post(client, body, SN=d.sn, table="OPERLOG").content == b"OK:2\n"
    assert rows() == [(FINGER, 6, "12", "AbC d", 0, "0", 1, 0, 0), (FINGER, 7, "12", "XYZ", 0, "0", 1, 0, 0)]
    assert statements == ["INSERT", "INSERT"]
    # The same template again writes nothing; a changed one updates its row and the cache.
    assert td.lineToUser(d, "FP PIN=1001\tFID=6\tTMP= AbC d", 0) == "Fingerprint_1001"
    assert statements == ["INSERT", "INSERT"] and cached(row_id(FINGER, 6), 6) is None
    assert td.lineToUser(d, "FP PIN=1001\tFID=06\tTMP=NEW\rONE", 0) == "Fingerprint_1001"
    assert rows()[0][3] == "NEWONE" and rows()[1][3] == "XYZ"
    assert cached(row_id(FINGER, 6), 6) == "NEWONE"
    assert d.fp_func_on == 1 and d.upload_time is not None


@pytest.mark.parametrize("alg, major", [("12", "12"), ("", "10"), ("12345", "10"), ("9", "9")])
def test_fingerprint_version(td, device, person, alg, major):
    td.lineToUser(device(fp_alg_ver=alg), "FP PIN=1001\tFID=1\tTMP=T", 0)
    assert rows()[0][2] == major


def test_fingerprint_empty_template_and_long_person_text(td, device, employee, statements):
    d = device()
    employee("A" * 24)
    assert td.lineToUser(d, "FP PIN=%s\tFID=1\tTMP= \r\n" % ("A" * 24), 0) == "Fingerprint_" + "A" * 18
    assert statements == [] and d.fp_func_on == 1


def test_face_and_vein_maps(td, device, person, statements):
    d = device(face_alg_ver="7", fv_alg_ver="3")
    face = lambda fid, tmp: td.lineToUser(d, "FACE PIN=1001\tFID=%s\tVALID=1\tTMP=%s" % (fid, tmp), 0)
    assert face("0", "F0") == "Face_1001"
    assert face("1", "F1\r\n") == "Face_1001"
    assert face("01", "F01") == "Face_1001"
    assert face("1", "F1\r\n") == "Face_1001"          # already stored: no statement
    assert statements == ["INSERT", "UPDATE", "UPDATE"]
    rid = row_id(FACE)
    assert json.loads(rows()[0][3]) == {"0": "F0", "1": "F1\r\n", "01": "F01"}
    assert rows()[0][:3] == (FACE, 0, "7") and rows()[0][4] == 0
    assert cached(rid, "1") == "F1" and cached(rid, "0") is None
    vein = "FVEIN PIN=1001\tFID=%s\tIndex=%s\tValid=1\tTmp=%s"
    assert td.lineToUser(d, vein % ("3", "0", "V0"), 0) == "Face_1001"
    assert td.lineToUser(d, vein % ("3", "1", "V1"), 0) == "Face_1001"
    assert td.lineToUser(d, vein % ("4", "0", "W0"), 0) == "Face_1001"
    assert [json.loads(r[3]) for r in rows()[1:]] == [{"0": "V0", "1": "V1"}, {"0": "W0"}]
    assert [r[:3] for r in rows()[1:]] == [(VEIN, 3, "3"), (VEIN, 4, "3")]
    assert d.face_func_on == 1 and d.fv_func_on == 1
    # A new face algorithm version starts a row of its own.
    d.face_alg_ver = "8"
    face("0", "G0")
    assert rows()[-1][:4] == (FACE, 0, "8", '{"0":"G0"}')


def test_blank_vein_template(td, device, person, statements):
    d = device()
    vein = "FVEIN PIN=1001\tFID=1\tIndex=%s\tValid=1\tTmp=%s"
    assert td.lineToUser(d, vein % ("0", "x" + "A" * 1102), 0) == "Face_1001"    # first upload stored
    td.lineToUser(d, vein % ("1", "A" * 1102), 0)                                  # skipped
    td.lineToUser(d, vein % ("2", "A" * 1101), 0)                                  # stored
    assert statements == ["INSERT", "UPDATE"]
    assert sorted(json.loads(rows()[0][3])) == ["0", "2"]


@pytest.mark.parametrize("line", [
    "FP PIN=1001\tFID=x\tTMP=T",
    "FP PIN=1001\tFID=100\tTMP=T",
    "FP PIN=1001\tFID=-1\tTMP=T",
    "FACE PIN=1001\tFID=1 \tVALID=1\tTMP=T",
    "FVEIN PIN=1001\tFID=1\tIndex=a\tValid=1\tTmp=T",
    "FVEIN PIN=1001\tFID=\tIndex=0\tValid=1\tTmp=T",
    "BIODATA PIN=1001\tNo=1\tIndex=1.5\tValid=1\tMajorVer=1\tMinorVer=0\tType=2\tTmp=T",
    "BIODATA PIN=1001\tNo=١\tValid=1\tMajorVer=1\tMinorVer=0\tType=1\tTmp=T",
    "FP PIN=1001\tFID=1",
    "BIODATA PIN=1001\tNo=1\tValid=1\tMajorVer=1\tMinorVer=0\tType=x\tTmp=T",
])
def test_malformed_template_lines_fail(client, td, device, person, line):
    d = device()
    with pytest.raises(Exception):
        td.lineToUser(d, line, 0)
    assert rows() == []
    # Through the view the line counts as failed and the rest of the upload is stored.
    body = line + "\nFP PIN=1001\tFID=2\tTMP=OK\n"
    assert post(client, body.encode("utf-8"), SN=d.sn, table="OPERLOG").content == b"OK:1\n"
    assert [r[1] for r in rows()] == [2]


def test_biodata(td, device, person, statements):
    d = device(face_alg_ver="7")
    bio = ("BIODATA PIN=1001\tNo={no}\tIndex={index}\tValid=1\tDuress=1\tType={type}\tMajorVer=5\tMinorVer=2\t"
           "format=3\tTmp={tmp}")
    line = lambda **kw: td.lineToUser(d, bio.format(**{"no": "0", "index": "0", **kw}), 0)
    assert line(type=FACE, tmp="F0") == "[BioData]Face_1001"
    assert d.face_alg_ver == "7"                        # a created row leaves the device alone
    assert line(type=FACE, tmp="F0") == "[BioData]Face_1001"
    assert d.face_alg_ver == "9" and statements == ["INSERT"]
    line(type=FACE, index="1", tmp="F1\n")
    assert cached(row_id(FACE), "1") == "F1"
    line(type=FINGER, no="3", tmp="P")
    line(type=FINGER, no="3", tmp="P")
    line(type=FINGER, no="3", tmp="Q\r")
    assert cached(row_id(FINGER), "3") == "Q"
    assert line(type=PALM, tmp="A" * 1102) == "[BioData]Palm_1001"
    assert line(type=4, tmp="I") == "[BioData]Iris_1001"
    assert line(type=99, tmp="I") == "[BioData]UNKNOWN_1001"
    assert line(type=VISIBLE, tmp="") == "[BioData]VisibleFace_1001"
    assert statements == ["INSERT", "UPDATE", "INSERT", "UPDATE", "INSERT"]
    assert rows() == [
        (FACE, 0, "5", '{"0":"F0","1":"F1\\n"}', 0, "2", 1, 1, 3),
        (FINGER, 3, "5", "Q\r", 0, "0", 1, 1, 3),
        (PALM, 0, "5", json.dumps({"0": "A" * 1102}, separators=(",", ":")), 0, "2", 1, 1, 3),
    ]


def test_biodata_unreadable_map_and_missing_index(td, device, person):
    from mysite.quillo.models import BioData

    d = device()
    td.lineToUser(d, "BIODATA PIN=1001\tNo=0\tValid=1\tType=7\tMajorVer=1\tMinorVer=0\tTmp=A", 0)
    BioData.objects.update(bio_tmp="not json")
    td.lineToUser(d, "BIODATA PIN=1001\tNo=0\tValid=1\tType=7\tMajorVer=1\tMinorVer=0\tIndex=2\tTmp=B", 0)
    assert json.loads(rows()[0][3]) == {"2": "B"}
    # Without an index the template is the map's "0" entry.
    td.lineToUser(d, "BIODATA PIN=1001\tNo=0\tValid=1\tType=7\tMajorVer=1\tMinorVer=0\tTmp=C", 0)
    assert json.loads(rows()[0][3]) == {"2": "B", "0": "C"}


@pytest.mark.parametrize("first, second, kind", [
    ("FP PIN=1001\tFID=1\tTMP=OLD", "FP PIN=1001\tFID=1\tTMP=NEW", FINGER),
    ("FACE PIN=1001\tFID=0\tVALID=1\tTMP=OLD", "FACE PIN=1001\tFID=1\tVALID=1\tTMP=NEW", FACE),
    ("BIODATA PIN=1001\tNo=0\tValid=1\tType=1\tMajorVer=10\tMinorVer=0\tTmp=OLD",
     "BIODATA PIN=1001\tNo=0\tValid=1\tType=1\tMajorVer=10\tMinorVer=0\tTmp=NEW", FINGER),
])
def test_concurrent_first_uploads_update_the_row(td, device, person, monkeypatch, first, second, kind):
    """Another worker inserts the row between the look-up and the insert: the insert is
    refused by the unique key and the upload updates the row instead."""
    d = device(fp_alg_ver="10", face_alg_ver="7")
    # The first line creates the row; the second line's look-up misses it once.
    td.lineToUser(d, first, 0)
    from mysite.quillo.models import BioData

    monkeypatch.setattr(td, "BioData", _Missing(BioData))
    assert td.lineToUser(d, second, 0)
    monkeypatch.setattr(td, "BioData", BioData)
    [row] = BioData.objects.all()
    assert "NEW" in row.bio_tmp and (kind == FINGER or "OLD" in row.bio_tmp)
    key = "1" if kind == FACE else 0 if first.startswith("BIODATA") else 1
    assert cached(row.id, key) == "NEW"


class _Missing:
    """The BioData model whose first look-up finds nothing, as for a worker that looked
    before another worker's insert."""

    def __init__(self, model):
        self._model = model
        self._missed = False
        self.objects = self
        self._meta = model._meta

    def select_for_update(self):
        return self

    def get(self, **filters):
        if not self._missed:
            self._missed = True
            raise self._model.DoesNotExist()
        return self._model.objects.get(**filters)


def test_cache_written_only_after_the_statement(td, device, person, monkeypatch):
    d = device()
    td.lineToUser(d, "FP PIN=1001\tFID=1\tTMP=OLD", 0)

    def failing(sql, params=None):
        raise RuntimeError("database gone")

    monkeypatch.setattr(td, "customSql", failing)
    with pytest.raises(RuntimeError):
        td.lineToUser(d, "FP PIN=1001\tFID=1\tTMP=NEW", 0)
    assert cached(row_id(FINGER), 1) is None and rows()[0][3] == "OLD"


def test_templates_refresh_the_hand_out(td, device, person):
    """What the poll view hands out for a template placeholder follows the uploads."""
    from mysite.quillo.utils import getCacheBioData

    d = device(face_alg_ver="7")
    td.lineToUser(d, "FACE PIN=1001\tFID=0\tVALID=1\tTMP=F0", 0)
    td.lineToUser(d, "FACE PIN=1001\tFID=0\tVALID=1\tTMP=F9", 0)
    assert getCacheBioData(row_id(FACE), 0) == "F9"
