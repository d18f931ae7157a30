"""Firmware follow-up, files sent back with command results, attendance photos and the
upload log."""
import datetime
import os

import pytest

from terminal_io import cmd, rows_of, T0
from mysite.quillo import tallydesk

PUSH = "PutFile file/fw/26/main.gz\tmain.gz.tmp"
MOVE = "Shell mv main.gz.tmp /mnt/mtdblock/main.gz"
FW_SIZE = 200000


def post(client, sn, body):
    if isinstance(body, str):
        body = body.encode("utf-8")
    return client.post("/quillo/devicecmd?SN=%s" % sn, data=body, content_type="text/plain")


@pytest.fixture
def firmware(file_root):
    path = file_root / "fw" / "26" / "main.gz"
    path.parent.mkdir(parents=True)
    path.write_bytes(bytes(range(256)) * (FW_SIZE // 256) + b"x" * (FW_SIZE % 256))
    return path


# ------------------------------------------------------------------ firmware

@pytest.mark.parametrize("content, reported, queued", [
    (PUSH, FW_SIZE, [MOVE, "REBOOT"]),
    (PUSH, FW_SIZE + 1, [MOVE, "REBOOT"]),
    ("PutFile file/fw/26/main.gz\t/mnt/mtdblock", FW_SIZE, ["REBOOT"]),
    (PUSH, FW_SIZE - 1, [PUSH]),
    (PUSH, FW_SIZE + 2, [PUSH]),
    ("PutFile file/other/main.gz\tmain.gz.tmp", FW_SIZE, []),
])
def test_firmware_push_result_is_followed_up(client, gate, device, queue, firmware, content, reported, queued):
    dev = device(style="26")
    ids = queue(dev, content)
    assert post(client, dev.sn, "ID=%d&Return=%d&CMD=PutFile\n" % (ids[0], reported)).content == b"OK"
    assert cmd(ids[0]).return_value == 0
    assert rows_of(dev) == [content] + queued


def test_small_put_file_result_is_stored_without_follow_up(client, gate, device, queue, firmware):
    dev = device()
    ids = queue(dev, PUSH)
    post(client, dev.sn, "ID=%d&Return=102400&CMD=PutFile\n" % ids[0])
    assert cmd(ids[0]).return_value == 102400
    assert rows_of(dev) == [PUSH]


def test_short_pushes_stop_after_three_identical_pushes(client, gate, device, queue, firmware, capsys):
    dev = device()
    queue(dev, PUSH)
    for _ in range(4):
        pending = [c.id for c in dev.terminalcommand_set.filter(return_value__isnull=True)]
        for id in pending:
            post(client, dev.sn, "ID=%d&Return=%d&CMD=PutFile\n" % (id, FW_SIZE - 10))
    assert rows_of(dev) == [PUSH] * 3
    last = dev.terminalcommand_set.order_by("id").last()
    assert last.return_value == FW_SIZE - 10
    assert "not pushed again" in capsys.readouterr().out


def test_a_finished_push_road_does_not_count_towards_the_limit(client, gate, device, queue, firmware):
    dev = device()
    first = queue(dev, PUSH, PUSH)  # an earlier road: two pushes, then the reboot
    queue(dev, MOVE, "REBOOT")
    new = queue(dev, PUSH)[0]
    post(client, dev.sn, "ID=%d&Return=%d&CMD=PutFile\n" % (new, FW_SIZE - 10))
    assert rows_of(dev) == [PUSH, PUSH, MOVE, "REBOOT", PUSH, PUSH]
    assert cmd(new).return_value == 0 and first


@pytest.mark.parametrize("stored, ret, queued", [
    (0, 0, ["REBOOT"]), (None, "0", ["REBOOT"]), (None, -1, []), (0, None, ["REBOOT"]), (5, None, []),
])
def test_upgrade_command_is_followed_by_a_reboot_on_success(gate, device, queue, stored, ret, queued):
    dev = device()
    ids = queue(dev, "UPGRADE checksum=1,url=x", return_value=stored)
    assert tallydesk.checkUpgradeFW(ids[0], None, ret) is None
    assert rows_of(dev)[1:] == queued


def test_follow_up_takes_the_stored_code_and_ignores_missing_rows(gate, device, queue, firmware):
    dev = device()
    ids = queue(dev, PUSH, return_value=FW_SIZE)
    assert tallydesk.checkUpgradeFW(ids[0] + 100, None, FW_SIZE) is None
    assert rows_of(dev) == [PUSH]
    tallydesk.checkUpgradeFW(ids[0], None)
    assert rows_of(dev) == [PUSH, MOVE, "REBOOT"]


def test_follow_up_fails_when_the_server_file_is_gone(gate, device, queue, firmware):
    dev = device()
    ids = queue(dev, PUSH)
    firmware.unlink()
    with pytest.raises(FileNotFoundError):
        tallydesk.checkUpgradeFW(ids[0], None, FW_SIZE)
    assert rows_of(dev) == [PUSH]


# ------------------------------------------------------------- device files

def upload_path(root, sn, id, name):
    return root / "upload" / sn / ("%d_%s" % (id, name))


@pytest.mark.parametrize("name, stored_as", [
    ("options.cfg", "options.cfg"),
    ("/mnt/mtdblock/options.cfg", "options.cfg"),
    ("../../../../etc/passwd", "passwd"),
    ("..\\..\\win.ini", "win.ini"),
])
def test_shell_result_file_is_stored_under_the_device(client, gate, device, queue, file_root, name, stored_as):
    dev = device()
    ids = queue(dev, "Shell cat /mnt/mtdblock/options.cfg")
    payload = b"A=1\n\xff\x00Content=again"
    body = b"ID=%d&Return=5&CMD=Shell&SN=%s&FILENAME=%s&Content=" % (ids[0], dev.sn.encode(), name.encode())
    assert post(client, dev.sn, body + payload).content == b"OK"
    assert upload_path(file_root, dev.sn, ids[0], stored_as).read_bytes() == payload
    assert cmd(ids[0]).return_value == 5


def test_get_file_with_return_zero_stores_no_file(client, gate, device, queue, file_root):
    dev = device()
    ids = queue(dev, "GetFile options.cfg")
    post(client, dev.sn, "ID=%d&Return=0&CMD=GetFile&SN=%s&FILENAME=options.cfg&Content=abc" % (ids[0], dev.sn))
    assert not (file_root / "upload").exists()
    assert cmd(ids[0]).return_value == 0


def test_existing_file_is_replaced(client, gate, device, queue, file_root):
    dev = device()
    ids = queue(dev, "GetFile options.cfg")
    target = upload_path(file_root, dev.sn, ids[0], "options.cfg")
    target.parent.mkdir(parents=True)
    target.write_bytes(b"old content that is longer")
    post(client, dev.sn, "ID=%d&Return=3&CMD=GetFile&FILENAME=options.cfg&Content=new" % ids[0])
    assert target.read_bytes() == b"new"


def test_file_is_refused_for_rows_that_are_no_file_command_of_the_device(client, gate, device, queue, file_root, capsys):
    mine, other = device(), device()
    not_a_file = queue(mine, "REBOOT")[0]
    theirs = queue(other, "GetFile options.cfg")[0]
    for id in (not_a_file, theirs):
        body = "ID=%d&Return=3&CMD=GetFile&SN=%s&FILENAME=x.cfg&Content=abc" % (id, other.sn)
        assert post(client, mine.sn, body).content == b"OK"
    assert not (file_root / "upload").exists()
    assert cmd(not_a_file).return_value is None
    assert cmd(theirs).return_value is None


@pytest.mark.parametrize("name", ["..", "/mnt/", "."])
def test_file_without_a_usable_name_is_refused(client, gate, device, queue, file_root, name):
    dev = device()
    ids = queue(dev, "GetFile x")
    post(client, dev.sn, "ID=%d&Return=3&CMD=GetFile&FILENAME=%s&Content=abc" % (ids[0], name))
    assert not (file_root / "upload").exists() or not any((file_root / "upload").rglob("*"))
    assert cmd(ids[0]).return_value is None


def test_file_over_the_size_limit_is_refused(client, gate, device, queue, file_root, settings):
    settings.MAX_DEVICE_FILE_BYTES = 10
    dev = device()
    ids = queue(dev, "GetFile big.bin", "GetFile small.bin")
    post(client, dev.sn, "ID=%d&Return=3&CMD=GetFile&FILENAME=big.bin&Content=%s" % (ids[0], "x" * 11))
    post(client, dev.sn, "ID=%d&Return=3&CMD=GetFile&FILENAME=small.bin&Content=%s" % (ids[1], "x" * 10))
    assert not upload_path(file_root, dev.sn, ids[0], "big.bin").exists()
    assert upload_path(file_root, dev.sn, ids[1], "small.bin").read_bytes() == b"x" * 10


@pytest.mark.parametrize("body, data", [
    (b"ID=1&CMD=GetFile&FILENAME=a.txt", {"ID": "1", "FILENAME": "a.txt", "SN": "X"}),
    (b"ID=1&CMD=GetFile&FILENAME=a.txt&Content=", {"ID": "1", "FILENAME": "a.txt", "SN": "X"}),
    (b"ID=1&Content=abc", {}),
    (b"ID=1&Content=abc", {"FILENAME": ""}),
])
def test_nothing_to_store_is_no_error(rf, db, file_root, body, data):
    request = rf.post("/quillo/devicecmd?SN=X", data=body, content_type="text/plain")
    assert tallydesk.checkUpLoadFile(request, data) is None
    assert not (file_root / "upload").exists()


def test_file_record_without_id_raises_key_error(rf, db):
    request = rf.post("/quillo/devicecmd?SN=X", data=b"FILENAME=a&Content=abc", content_type="text/plain")
    with pytest.raises(KeyError):
        tallydesk.checkUpLoadFile(request, {"FILENAME": "a"})


# ------------------------------------------------------------------ photos

def post_photo(client, sn, body=b"PIN=20240102030405-1001.jpg\0JPEGDATA"):
    return client.post("/quillo/postphoto?SN=%s" % sn, data=body, content_type="application/octet-stream")


def stamp(t):
    from mysite.core.nqtools import OldEncodeTime

    return OldEncodeTime(t)


def test_photo_is_stored_and_raises_the_watermark(client, gate, device, file_root):
    dev = device(capture_stamp=None)
    reply = post_photo(client, dev.sn)
    assert (reply.content, reply["Content-Length"]) == (b"OK\n", "3")
    photo = file_root / "upload" / dev.sn / "attphoto" / "202401" / "20240102030405-1001.jpg"
    assert photo.read_bytes() == b"JPEGDATA"
    assert str(gate.saved[-1].capture_stamp) == str(stamp(T0))


@pytest.mark.parametrize("current, expected", [
    ("", "new"), ("0", "new"), (None, "new"),
    ("1", "new"),
    ("same", "same"),
    ("later", "later"),
])
def test_watermark_only_rises(client, gate, device, monkeypatch, current, expected):
    taken = datetime.datetime(2024, 5, 6, 7, 8, 9)
    values = {"new": stamp(taken), "same": stamp(taken), "later": stamp(taken) + 10}
    current = str(values.get(current, current)) if current in values else current
    monkeypatch.setattr(tallydesk, "saveAttPhoto", lambda request, device: taken)
    dev = device(capture_stamp=current)
    assert post_photo(client, dev.sn).content == b"OK\n"
    assert str(gate.saved[-1].capture_stamp) == str(values[expected])


@pytest.mark.parametrize("current, failing", [("abc", False), ("5", True)])
def test_photo_failures_answer_ok_without_saving(client, gate, device, monkeypatch, capsys, current, failing):
    def broken(request, device):
        raise ValueError("disk full")

    if failing:
        monkeypatch.setattr(tallydesk, "saveAttPhoto", broken)
    else:
        monkeypatch.setattr(tallydesk, "saveAttPhoto", lambda request, device: T0)
    dev = device(capture_stamp=current)
    reply = post_photo(client, dev.sn)
    assert (reply.content, reply["Content-Length"]) == (b"OK\n", "3")
    assert gate.saved == []
    out = capsys.readouterr().out
    assert out.startswith("('postPhoto===', ")
    if failing:
        assert "ValueError('disk full')" in out


# --------------------------------------------------------------- upload log

def test_upload_log_rows_are_inserted_unchanged(device):
    from mysite.quillo.models import TerminalUploadLog

    dev = device()
    before = datetime.datetime.now()
    for _ in range(2):
        assert tallydesk.saveDevLog(dev.id, 1, 1, " 1001=not found ", "Transaction") is None
    tallydesk.saveDevLog(terminal=dev.id, cnt=7, ecnt=0, obj="", op="")
    rows = list(TerminalUploadLog.objects.filter(terminal_id=dev.id).order_by("id"))
    assert [(r.upload_count, r.error_count, r.content, r.event) for r in rows] == [
        (1, 1, " 1001=not found ", "Transaction")] * 2 + [(7, 0, "", "")]
    assert all(r.upload_time >= before.replace(microsecond=0) for r in rows)


def test_upload_log_insert_failure_reaches_the_caller(device):
    with pytest.raises(ValueError):
        tallydesk.saveDevLog(device().id, "many", 0, "x", "y")
