"""File helpers: every path stays under its root; photos are written whole."""
import base64
import datetime
import os

import pytest
from django.core.files.uploadedfile import SimpleUploadedFile
from django.test import RequestFactory

from mysite.core import appendFile, getUploadFileName, saveAccPhoto, saveAdPhoto, saveAttPhoto, savePhoto
from mysite.utils import store_path, tempFile

JPEG = b"\xff\xd8\xff\xe0fake-jpeg\xff\xd9"
B64 = base64.b64encode(JPEG).decode()


@pytest.mark.parametrize("folder, key, tail, rel", [
    ("ABC123", "42", "", "upload/ABC123/42"),
    ("ABC123", "42", "dump.tgz", "upload/ABC123/42_dump.tgz"),
    ("ABC123", "42", "/mnt/mtdblock/dump.tgz", "upload/ABC123/42_dump.tgz"),
    ("ABC123/fpimage/1001-6", "6", ".bmp", "upload/ABC123/fpimage/1001-6/6.bmp"),
    ("ABC123/fpimage/None-0", "1001", "", "upload/ABC123/fpimage/None-0/1001"),
])
def test_getUploadFileName_builds_paths_under_the_upload_folder(file_root, folder, key, tail, rel):
    path = getUploadFileName(folder, key, tail)
    assert path == os.path.join(str(file_root), rel)
    assert not os.path.exists(os.path.dirname(path))  # folders are not created


@pytest.mark.parametrize("folder, key, tail", [
    ("..", "42", ""),
    ("ABC/../../etc", "42", ""),
    ("ABC//x", "42", ""),
    ("", "42", ""),
    ("/etc", "42", ""),
    ("ABC", "..", ""),
    ("ABC", "a/b", ""),
    ("ABC", "42", "dir/"),
    ("ABC", "42", "x/.."),
    ("ABC", "42", ".."),
    ("ABC", "42", "na me.txt"),
    ("ABC", "42", 5),
    ("A" * 65, "42", ""),
    (None, "42", ""),
])
def test_getUploadFileName_refuses_unsafe_parts(folder, key, tail):
    with pytest.raises(ValueError):
        getUploadFileName(folder, key, tail)


def test_getUploadFileName_refuses_a_symlink_out_of_the_root(file_root, tmp_path):
    (file_root / "upload").mkdir()
    os.symlink(tmp_path, file_root / "upload" / "LINKED")
    with pytest.raises(ValueError):
        getUploadFileName("LINKED", "42", "")


def test_store_path_creates_folders_by_safe_name_only(file_root):
    path = store_path("biophoto")
    assert path == os.path.join(str(file_root), "biophoto")
    assert os.path.isdir(path)
    for bad in ("", "..", "a/b", "bio photo", "x" * 65, None):
        with pytest.raises(ValueError):
            store_path(bad)


@pytest.mark.parametrize("name, stored_as", [
    ("lines_SN1_20240131.txt", "lines_SN1_20240131.txt"),
    ("../../etc/passwd", "_.._etc_passwd"),
    ("...hidden", "hidden"),
    ("a b\tc", "a_b_c"),
    ("x" * 200, "x" * 128),
])
def test_tempFile_keeps_names_inside_the_log_folder(settings, name, stored_as):
    tempFile(name, "line one")
    tempFile(name, "line two")
    path = os.path.join(settings.QUILLO_LOG_DIR, stored_as)
    with open(path, encoding="utf-8") as fh:
        assert fh.read() == "line one\nline two\n"
    assert os.listdir(settings.QUILLO_LOG_DIR) == [stored_as]


def test_tempFile_drops_text_past_the_size_cap(settings, caplog):
    settings.QUILLO_LOG_MAX_BYTES = 10
    tempFile("capped.txt", "12345")      # 6 bytes
    tempFile("capped.txt", "123456789")  # would reach 16: dropped
    tempFile("capped.txt", "123")        # 10 exactly: kept
    with open(os.path.join(settings.QUILLO_LOG_DIR, "capped.txt")) as fh:
        assert fh.read() == "12345\n123\n"
    assert "capped.txt" in caplog.text


def test_appendFile_writes_the_daily_log_and_a_warning(settings, caplog):
    appendFile("TABLELOCK(cdata):x;y", "SN1")
    day = datetime.date.today().strftime("%Y%m%d")
    with open(os.path.join(settings.QUILLO_LOG_DIR, "cdata_%s.log" % day)) as fh:
        line = fh.read()
    stamp, sn, message = line.rstrip("\n").split("\t")
    datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S")
    assert (sn, message) == ("SN1", "TABLELOCK(cdata):x;y")
    assert "TABLELOCK" in caplog.text


def test_appendFile_stops_at_the_log_size_cap(settings):
    settings.QUILLO_LOG_MAX_BYTES = 60
    for n in range(5):
        appendFile("ERROR(cdata):line %d" % n, "SN1")
    day = datetime.date.today().strftime("%Y%m%d")
    path = os.path.join(settings.QUILLO_LOG_DIR, "cdata_%s.log" % day)
    with open(path) as fh:
        lines = fh.read().splitlines()
    assert os.path.getsize(path) <= 60
    assert [line.split("\t")[2] for line in lines] == ["ERROR(cdata):line 0"]


class Dev:
    """A device record as the photo helpers read it."""

    def __init__(self, sn="PHOTOSN1", company=None):
        self.sn = sn
        self.company = company


def test_saveAttPhoto_from_the_body_after_the_nul(file_root):
    request = RequestFactory().post(
        "/quillo/postphoto?SN=PHOTOSN1",
        data=b"PIN=20240131080509-1001.jpg\nSN=PHOTOSN1\nsize=%d\n\x00" % len(JPEG) + JPEG,
        content_type="application/octet-stream")
    taken = saveAttPhoto(request, Dev())
    assert taken == datetime.datetime(2024, 1, 31, 8, 5, 9)
    path = file_root / "upload/PHOTOSN1/attphoto/202401/20240131080509-1001.jpg"
    assert path.read_bytes() == JPEG
    assert path.stat().st_mode & 0o777 == 0o600   # the server's user's alone


def test_saveAttPhoto_from_an_uploaded_file(file_root):
    upload = SimpleUploadedFile("20231205101112.jpg", JPEG, content_type="image/jpeg")
    request = RequestFactory().post("/quillo/postphoto?SN=PHOTOSN1", data={"photo": upload})
    assert saveAttPhoto(request, Dev()) == datetime.datetime(2023, 12, 5, 10, 11, 12)
    assert (file_root / "upload/PHOTOSN1/attphoto/202312/20231205101112.jpg").read_bytes() == JPEG


@pytest.mark.parametrize("body, sn", [
    (b"PIN=20240131080509.jpg" + JPEG, "PHOTOSN1"),            # no NUL
    (b"PIN=no-time-here.jpg\n\x00" + JPEG, "PHOTOSN1"),         # no time
    (b"PIN=20241331080509.jpg\n\x00" + JPEG, "PHOTOSN1"),       # month 13
    (b"PIN=20240131080509.jpg\n\x00" + JPEG, "../escape"),      # unsafe serial
    (b"PIN=20240131080509.jpg\n\x00" + b"x" * 101, "PHOTOSN1"),  # over the size cap
])
def test_saveAttPhoto_refusals(settings, file_root, body, sn):
    settings.MAX_PHOTO_BYTES = 100
    request = RequestFactory().post("/x", data=body, content_type="application/octet-stream")
    with pytest.raises(ValueError):
        saveAttPhoto(request, Dev(sn=sn))
    assert not (file_root / "upload").exists() or not any((file_root / "upload").rglob("*.jpg"))


def test_savePhoto_single_and_multi_company(file_root, multi_company, default_company):
    assert savePhoto(Dev(company=default_company), {"PIN": " 1001 ", "Content": B64}) == "UserPic_1001"
    assert (file_root / "photo" / default_company.hex_id / "1001.jpg").read_bytes() == JPEG
    del multi_company.CLOUD_VERSION
    assert savePhoto(Dev(company=default_company), {"PIN": "1002", "Content": B64}) == "UserPic_1002"
    assert (file_root / "photo" / "1002.jpg").read_bytes() == JPEG


@pytest.mark.parametrize("flds, outcome", [
    ({"Content": B64}, None),
    ({"PIN": "1001"}, None),
    ({"PIN": "", "Content": B64}, None),
    ({"PIN": "1001", "Content": "***not base64***"}, ValueError),
    ({"PIN": "../../x", "Content": B64}, ValueError),
    ({"PIN": "   ", "Content": B64}, ValueError),
])
def test_savePhoto_refusals(file_root, flds, outcome):
    if outcome is None:
        assert savePhoto(Dev(), flds) is None
    else:
        with pytest.raises(outcome):
            savePhoto(Dev(), flds)
    assert not (file_root / "photo").exists()


def test_savePhoto_size_cap(settings, file_root):
    settings.MAX_PHOTO_BYTES = len(JPEG) - 1
    with pytest.raises(ValueError):
        savePhoto(Dev(), {"PIN": "1001", "Content": B64})


def test_saveAdPhoto_needs_a_person(file_root, employee, multi_company, default_company):
    emp = employee("2002")
    assert saveAdPhoto(Dev(), {"PIN": "2002", "Content": B64}, None) is None
    assert saveAdPhoto(Dev(company=default_company), {"PIN": "2002", "Content": B64}, emp) == "BioPhoto_2002"
    assert (file_root / "biophoto" / default_company.hex_id / "2002.jpg").read_bytes() == JPEG
    del multi_company.CLOUD_VERSION
    assert saveAdPhoto(Dev(), {"Content": B64}, emp) == "BioPhoto_2002"
    assert (file_root / "biophoto" / "2002.jpg").read_bytes() == JPEG


def test_saveAccPhoto(file_root):
    assert saveAccPhoto({}) is None
    assert saveAccPhoto({"pin": "1001"}) is None
    assert not (file_root / "upload").exists()
    assert saveAccPhoto({"pin": "1001", "filename": "../20240131-1001.jpg", "content": B64}) is None
    month = datetime.date.today().strftime("%Y%m")
    assert (file_root / "upload/accphoto" / month / "20240131-1001.jpg").read_bytes() == JPEG
