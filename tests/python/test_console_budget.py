"""The console lines of one request: a view prints the first lines of each kind that its
per-line work gives, then one summary line per kind for the rest, when it ends."""
import pytest

from terminal_io import post
from mysite.quillo import tallydesk

pytestmark = pytest.mark.django_db

ERROR_LOG = "[*]Error log line not stored:"


def more(count, kind):
    return '[*]... and %d more lines like "%s"' % (count, kind)


def post_results(client, sn, body):
    return client.post("/quillo/devicecmd?SN=%s" % sn, data=body.encode(), content_type="text/plain")


def test_error_log_lines_of_a_request_stop_after_the_first_eight(client, device, capsys):
    d = device()
    body = "\r\n" * 20 + "ERRORLOG x\n" * 3
    for _ in range(2):  # the second request starts a budget of its own
        assert post(client, body, SN=d.sn, table="ERRORLOG").content == b"OK:0\n"
        assert capsys.readouterr().out.splitlines() == (
            ["('%s', 'no table word', '\\r', None)" % ERROR_LOG] * 8 + [more(15, ERROR_LOG)])
    # Called by the host on its own, outside any request, the parser prints every line.
    for _ in range(10):
        tallydesk.line2error_log(d, "\r")
    assert capsys.readouterr().out.count(ERROR_LOG) == 10


def test_command_result_lines_have_a_budget_per_kind(client, device, capsys):
    d = device()
    foreign = ["ID=%d&Return=0&CMD=DATA" % (900000 + i) for i in range(12)]
    bad = ["ID=1&Return=x&CMD=DATA"] * 9
    body = "\n".join(foreign + bad) + "\n"
    for _ in range(2):
        assert post_results(client, d.sn, body).content == b"OK"
        assert capsys.readouterr().out.splitlines() == (
            ["('devpost=', 'command %d is not a command of this device')" % (900000 + i) for i in range(8)]
            + ["""('devpost==', ValueError("invalid literal for int() with base 10: 'x'"))"""] * 8
            + [more(4, "devpost="), more(1, "devpost==")])


def test_operation_data_lines_of_a_request(client, device, capsys):
    d = device()
    assert post(client, "\r\n" * 11 + "\r", SN=d.sn, table="OPERLOG").content == b"OK:0\n"
    assert capsys.readouterr().out.splitlines() == [
        "('[*]Operation data line not stored:', %d, ValueError('operation-data line without fields'))" % n
        for n in range(1, 9)] + [more(4, "[*]Operation data line not stored:")]


def test_the_summary_follows_a_request_that_fails(client, device, monkeypatch, capsys):
    def answer_store(request, device):
        for _ in range(10):
            tallydesk.line2error_log(device, "\r")
        raise RuntimeError("store down")

    monkeypatch.setattr(tallydesk, "saveAccTableData", answer_store)
    d = device()
    with pytest.raises(RuntimeError):
        client.get("/quillo/querydata?SN=%s&type=tabledata&tablename=errorlog" % d.sn)
    lines = capsys.readouterr().out.splitlines()
    # The summary counts lines printed before it, so it comes last even when the request fails.
    assert lines[-1] == more(2, ERROR_LOG) and len(lines) == 9
