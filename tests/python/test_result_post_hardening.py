"""Result posts that a terminal or an attacker could shape: a count check named with
another terminal's command id, and result records of very many fields."""
from urllib.parse import urlencode

import pytest

from mysite.quillo import tallydesk

VERIFY = ("ID=%d&Return=0&CMD=VERIFY SUM&StartTime=2024-03-01 00:00:00"
          "&EndTime=2024-03-01 23:59:59&AttlogCount=3\n")


def queue_one(dev, text):
    from mysite.quillo.models import TerminalCommand

    return TerminalCommand.objects.create(terminal=dev, content=text).id


def post_results(client, sn, body):
    return client.post("/quillo/devicecmd?" + urlencode({"SN": sn}), data=body.encode(),
                       content_type="text/plain")


def test_a_count_check_with_another_terminals_command_id_stores_no_proof(client, device, settings):
    from mysite.quillo.models import TerminalCommand, TransactionProofCmd

    settings.ACTIVE_CELERY = False
    owner, poster = device(), device()
    theirs = queue_one(owner, "VERIFY SUM AttLog StartTime=2024-03-01 00:00:00")
    mine = queue_one(poster, "VERIFY SUM AttLog StartTime=2024-03-01 00:00:00")

    assert post_results(client, poster.sn, VERIFY % theirs).content == b"OK"
    assert not TransactionProofCmd.objects.exists()
    assert TerminalCommand.objects.get(pk=theirs).return_value is None

    assert post_results(client, poster.sn, VERIFY % mine).content == b"OK"
    proof = TransactionProofCmd.objects.get()
    assert (proof.terminal_id, proof.terminal_count, proof.server_count) == (poster.pk, "3", 0)


def test_a_count_check_with_another_terminals_command_id_starts_no_task(client, device, settings, monkeypatch):
    import mysite.quillo.tasks as tasks

    settings.ACTIVE_CELERY = True
    started = []
    monkeypatch.setattr(tasks.transaction_correction_recheck, "delay",
                        lambda device, record: started.append(device.sn))
    owner, poster = device(), device()
    theirs = queue_one(owner, "VERIFY SUM")
    post_results(client, poster.sn, VERIFY % theirs)
    assert started == []


@pytest.mark.parametrize("fields", [20000, 60000])
def test_records_of_many_distinct_fields_keep_their_order_and_last_values(fields):
    body = "&".join("k%d=%d" % (i, i) for i in range(fields)) + "&k7=last&ID=5&Return=0&CMD=X"
    (record,) = tallydesk.parsePosts(body)
    keys = list(record)
    assert len(keys) == fields + 3
    assert keys[:3] == ["k0", "k1", "k2"] and keys[-3:] == ["ID", "Return", "CMD"]
    assert record["k7"] == "last" and record["k%d" % (fields - 1)] == str(fields - 1)
    assert tallydesk.parseAPost(body.replace("&", "\t"), "\t")["k7"] == "last"
