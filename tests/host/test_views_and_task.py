"""Host views (file serving, firmware upload, health), the URL table and the
transaction-count recheck task."""
import datetime
import logging
import os

import pytest
from django.contrib.auth.models import User
from django.urls import Resolver404, resolve

import mysite.core.orderloom as orderloom
from mysite.quillo import tallydesk
from mysite.quillo.models import Transaction, TransactionProofCmd
from mysite.quillo.tasks import transaction_correction_recheck
from mysite.urls import TERMINAL_ROUTES


@pytest.fixture
def served(file_root, tmp_path):
    for rel, data in {
        "fw/26/main.gz": b"firmware",
        "photo/1001.jpg": b"photo",
        "biophoto/abc/1002.jpg": b"bio",
        "firmware/admin/firm_1": b"upgrade",
        "upload/SN1/secret": b"device upload",
    }.items():
        path = file_root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    (tmp_path / "outside.txt").write_bytes(b"outside")
    os.symlink(tmp_path / "outside.txt", file_root / "photo" / "link.jpg")
    os.symlink(tmp_path, file_root / "fw" / "dirlink")
    return file_root


@pytest.mark.parametrize("url, body", [
    ("/quillo/file/fw/26/main.gz", b"firmware"),
    ("/quillo/file/photo/1001.jpg", b"photo"),
    ("/quillo/file/biophoto/abc/1002.jpg", b"bio"),
    ("/quillo/firmware_file/firmware/admin/firm_1", b"upgrade"),
])
def test_files_served_to_terminals(client, served, url, body):
    response = client.get(url)
    assert response.status_code == 200
    assert b"".join(response.streaming_content) == body


@pytest.mark.parametrize("url", [
    "/quillo/file/upload/SN1/secret",          # not a served folder
    "/quillo/file/firmware/admin/firm_1",      # firmware only through its own route
    "/quillo/firmware_file/fw/26/main.gz",
    "/quillo/file/fw/../upload/SN1/secret",
    "/quillo/file/fw/%2e%2e/upload/SN1/secret",
    "/quillo/file/photo/..%2f..%2foutside.txt",
    "/quillo/file/photo/link.jpg",             # symlink out of the folder
    "/quillo/file/fw/dirlink/outside.txt",
    "/quillo/file/fw/26",                      # no directory listing
    "/quillo/file/fw/",
    "/quillo/file/photo/missing.jpg",
    "/quillo/file/photo//1001.jpg",
    "/quillo/file/photo/1001.jpg%00",          # NUL
])
def test_file_views_refuse_everything_else(client, served, url):
    assert client.get(url).status_code == 404


def test_file_views_are_read_only(client, served):
    assert client.post("/quillo/file/photo/1001.jpg").status_code == 405


def test_health(client, db):
    response = client.get("/quillo/health")
    assert (response.status_code, response.content) == (200, b"OK")
    assert client.get("/quillo/health/").status_code == 200


def test_health_reports_a_broken_cache(client, db, monkeypatch):
    from django.core.cache import cache

    monkeypatch.setattr(cache, "get", lambda *a, **k: None)
    response = client.get("/quillo/health")
    assert (response.status_code, response.content) == (503, b"ERROR")


def test_firmware_upload_needs_a_staff_user(client, db, monkeypatch):
    calls = []
    monkeypatch.setattr(orderloom, "create_upgrade_cmd", lambda request: calls.append(request) or 0,
                        raising=False)
    assert client.post("/quillo/firmware_upload").status_code == 403
    User.objects.create_user("clerk", password="pw")
    client.login(username="clerk", password="pw")
    assert client.post("/quillo/firmware_upload").status_code == 403
    assert calls == []
    User.objects.create_user("boss", password="pw", is_staff=True)
    client.login(username="boss", password="pw")
    response = client.post("/quillo/firmware_upload/")
    assert (response.status_code, response.content) == (200, b"0")
    assert len(calls) == 1
    assert client.get("/quillo/firmware_upload").status_code == 405


@pytest.mark.parametrize("word, view", TERMINAL_ROUTES)
def test_terminal_routes_bind_the_module_views(word, view):
    for path in ("/quillo/%s" % word, "/quillo/%s/" % word):
        assert resolve(path).func is getattr(tallydesk, view)
    with pytest.raises(Resolver404):
        resolve("/quillo/%sx" % word)


def punch(sn, moment):
    Transaction.objects.create(emp_code="1", punch_time=moment, punch_state="0", verify_type=1,
                               work_code="0", terminal_sn=sn)


@pytest.mark.parametrize("stored, record, flag, recollect", [
    (9, {"AttlogSum": "10", "AttlogCount": "8"}, -1, True),
    (10, {"AttlogSum": "10", "AttlogCount": "8"}, 0, False),
    (3, {"AttlogCount": "3"}, 0, False),
    (2, {"AttlogCount": " 3 "}, -1, True),
])
def test_recheck_task_writes_the_proof_row(device, monkeypatch, stored, record, flag, recollect):
    dev = device(sn="RECHECK1")
    start = datetime.datetime(2024, 1, 1, 0, 0, 0)
    for i in range(stored):
        punch(dev.sn, start + datetime.timedelta(hours=i))
    punch(dev.sn, datetime.datetime(2024, 2, 1))  # outside the period
    punch("OTHERSN1", start)
    calls = []
    monkeypatch.setattr(orderloom, "reloadLogAppointDataCmd", lambda *a: calls.append(a), raising=False)
    record = dict(record, StartTime="2024-01-01 00:00:00", EndTime="2024-01-01 23:59:59")

    transaction_correction_recheck.delay(dev, record)

    proof = TransactionProofCmd.objects.get()
    assert (proof.terminal_id, proof.start_time, proof.end_time) == (
        dev.pk, "2024-01-01 00:00:00", "2024-01-01 23:59:59")
    assert (proof.terminal_count, proof.server_count, proof.flag) == (record["AttlogCount"], stored, flag)
    assert calls == ([(dev, "2024-01-01 00:00:00", "2024-01-01 23:59:59", "")] if recollect else [])


def test_recheck_task_logs_failures_instead_of_raising(device, caplog):
    dev = device()
    with caplog.at_level(logging.ERROR):
        transaction_correction_recheck.delay(dev, {"AttlogSum": "1"})  # no period given
    assert not TransactionProofCmd.objects.exists()
    assert "recheck failed" in caplog.text


def test_recheck_task_takes_a_terminal_id_from_a_broker(device):
    dev = device()
    transaction_correction_recheck(dev.pk, {"AttlogCount": "0", "StartTime": "2024-01-01 00:00:00",
                                            "EndTime": "2024-01-02 00:00:00"})
    assert TransactionProofCmd.objects.get().terminal_id == dev.pk


def test_operator_moves_a_terminal_out_of_the_default_area(client, device):
    """The admin change form saves the record, which drops its cached copy."""
    from django.core.cache import cache

    from mysite.personnel.models import Area
    from mysite.quillo import cache_key

    dev = device(sn="MOVEME01", area=Area.objects.get(pk=1))
    cache.set(cache_key.TERMINAL_CACHE % dev.sn, dev)
    hall = Area.objects.create(area_name="Hall")
    User.objects.create_superuser("root", password="pw")
    client.login(username="root", password="pw")
    page = client.get("/admin/quillo/terminal/%d/change/" % dev.pk)
    assert page.status_code == 200
    form = page.context["adminform"].form
    data = {name: "" if form[name].value() is None else form[name].value() for name in form.fields}
    data["area"] = hall.pk
    assert client.post("/admin/quillo/terminal/%d/change/" % dev.pk, data).status_code == 302
    dev.refresh_from_db()
    assert dev.area_id == hall.pk
    assert cache.get(cache_key.TERMINAL_CACHE % dev.sn) is None
