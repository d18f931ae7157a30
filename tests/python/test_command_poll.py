"""The poll view: commands handed out with placeholders filled, batch limits, hand-out
stamps, closed rows, the idle panel's clock sync and the failure reply."""
import datetime

import pytest

from terminal_io import cmd, rows_of, T0
from mysite.quillo import tallydesk

TEMPLATE_KEY = "nq_bio_data_0000000012_03"


def poll(client, sn, **query):
    return client.get("/quillo/getrequest", {"SN": sn, **query})


@pytest.fixture
def payloads(monkeypatch):
    """Host payload look-ups with fixed answers; a missing key gives ""."""
    import mysite.quillo.utils as host_utils

    store = {"tmpl": {("0000000012", "03"): "T" * 1024},
             "bio": {"1001": "DATA UPDATE BIOPHOTO PIN=1001\tContent=AAAA"},
             "pic": {"1001": "DATA UPDATE USERPIC PIN=1001\tContent=BBBB"}}
    calls = []

    def tmpl(id, no):
        calls.append(("tmpl", id, no))
        return store["tmpl"].get((id, no), "")

    def bio(key):
        calls.append(("bio", key))
        return store["bio"].get(key, "")

    def pic(key):
        calls.append(("pic", key))
        return store["pic"].get(key, "")

    monkeypatch.setattr(tallydesk, "getCacheBioData", tmpl)
    monkeypatch.setattr(tallydesk, "getBiophoto", bio)
    monkeypatch.setattr(host_utils, "get_personnel_photo", pic)
    store["calls"] = calls
    return store


def clock_text(tz):
    from mysite.core.nqtools import OldEncodeTime
    from mysite.core.orderloom import makeTZAdj

    return "SET OPTIONS DateTime=%s,MachineTZ=%s" % (
        OldEncodeTime(datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M:%S")), makeTZAdj(tz))


def test_mixed_queue_is_handed_out_filled_up_to_the_breakpoint(client, gate, device, queue, payloads):
    dev = device(terminal_tz=8, log_stamp="99", op_log_stamp="98", capture_stamp="97")
    ids = queue(dev,
                "INFO",
                "DATA UPDATE BIODATA Pin=1\tNo=3\tSize=nq_bio_size\tTmp=%s" % TEMPLATE_KEY,
                "DATA UPDATE BIOPHOTO NQ_BIO_PHOTO_PIN=1001",
                "DATA UPDATE USERPIC NQ_PERSONNEL_PHOTO_PIN=1001",
                "SET OPTIONS DateTime=%s,MachineTZ=%s",
                "CHECK ALL",
                "REBOOT",
                "CHECK LOG")
    before = datetime.datetime.now().replace(microsecond=0)
    clocks = [clock_text(8)]
    reply = poll(client, dev.sn)
    clocks.append(clock_text(8))
    body = reply.content.decode("gb18030")

    def expected(clock):
        return "".join("C:%d:%s\n" % pair for pair in [
            (ids[0], "INFO"),
            (ids[1], "DATA UPDATE BIODATA Pin=1\tNo=3\tSize=1024\tTmp=" + "T" * 1024),
            (ids[2], "DATA UPDATE BIOPHOTO PIN=1001\tContent=AAAA"),
            (ids[3], "DATA UPDATE USERPIC PIN=1001\tContent=BBBB"),
            (ids[4], clock),
            (ids[5], "CHECK"),
            (ids[6], "REBOOT"),
        ])

    # The clock is read during the poll: it is the time before or after it.
    assert body in [expected(c) for c in clocks]
    assert clocks[0].endswith(",MachineTZ=+0800")
    assert reply["Content-Length"] == str(len(reply.content))
    for id in ids[:7]:
        assert cmd(id).transfer_time >= before
        assert cmd(id).return_value is None
    assert cmd(ids[7]).transfer_time is None  # after the breakpoint: still queued
    saved = gate.saved[-1]
    assert (saved.log_stamp, saved.op_log_stamp, saved.capture_stamp) == (0, 0, 0)
    assert saved.state == 1
    assert ("tmpl", "0000000012", "03") in payloads["calls"]


def test_panel_lines_end_in_a_blank_line_and_rehandout_keeps_first_stamp(client, gate, device, queue):
    dev = device(product_type=5)
    first = datetime.datetime(2023, 5, 6, 7, 8, 9)
    ids = queue(dev, "DATA QUERY user", transfer_time=first)
    ids += queue(dev, "CONTROL DEVICE 03000000")
    reply = poll(client, dev.sn)
    assert reply.content == ("C:%d:DATA QUERY user\r\n\r\nC:%d:CONTROL DEVICE 03000000\r\n\r\n"
                             % tuple(ids)).encode()
    assert cmd(ids[0]).transfer_time == first
    assert cmd(ids[1]).transfer_time is not None


@pytest.mark.parametrize("product_type", [15, 9, None])
def test_other_product_types_end_lines_in_lf(client, gate, device, queue, product_type):
    dev = device(product_type=product_type)
    ids = queue(dev, "CHECK ALL")
    assert poll(client, dev.sn).content == b"C:%d:CHECK\n" % ids[0]


def test_batch_size_and_reply_size_bound_the_batch(client, gate, device, queue, monkeypatch):
    from mysite.quillo.comm import const

    dev = device()
    ids = queue(dev, *["DATA %d" % i for i in range(6)])
    monkeypatch.setattr(const, "MAX_CMD_BATCH_SIZE", 4)
    assert poll(client, dev.sn).content.count(b"\n") == 4
    assert [cmd(i).transfer_time is not None for i in ids] == [True] * 4 + [False] * 2

    dev2 = device()
    ids2 = queue(dev2, "A" * 10, "B" * 10, "C" * 10)
    monkeypatch.setattr(const, "MAX_CMD_DATA_SIZE", len("C:%d:%s\n" % (ids2[0], "A" * 10)) + 1)
    # The line that crosses the limit is sent; the batch stops after it.
    body = poll(client, dev2.sn).content.decode()
    assert body == "C:%d:%s\nC:%d:%s\n" % (ids2[0], "A" * 10, ids2[1], "B" * 10)
    assert cmd(ids2[2]).transfer_time is None


def test_reply_size_counts_characters_not_bytes(client, gate, device, queue, monkeypatch):
    from mysite.quillo.comm import const

    dev = device()
    ids = queue(dev, "名字" * 5, "NEXT")
    line = "C:%d:%s\n" % (ids[0], "名字" * 5)
    monkeypatch.setattr(const, "MAX_CMD_DATA_SIZE", len(line))  # not more than: go on
    assert poll(client, dev.sn).content.decode("gb18030") == line + "C:%d:NEXT\n" % ids[1]


def test_missing_payloads_close_their_rows_and_the_rest_goes_out(client, gate, device, queue, payloads):
    dev = device()
    ids = queue(dev,
                "DATA UPDATE BIODATA Pin=2\tTmp=nq_bio_data_0000000099_01",
                "DATA UPDATE BIOPHOTO NQ_BIO_PHOTO_PIN=404",
                "DATA UPDATE USERPIC NQ_PERSONNEL_PHOTO_PIN=404",
                "CLEAR DATA",
                "LATER")
    reply = poll(client, dev.sn)
    assert reply.content == b"C:%d:CLEAR DATA\n" % ids[3]
    for id in ids[:3]:
        row = cmd(id)
        assert (row.return_value, row.transfer_time is not None, row.return_time is not None) == (-1100, True, True)
    # The breakpoint test uses the stored text: "CLEAR DATA" ends the batch.
    row = cmd(ids[3])
    assert row.return_value is None and row.transfer_time is not None
    assert cmd(ids[4]).transfer_time is None


def test_unfillable_placeholder_closes_only_its_row(client, gate, device, queue, monkeypatch, capsys):
    def broken(id, no):
        raise RuntimeError("template store down")

    monkeypatch.setattr(tallydesk, "getCacheBioData", broken)
    dev = device()
    ids = queue(dev, "DATA UPDATE BIODATA Pin=2\tTmp=nq_bio_data_0000000099_01",
                "SET OPTIONS DateTime=%s", "NEXT")
    reply = poll(client, dev.sn)
    assert reply.content == b"C:%d:NEXT\n" % ids[2]
    assert [cmd(i).return_value for i in ids] == [-1100, -1100, None]
    assert "template store down" in capsys.readouterr().out
    # The next poll is not stuck on the bad rows.
    assert poll(client, dev.sn).content == b"C:%d:NEXT\n" % ids[2]


@pytest.mark.parametrize("text", [
    "nq_bio_data_0000000012_03 at the start",
    "NQ_BIO_PHOTO_PIN=1001",
    "NQ_PERSONNEL_PHOTO_PIN=1001",
    "CHECK POSLOG", "CHECK FULLLOG", "CHECK ALLOWLOG", "CHECK", "CHECK ALL ",
])
def test_texts_without_a_placeholder_go_out_as_stored(client, gate, device, queue, payloads, text):
    dev = device(log_stamp="5", op_log_stamp="6", capture_stamp="7")
    ids = queue(dev, text)
    assert poll(client, dev.sn).content.decode() == "C:%d:%s\n" % (ids[0], text)
    saved = gate.saved[-1]
    assert (saved.log_stamp, saved.op_log_stamp, saved.capture_stamp) == ("5", "6", "7")
    assert payloads["calls"] == []


@pytest.mark.parametrize("text, stamps", [
    ("CHECK OP", ("5", 0, "7")),
    ("CHECK LOG", (0, "6", "7")),
])
def test_recheck_rewrites_reset_their_stamp(client, gate, device, queue, text, stamps):
    dev = device(log_stamp="5", op_log_stamp="6", capture_stamp="7")
    ids = queue(dev, text)
    assert poll(client, dev.sn).content == b"C:%d:CHECK\n" % ids[0]
    saved = gate.saved[-1]
    assert (saved.log_stamp, saved.op_log_stamp, saved.capture_stamp) == stamps
    from mysite.quillo.models import Terminal

    # A terminal's first request is written whole by the real device save: the reset stamp
    # is in the row as text.
    stored = Terminal.objects.get(pk=dev.pk)
    assert (stored.log_stamp, stored.op_log_stamp) == tuple(str(s) for s in stamps[:2])


def test_template_key_is_replaced_everywhere_and_wins_over_clock(client, gate, device, queue, payloads):
    dev = device()
    text = "X SIZE=nq_bio_size Size=nq_bio_size %s %s SET OPTIONS DateTime=" % (TEMPLATE_KEY, TEMPLATE_KEY)
    ids = queue(dev, text)
    tmpl = "T" * 1024
    assert poll(client, dev.sn).content.decode() == "C:%d:X SIZE=1024 Size=1024 %s %s SET OPTIONS DateTime=\n" % (
        ids[0], tmpl, tmpl)


@pytest.mark.parametrize("template, sent", [("ABCDEFGHIJKLMNOPQRST", True), ("T" * 1024, False)])
def test_a_key_repeated_many_times_is_filled_within_a_bound(client, gate, device, queue, payloads, capsys,
                                                            template, sent):
    # 30,000 keys: a short template goes out filled everywhere; a long one would make a
    # 30 MB command, so its row is closed like one whose payload is missing.
    payloads["tmpl"][("0000000012", "03")] = template
    dev = device()
    text = "DATA UPDATE FINGERTMP PIN=1\tSize=nq_bio_size" + ("\tTMP=" + TEMPLATE_KEY) * 30000
    ids = queue(dev, text, "NEXT")
    body = poll(client, dev.sn).content.decode()
    filled = "DATA UPDATE FINGERTMP PIN=1\tSize=%d" % len(template) + ("\tTMP=" + template) * 30000
    if sent:
        # Past the reply limit: the batch ends with it.
        assert body == "C:%d:%s\n" % (ids[0], filled)
        assert cmd(ids[0]).return_value is None
    else:
        assert body == "C:%d:NEXT\n" % ids[1]
        assert cmd(ids[0]).return_value == -1100
        assert "filled template command too long" in capsys.readouterr().out


def test_a_large_template_goes_out_past_the_reply_limit_but_not_twice(client, gate, device, queue, payloads,
                                                                       monkeypatch):
    # One template per command always goes out, whatever the reply limit; a text that repeats
    # its key may grow only up to the limit.
    from mysite.quillo.comm import const

    monkeypatch.setattr(const, "MAX_CMD_DATA_SIZE", 100)
    dev = device()
    once = "DATA UPDATE BIODATA Pin=1\tSize=nq_bio_size\tTmp=" + TEMPLATE_KEY
    ids = queue(dev, once + "\tAgain=" + TEMPLATE_KEY, once)
    reply = poll(client, dev.sn).content.decode()
    assert reply == "C:%d:DATA UPDATE BIODATA Pin=1\tSize=1024\tTmp=%s\n" % (ids[1], "T" * 1024)
    assert [cmd(i).return_value for i in ids] == [-1100, None]


def test_multi_company_photo_key_reaches_the_host_whole(client, gate, device, queue, payloads):
    dev = device()
    payloads["bio"]["abc/1001"] = "DATA UPDATE BIOPHOTO PIN=1001"
    ids = queue(dev, "DATA UPDATE BIOPHOTO NQ_BIO_PHOTO_PIN=abc/1001")
    assert poll(client, dev.sn).content == b"C:%d:DATA UPDATE BIOPHOTO PIN=1001\n" % ids[0]
    assert payloads["calls"] == [("bio", "abc/1001")]


def test_only_row_missing_its_payload_answers_ok_and_panel_syncs(client, gate, device, queue, payloads):
    dev = device(product_type=25)
    ids = queue(dev, "DATA UPDATE BIOPHOTO NQ_BIO_PHOTO_PIN=404")
    assert poll(client, dev.sn).content == b"OK"
    assert cmd(ids[0]).return_value == -1100
    assert rows_of(dev)[-1] == "SET OPTIONS DateTime=%s,MachineTZ=%s"


def test_empty_poll_answers_ok(client, gate, device):
    dev = device()
    reply = poll(client, dev.sn)
    assert (reply.status_code, reply.content, reply["Content-Length"]) == (200, b"OK", "2")
    assert rows_of(dev) == []


@pytest.mark.parametrize("product_type, synced", [(5, True), (25, True), (15, False), (9, False)])
def test_idle_panel_gets_an_hourly_clock_sync(client, gate, device, product_type, synced):
    from django.core.cache import cache

    dev = device(product_type=product_type)
    key = "syn_device_time-%s" % dev.sn
    template = ["SET OPTIONS DateTime=%s,MachineTZ=%s"]
    assert poll(client, dev.sn).content == b"OK"
    assert rows_of(dev) == (template if synced else [])
    if not synced:
        assert cache.get(key) is None
        return
    assert isinstance(cache.get(key), datetime.datetime)
    # The queued template goes out on the next poll; the poll after that is idle again
    # but within the hour.
    assert poll(client, dev.sn).content.startswith(b"C:")
    from mysite.quillo.models import TerminalCommand

    TerminalCommand.objects.filter(terminal=dev).update(return_value=0)
    assert poll(client, dev.sn).content == b"OK"
    assert len(rows_of(dev)) == 1
    cache.set(key, datetime.datetime.now() - datetime.timedelta(seconds=3601))
    assert poll(client, dev.sn).content == b"OK"
    assert len(rows_of(dev)) == 2


def test_poll_with_lines_queues_no_clock_sync(client, gate, device, queue):
    dev = device(product_type=5)
    queue(dev, "DATA QUERY user")
    poll(client, dev.sn)
    assert rows_of(dev) == ["DATA QUERY user"]


@pytest.mark.parametrize("info, lines", [
    ("1,2,3", None),
    ("Ver 1,10,20,30", "FWVersion=Ver 1\nUserCount=10\nFPCount=20\nTransactionCount=30\n"),
    (",".join(str(i) for i in range(15)),
     "".join("%s=%d\n" % (k, i) for i, k in enumerate([
         "FWVersion", "UserCount", "FPCount", "TransactionCount", "IPAddress", "~NQFPVersion",
         "NQFaceVersion", "faceTempNumber", "FaceCount", "Identifier", "UserCardCount",
         "UserPhotoCount", "ATTPhotoCount"]))),
])
def test_info_list_becomes_device_information(client, gate, device, info, lines):
    dev = device()
    client.get("/quillo/getrequest", {"SN": dev.sn, "INFO": info, "MCDU": "M1"},
               HTTP_X_FORWARDED_FOR="10.1.2.3")
    saved = gate.saved[-1]
    assert saved.mcdu == "M1"
    if lines is None:
        assert gate.info == []
    else:
        assert gate.info == [(lines, "INFO", True)]
        assert saved.real_ip == "10.1.2.3"


def test_failure_answers_error(client, gate, device, monkeypatch, capsys, settings):
    def broken(device, size=30):
        raise RuntimeError("queue down")

    monkeypatch.setattr(tallydesk, "deviceCmd", broken)
    settings.DEBUG = 1
    dev = device()
    reply = poll(client, dev.sn)
    assert (reply.content, reply["Content-Length"]) == (b"ERROR", "5")
    out = capsys.readouterr()
    assert "queue down" in out.err + out.out
    assert "('getreq=', RuntimeError('queue down'))" in out.out
    assert gate.saved == []


def test_row_stamp_functions_swallow_their_failures(failing_command_model, capsys):
    assert tallydesk.updateTransTime([1, 2]) is None
    assert tallydesk.updatecmdRet({"id": 1}) is None
    out = capsys.readouterr().out
    assert "[*]Update command transfer time error: db gone" in out
    assert "[*]Update command return time error: db gone" in out
