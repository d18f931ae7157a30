"""Command results: the posted records, the result view and the row writers."""
import datetime

import pytest

from terminal_io import cmd, rows_of, T0
from mysite.quillo import tallydesk


# ------------------------------------------------------------------ records

@pytest.mark.parametrize("body, records", [
    ("ID=1&Return=0&CMD=REBOOT\nID=2&Return=-1002&CMD=DATA\n",
     [{"ID": "1", "Return": "0", "CMD": "REBOOT"}, {"ID": "2", "Return": "-1002", "CMD": "DATA"}]),
    ("ID=1&Return=0&CMD=REBOOT\r\n", [{"ID": "1", "Return": "0", "CMD": "REBOOT\r"}]),
    ("ID=7\nReturn=0\nCMD=REBOOT", [{"ID": "7", "Return": "0", "CMD": "REBOOT"}]),
    ("ID=7", [{"ID": "7"}]),
    ("", [{}]),
    ("ID=3&Return=0&CMD=INFO\n~DeviceName=X\nMAC=1",
     [{"ID": "3", "Return": "0", "CMD": "INFO", "Content": "~DeviceName=X\nMAC=1"}]),
    ("ID=3&Return=0&CMD=INFO&X=1\nA=1", [{"ID": "3", "Return": "0", "CMD": "INFO", "Content": "A=1"}]),
    ("ID=3&Return=0&CMD=INFO", [{"ID": "3", "Return": "0", "CMD": "INFO", "Content": ""}]),
    ("CMD=INFO&ID=3&Return=0\nA=1", [{"CMD": "INFO", "Content": "A=1"}]),
    ("ID=3&Return=0&CMD=INFO\r\nA=1\nB=2",
     [{"ID": "3", "Return": "0", "CMD": "INFO", "Content": ""}, {"A": "1"}, {"B": "2"}]),
    ("ID=4&CMD=INFORM&Return=0\n", [{"ID": "4", "CMD": "INFO", "Content": "Return=0"}]),
    ("ID=1&ID=2&a=b=c\n", [{"ID": "2", "a": "b=c"}]),
    ("ID=1&&junk&Return=0", [{"ID": "1", "Return": "0"}]),
    ("ID=5&Content=abc&def", [{"ID": "5", "Content": "abc&def"}]),
    ("ID=5&Content=abc", [{"ID": "5", "Content": "abc&"}]),
    ("ID=5&Content=abc&", [{"ID": "5", "Content": "abc&"}]),
    ("Content=x&CMD=INFO&Y=1", [{"Content": "", "CMD": "INFO"}]),
])
def test_parse_posts(body, records):
    assert tallydesk.parsePosts(body) == records


def test_parse_a_post_keeps_key_order_and_fails_on_a_bare_content_field():
    assert list(tallydesk.parseAPost("b=1\na=2\nb=3", "\n").items()) == [("b", "3"), ("a", "2")]
    assert tallydesk.parseAPost("Content=x&CMD=INFO", "&") == {"Content": "x&CMD=INFO"}
    with pytest.raises(ValueError):
        tallydesk.parseAPost("ID=1&Content&x", "&")
    with pytest.raises(ValueError):
        tallydesk.parsePosts("ID=1&Content\n")


def test_parse_posts_reads_undecodable_bytes_byte_for_byte():
    records = tallydesk.parsePosts(b"ID=9&Return=0&CMD=DATA \xff\n")
    assert records == [{"ID": "9", "Return": "0", "CMD": "DATA \xff"}]


# ------------------------------------------------------------------ the view

def post(client, sn, body):
    if isinstance(body, str):
        body = body.encode("utf-8")
    return client.post("/quillo/devicecmd?SN=%s" % sn, data=body, content_type="text/plain")


def test_results_land_on_their_rows(client, gate, device, queue):
    dev = device()
    ids = queue(dev, "A", "B", "C", "D")
    before = datetime.datetime.now().replace(microsecond=0)
    body = "".join("ID=%d&Return=%s&CMD=X\n" % p for p in [
        (ids[0], "0"), (ids[1], "-1001"), (ids[2], " 0"), (ids[3], "+0")])
    reply = post(client, dev.sn, body)
    assert (reply.content, reply["Content-Length"]) == (b"OK", "2")
    assert reply["Pragma"] == "no-cache" and reply["Cache-Control"] == "no-store"
    assert [cmd(i).return_value for i in ids] == [0, -1001, 0, 0]
    assert all(cmd(i).return_time >= before for i in ids)
    assert len(gate.saved) == 1


def test_nonzero_codes_are_written_one_by_one_before_the_bulk_update(gate, device, queue, monkeypatch):
    dev = device()
    ids = queue(dev, "A", "B", "C", "D")
    seen = []
    real_update = tallydesk.updateCmd

    def spy(cmd_id, ret):
        seen.append((cmd_id, ret))
        return real_update(cmd_id, ret)

    monkeypatch.setattr(tallydesk, "updateCmd", spy)
    rets = {ids[0]: "0", ids[1]: "-1001", ids[2]: "0", ids[3]: "7"}
    assert tallydesk.updateCmds(rets) is None
    assert seen == [(ids[1], -1001), (ids[3], 7)]
    assert [cmd(i).return_value for i in ids] == [0, -1001, 0, 7]


def test_later_record_for_the_same_command_wins(client, gate, device, queue, monkeypatch):
    dev = device()
    ids = queue(dev, "A")
    post(client, dev.sn, "ID=%d&Return=0&CMD=A\nID=%d&Return=-1&CMD=A\n" % (ids[0], ids[0]))
    assert cmd(ids[0]).return_value == -1


def test_update_cmd_binds_its_values(gate, device, queue):
    dev = device()
    ids = queue(dev, "A", "B")
    assert tallydesk.updateCmd(str(ids[0]), "-5") == str(ids[0])
    with pytest.raises(ValueError):
        tallydesk.updateCmd("%d or 1=1" % ids[1], 0)
    assert (cmd(ids[0]).return_value, cmd(ids[1]).return_value) == (-5, None)
    assert cmd(ids[0]).return_time is not None


def test_update_cmd_reports_an_unsuccessful_statement(gate, monkeypatch):
    monkeypatch.setattr(tallydesk, "customSql", lambda sql, params=None: False)
    assert tallydesk.updateCmd(5, 0) is None


def test_update_cmds_reports_a_failed_bulk_update(failing_command_model, capsys):
    assert tallydesk.updateCmds({1: "0"}) is None
    assert "('updateCmds==', RuntimeError('db gone'))" in capsys.readouterr().out


@pytest.mark.parametrize("body", ["", "ID=-1&Return=0&CMD=A\n", "Return=0&CMD=A\n"])
def test_records_without_a_command_change_nothing(client, gate, device, queue, body):
    dev = device()
    ids = queue(dev, "A")
    assert post(client, dev.sn, body).content == b"OK"
    assert cmd(ids[0]).return_value is None
    assert len(gate.saved) == 1


def test_results_for_another_devices_rows_are_refused(client, gate, device, queue, capsys):
    mine, other = device(), device()
    my_ids = queue(mine, "A")
    their_ids = queue(other, "B", "PutFile file/fw/main.gz\tmain.gz.tmp", "GetFile options.cfg")
    body = ("ID=%d&Return=0&CMD=A\nID=%d&Return=-9&CMD=B\nID=%d&Return=999999&CMD=PutFile\n"
            "ID=%d&Return=5&CMD=GetFile&FILENAME=options.cfg&SN=%s&Content=abc\n"
            % (my_ids[0], their_ids[0], their_ids[1], their_ids[2], other.sn))
    assert post(client, mine.sn, body).content == b"OK"
    assert cmd(my_ids[0]).return_value == 0
    assert [cmd(i).return_value for i in their_ids] == [None, None, None]
    assert rows_of(other) == ["B", "PutFile file/fw/main.gz\tmain.gz.tmp", "GetFile options.cfg"]
    assert "is not a command of this device" in capsys.readouterr().out


def test_information_with_a_foreign_id_still_describes_the_posting_device(client, gate, device, queue):
    mine, other = device(), device()
    theirs = queue(other, "INFO")[0]
    post(client, mine.sn, "ID=%d&Return=0&CMD=INFO\nFWVersion=Ver 9\n" % theirs)
    assert gate.info == [("FWVersion=Ver 9\n", "DEVCMD", False)]
    assert gate.saved[-1].sn == mine.sn
    assert cmd(theirs).return_value is None


def test_one_bad_record_does_not_lose_the_others(client, gate, device, queue, capsys):
    dev = device()
    ids = queue(dev, "A", "B", "C", "D", "E")
    body = ("ID=%d&Return=0&CMD=A\n"
            "ID=abc&Return=0&CMD=B\n"
            "ID=%d&Return=zero&CMD=B\n"
            "ID=%d&CMD=C\n"
            "ID=%d&Return=-3&CMD=D\n"
            "ID=%d&Return=0&Content\n"
            % (ids[0], ids[1], ids[2], ids[3], ids[4]))
    reply = post(client, dev.sn, body)
    assert reply.content == b"OK"
    assert [cmd(i).return_value for i in ids] == [0, None, None, -3, None]
    out = capsys.readouterr().out
    assert out.count("devpost==") >= 3
    assert len(gate.saved) == 1


def test_a_command_id_no_row_can_have_does_not_lose_the_other_records(client, gate, device, queue):
    dev = device()
    ids = queue(dev, "A", "B")
    body = ("ID=%d&Return=-4&CMD=A\n"
            "ID=99999999999999999999&Return=0&CMD=B\n"
            "ID=%d&Return=0&CMD=B\n" % (ids[0], ids[1]))
    assert post(client, dev.sn, body).content == b"OK"
    assert [cmd(i).return_value for i in ids] == [-4, 0]
    assert len(gate.saved) == 1


@pytest.mark.parametrize("code", ["99999999999999999999", "3000000000"])   # beyond 64 and 32 bits
def test_a_code_the_row_cannot_hold_does_not_lose_the_other_records(client, gate, device, queue, capsys, code):
    dev = device()
    ids = queue(dev, "A", "B", "C")
    body = ("ID=%d&Return=0&CMD=A\n"
            "ID=%d&Return=%s&CMD=B\n"
            "ID=%d&Return=-2&CMD=C\n" % (ids[0], ids[1], code, ids[2]))
    assert post(client, dev.sn, body).content == b"OK"
    assert [cmd(i).return_value for i in ids] == [0, None, -2]
    assert "devpost==" in capsys.readouterr().out
    assert len(gate.saved) == 1


def test_undecodable_body_is_parsed_from_its_bytes(client, gate, device, queue):
    dev = device(language="69")
    ids = queue(dev, "A")
    post(client, dev.sn, b"ID=%d&Return=-2&CMD=DATA \xff\n" % ids[0])
    assert cmd(ids[0]).return_value == -2


def test_gb18030_device_body_is_decoded_as_gb18030(client, gate, device, queue, monkeypatch):
    dev = device(language="83")
    ids = queue(dev, "A")
    seen = []
    real = tallydesk.parsePosts
    monkeypatch.setattr(tallydesk, "parsePosts", lambda data: seen.append(data) or real(data))
    post(client, dev.sn, ("ID=%d&Return=0&CMD=名字\n" % ids[0]).encode("gb18030"))
    assert seen == ["ID=%d&Return=0&CMD=名字\n" % ids[0]]
    assert cmd(ids[0]).return_value == 0


def test_info_result_goes_to_the_device_information(client, gate, device, queue):
    dev = device()
    ids = queue(dev, "INFO")
    post(client, dev.sn, "ID=%d&Return=0&CMD=INFO\n~DeviceName=Gate 7\nFWVersion=Ver 9\n" % ids[0])
    assert gate.info == [("~DeviceName=Gate 7\nFWVersion=Ver 9\n", "DEVCMD", False)]
    assert cmd(ids[0]).return_value == 0
    assert gate.saved[-1] is not None


def test_failure_still_answers_ok_and_skips_the_save(client, gate, device, queue, monkeypatch, settings, capsys):
    dev = device()
    ids = queue(dev, "A")

    def broken(rets):
        raise RuntimeError("store down")

    monkeypatch.setattr(tallydesk, "updateCmds", broken)
    settings.DEBUG = 0
    assert post(client, dev.sn, "ID=%d&Return=0&CMD=A\n" % ids[0]).content == b"OK"
    assert gate.saved == [] and capsys.readouterr().out == ""
    settings.DEBUG = 1
    post(client, dev.sn, "ID=%d&Return=0&CMD=A\n" % ids[0])
    assert "('devpost==', RuntimeError('store down'))" in capsys.readouterr().out


# ------------------------------------------------------- attendance-count proof

def punches(dev, count, day=datetime.datetime(2024, 3, 1, 8, 0, 0)):
    from mysite.quillo.models import Transaction

    for i in range(count):
        Transaction.objects.create(emp_code="1", terminal_sn=dev.sn, punch_state="0", verify_type=1,
                                   work_code="0", punch_time=day + datetime.timedelta(minutes=i))


VERIFY = ("ID=%d&Return=0&CMD=VERIFY SUM&StartTime=2024-03-01 00:00:00"
          "&EndTime=2024-03-01 23:59:59%s\n")


@pytest.mark.parametrize("stored, extra, counts, flag", [
    (9, "&AttlogSum=10&AttlogCount=8", ("8", 9), -1),
    (10, "&AttlogSum=10&AttlogCount=8", ("8", 10), 0),
    (3, "&AttlogCount=3", ("3", 3), 0),
])
def test_verify_sum_writes_a_proof_row(client, gate, device, queue, settings, stored, extra, counts, flag):
    from mysite.quillo.models import TransactionProofCmd

    settings.ACTIVE_CELERY = False
    dev = device()
    punches(dev, stored)
    ids = queue(dev, "VERIFY SUM")
    post(client, dev.sn, VERIFY % (ids[0], extra))
    proof = TransactionProofCmd.objects.get(terminal=dev)
    assert (proof.terminal_count, proof.server_count, proof.flag) == counts + (flag,)
    assert (proof.start_time, proof.end_time) == ("2024-03-01 00:00:00", "2024-03-01 23:59:59")
    assert cmd(ids[0]).return_value == 0


def test_verify_sum_without_attlog_count_stores_nothing_of_that_record(client, gate, device, queue, settings):
    from mysite.quillo.models import TransactionProofCmd

    settings.ACTIVE_CELERY = False
    dev = device()
    ids = queue(dev, "VERIFY SUM", "A")
    body = VERIFY % (ids[0], "&AttlogSum=10") + "ID=%d&Return=0&CMD=A\n" % ids[1]
    assert post(client, dev.sn, body).content == b"OK"
    assert not TransactionProofCmd.objects.exists()
    assert [cmd(i).return_value for i in ids] == [None, 0]


def test_verify_sum_goes_to_the_background_task(client, gate, device, queue, settings, monkeypatch):
    import mysite.quillo.tasks as tasks

    settings.ACTIVE_CELERY = True
    started = []
    monkeypatch.setattr(tasks.transaction_correction_recheck, "delay",
                        lambda device, record: started.append((device.sn, dict(record))))
    dev = device()
    ids = queue(dev, "VERIFY SUM")
    post(client, dev.sn, VERIFY % (ids[0], "&AttlogCount=3"))
    assert started and started[0][0] == dev.sn and started[0][1]["AttlogCount"] == "3"
    assert cmd(ids[0]).return_value == 0
