"""Attendance photos and fingerprint images posted to the upload view."""
import datetime
import os

import pytest

from terminal_io import current, post
from mysite.quillo import tallydesk

pytestmark = pytest.mark.django_db

JPEG = b"\xff\xd8\xff\xe0photo-bytes\xff\xd9"


def photo_body(name="20240506070809-1001.jpg", head=b""):
    return head + b"PIN=" + name.encode() + b"\nSN=x\0" + JPEG


def stamp_of(text):
    from mysite.core.nqtools import OldEncodeTime

    return OldEncodeTime(datetime.datetime.strptime(text, "%Y%m%d%H%M%S"))


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


@pytest.mark.parametrize("stored, expected", [
    (None, stamp_of("20240506070809")),
    ("1", stamp_of("20240506070809")),
    ("999999999999", 999999999999),
])
def test_attendance_photo(client, device, file_root, stored, expected):
    d = device(capture_stamp=stored)
    r = post(client, photo_body(), SN=d.sn, PhotoStamp="1")
    assert r.content == b"OK\n"
    assert files_under(file_root) == ["upload/%s/attphoto/202405/20240506070809-1001.jpg" % d.sn]
    d = current(d)
    assert int(d.capture_stamp) == expected


def test_photo_store_failure_still_answers_ok(client, device, capsys):
    d = device(capture_stamp="abc")
    assert post(client, photo_body(), SN=d.sn, table="ATTPHOTO").content == b"OK\n"
    assert "('ATTPHOTO'," in capsys.readouterr().out
    d = current(d)
    assert d.capture_stamp == "abc"


def test_ai_camera_head_check(client, device, file_root, capsys):
    from mysite.quillo.const import AI_CAMERA

    d = device(product_type=AI_CAMERA)
    bad_head = b"\xff\xfeSN=1\n" + b"CMD=uploadphoto"
    assert post(client, bad_head + photo_body(), SN=d.sn, table="ATTPHOTO").content == b"ERROR 1\n"
    assert "UnicodeDecodeError" in capsys.readouterr().err
    assert files_under(file_root) == []
    good = b"SN=1\nCMD=uploadphoto\n"
    assert post(client, photo_body(head=good), SN=d.sn, table="ATTPHOTO").content == b"OK\n"
    assert len(files_under(file_root)) == 1


def fp_post(client, d, body=b"BM-image", **query):
    return client.post("/quillo/cdata?" + "&".join("%s=%s" % kv for kv in dict(SN=d.sn, table="FPImage", **query).items()),
                       data=body, content_type="application/octet-stream")


def test_fingerprint_image(client, device, file_root):
    d = device()
    r = fp_post(client, d, PIN="1001", FID="6", FPImage="dir/1001_6.bmp")
    assert (r.content, r["Content-Length"]) == (b"", "0")
    path = file_root / "upload" / d.sn / "fpimage" / "1001-6" / "6.bmp"
    assert path.read_bytes() == b"BM-image"
    fp_post(client, d, body=b"new", PIN="1001", FID="6", FPImage="1001_6.bmp")
    assert path.read_bytes() == b"new"
    fp_post(client, d, FPImage="1001")
    assert (file_root / "upload" / d.sn / "fpimage" / "None-0" / "1001").read_bytes() == b"BM-image"


@pytest.mark.parametrize("query", [
    {"PIN": "../../../../escape", "FID": "1", "FPImage": "x.bmp"},
    {"PIN": "1", "FID": "..", "FPImage": "x.bmp"},
    {"PIN": "1", "FID": "1", "FPImage": "../../x_..bmp"},
    {"PIN": "1", "FID": "1", "FPImage": "x.bmp%00.sh"},
    {"PIN": "1", "FID": "1", "FPImage": "x_%2E%2E"},
    {"PIN": "%2Fetc", "FID": "1", "FPImage": "x.bmp"},
])
def test_fingerprint_image_traversal_writes_nothing(client, device, file_root, tmp_path, query, capsys):
    d = device()
    before = files_under(tmp_path)
    r = fp_post(client, d, **query)
    assert r.content == b"ERROR\n"
    assert files_under(tmp_path) == before
    assert "[*]Fingerprint image refused:" in capsys.readouterr().out


def test_fingerprint_image_size_cap(client, device, file_root, settings):
    settings.MAX_PHOTO_BYTES = 4
    assert fp_post(client, device(), body=b"12345", PIN="1", FID="1", FPImage="a.bmp").content == b"ERROR\n"
    assert files_under(file_root) == []


def test_fpimage_without_table_is_operation_data(client, device, monkeypatch, file_root):
    # A scripted personnel parser: the upload goes to the operation-data road, not to a file.
    monkeypatch.setattr(tallydesk, "lineToUser", lambda dev, line, new_record: "FPImage_1")
    assert post(client, "x", SN=device().sn, FPImage="a.bmp", PIN="1").content == b"OK:1\n"
    assert files_under(file_root) == []
