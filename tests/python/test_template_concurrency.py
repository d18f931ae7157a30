"""Two uploads that add different indexes to one person's template map at the same time
both keep their entry: each reads the map, changes it and writes it back with the row
locked, on the operation-data road and on the table-data road alike."""
import json
from urllib.parse import urlencode

import pytest
from django.test import Client, RequestFactory

from mysite.quillo import tallydesk
from mysite.quillo.models import BioData, Terminal

from terminal_io import at_once, meeting_point

pytestmark = pytest.mark.django_db(transaction=True)


def operation_line(device, line):
    return tallydesk.lineToUser(device, line, 0)


def table_line(table):
    def send(device, line):
        request = RequestFactory().post("/quillo/cdata?" + urlencode({"tablename": table, "count": "1"}),
                                        data=line.encode("utf-8"), content_type="text/plain")
        return tallydesk.saveAccTableData(request, device)
    return send


# (how a line is sent, the line of template index {i})
ROADS = {
    "FACE": (operation_line, "FACE PIN=1001\tFID={i}\tVALID=1\tTMP=T{i}"),
    "FVEIN": (operation_line, "FVEIN PIN=1001\tFID=1\tIndex={i}\tValid=1\tTmp=T{i}"),
    "BIODATA": (operation_line,
                "BIODATA PIN=1001\tNo=0\tIndex={i}\tValid=1\tType=9\tMajorVer=5\tMinorVer=0\tTmp=T{i}"),
    "facev7": (table_line("facev7"), "facev7 pin=1001\tfid=0\tsize=2\tvalid=1\tfaceid={i}\tface=T{i}"),
    "fvtemplate": (table_line("fvtemplate"),
                   "fvtemplate pin=1001\tfingerid=1\tindex={i}\tsize=2\tvalid=1\ttemplate=T{i}"),
    "biodata": (table_line("biodata"), "biodata pin=1001\tno=0\tindex={i}\tvalid=1\tduress=0\ttype=9"
                                       "\tmajorver=5\tminorver=0\tformat=0\ttmp=T{i}"),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_two_uploads_adding_to_one_map_keep_both_entries(device, employee, monkeypatch, road):
    send, line = ROADS[road]
    dev = device(product_type=25, fp_alg_ver="10", face_alg_ver="7")
    employee("1001")
    send(dev, line.format(i=0))
    [row] = BioData.objects.all()
    assert json.loads(row.bio_tmp) == {"0": "T0"}

    # Both uploads hold the map they read until the other has read it too, or until it is
    # plain that the other cannot read it before this one has written (the row is locked).
    meet = meeting_point(2, seconds=1.0)
    real_loads = tallydesk.loads

    def loads(text):
        meet()
        return real_loads(text)

    monkeypatch.setattr(tallydesk, "loads", loads)

    def upload(index):
        try:
            send(Terminal.objects.get(pk=dev.pk), line.format(i=index + 1))
        except Exception as exc:  # noqa: BLE001 - reported by the test below
            return exc
        return None

    assert at_once(2, upload) == [None, None]
    [row] = BioData.objects.all()
    assert json.loads(row.bio_tmp) == {"0": "T0", "1": "T1", "2": "T2"}


# The first templates of one person with no template row yet, each line sent by a request of
# its own, all at once: (upload, line of request {i}, the reply to each request, the stored
# templates by row number).
FIRST_TEMPLATES = {
    "BIODATA maps": ("OPERLOG", "BIODATA Pin=1001\tNo=0\tIndex={i}\tValid=1\tType=9\tMajorVer=5"
                                "\tMinorVer=0\tTmp=T{i}", b"OK:1\n", {"0": {str(i): "T%d" % i for i in range(16)}}),
    "FP lines alike": ("OPERLOG", "FP PIN=1001\tFID=1\tSize=4\tValid=1\tTMP=SAME", b"OK:1\n", {"1": "SAME"}),
    "FP fingers": ("OPERLOG", "FP PIN=1001\tFID={i}\tSize=4\tValid=1\tTMP=F{i}", b"OK:1\n",
                   {str(i): "F%d" % i for i in range(16)}),
    "biodata table": ("tabledata", "biodata pin=1001\tno=0\tindex={i}\tvalid=1\tduress=0\ttype=9"
                                   "\tmajorver=5\tminorver=0\tformat=0\ttmp=T{i}", b"biodata=1",
                      {"0": {str(i): "T%d" % i for i in range(16)}}),
}


@pytest.mark.parametrize("case", list(FIRST_TEMPLATES))
def test_sixteen_first_templates_at_once_are_all_stored(device, employee, monkeypatch, case):
    table, line, reply, expected = FIRST_TEMPLATES[case]
    dev = device(product_type=25 if table == "tabledata" else 9, fp_alg_ver="10")
    employee("1001")
    requests = 16

    # Every request has read that the person has no row before any of them inserts one, so
    # that all of them race for the same new row.
    meet = meeting_point(requests)
    real_insert = tallydesk.getSQL_insert_new

    def getSQL_insert_new(*args, **kwargs):
        meet()
        return real_insert(*args, **kwargs)

    monkeypatch.setattr(tallydesk, "getSQL_insert_new", getSQL_insert_new)

    def upload(i):
        query = {"SN": dev.sn, "table": table}
        if table == "tabledata":
            query.update(tablename="biodata", count="1")
        return Client().post("/quillo/cdata?" + urlencode(query), data=line.format(i=i).encode(),
                             content_type="text/plain").content

    replies = at_once(requests, upload)
    assert replies == [reply] * requests
    stored = {}
    for row in BioData.objects.all():
        stored[str(row.bio_no)] = json.loads(row.bio_tmp) if row.bio_tmp.startswith("{") else row.bio_tmp
    assert stored == expected
