"""Queue writes at the database: one statement per command, one transaction per
multi-device builder call, one device read per re-collection."""
import datetime
import threading

import pytest
from django.db import IntegrityError, connection
from django.test.utils import CaptureQueriesContext

from mysite.core import orderloom
from mysite.quillo.models import DeviceEmployee, Terminal, TerminalCommand
from mysite.utils import queue_each, saveCmd


def _statements(queries):
    return [q["sql"].split()[0].upper() for q in queries.captured_queries]


@pytest.mark.parametrize("key_of", [
    lambda t: t, lambda t: t.pk, lambda t: t.sn, lambda t: str(t.pk),
], ids=["record", "id", "sn", "id-text"])
def test_saveCmd_is_one_statement(device, key_of):
    dev = device(sn="ONESTMT01")
    when = datetime.datetime(2030, 4, 5, 6, 7, 8)
    with CaptureQueriesContext(connection) as queries:
        row_id = saveCmd(key_of(dev), "CHECK", when)
    assert _statements(queries) == ["INSERT"]
    row = TerminalCommand.objects.get(pk=row_id)
    assert (row.terminal_id, row.content, row.commit_time, row.transfer_time,
            row.return_time, row.return_value) == (dev.pk, "CHECK", when, None, None, None)


@pytest.mark.parametrize("devkey", [2**31, -2**31 - 1, 2**70, str(2**31), "9" * 30, "0"])
def test_saveCmd_ids_no_key_can_hold_name_no_terminal(db, devkey):
    with pytest.raises(Terminal.DoesNotExist):
        saveCmd(devkey, "INFO")
    assert not TerminalCommand.objects.exists()


@pytest.mark.django_db(transaction=True)
def test_multi_device_queue_keeps_what_was_written_before_a_failure(device):
    first, second = device(product_type=1), device(product_type=1)
    with pytest.raises(Terminal.DoesNotExist):
        orderloom.appendDevCmdNew([first.sn, second.sn, "MISSING", first.sn], "DATA DEL_USER PIN=8")
    assert connection.get_autocommit() and not connection.in_atomic_block
    assert list(TerminalCommand.objects.order_by("id").values_list("terminal_id", flat=True)) == [
        first.pk, second.pk]
    assert set(DeviceEmployee.objects.values_list("terminal_sn", flat=True)) == {first.sn, second.sn}


@pytest.mark.django_db(transaction=True)
def test_queue_each_runs_every_write_and_rolls_back_only_the_failing_one(device):
    dev = device()

    def write(n):
        saveCmd(dev, "C%d" % n)
        if n == 2:
            raise RuntimeError("no more")

    with pytest.raises(RuntimeError):
        queue_each(range(5), write)
    assert list(TerminalCommand.objects.order_by("id").values_list("content", flat=True)) == ["C0", "C1"]
    queue_each(range(3), lambda n: saveCmd(dev, "D%d" % n))
    assert TerminalCommand.objects.filter(content__startswith="D").count() == 3


@pytest.mark.django_db(transaction=True)
def test_a_terminal_deleted_before_its_turn_fails_only_its_own_command(device):
    """The builder holds the record of a terminal that is deleted meanwhile (a cached
    record): its insert finds no terminal, and the commands of the others stay queued."""
    first, second, gone = device(), device(), device()
    Terminal.objects.filter(pk=gone.pk).delete()
    with pytest.raises(Terminal.DoesNotExist):
        queue_each([first, second, gone], lambda dev: saveCmd(dev, "INFO"))
    queued = TerminalCommand.objects.values_list("terminal_id", flat=True)
    assert sorted(queued) == sorted([first.pk, second.pk])


@pytest.mark.django_db(transaction=True)
def test_a_terminal_deleted_by_another_connection_during_the_batch(device, monkeypatch):
    """Another connection deletes a terminal right after its command was written, before
    the batch commits. The batch still commits what it queued for the others; the deletion
    waits for the batch on PostgreSQL and MariaDB and takes the terminal's commands with it
    or fails as a whole, so no command is left without its terminal."""
    if connection.vendor == "sqlite":
        pytest.skip("SQLite lets no other connection write during the batch")
    first, doomed, last = device(), device(), device()
    real = saveCmd
    deleter = []

    def delete_terminal():
        try:
            Terminal.objects.filter(pk=doomed.pk).delete()
        except IntegrityError:  # the batch's command of the terminal holds it
            pass
        finally:
            connection.close()

    def save_then_delete(devkey, *args, **kwargs):
        row_id = real(devkey, *args, **kwargs)
        if devkey == doomed.pk:
            deleter.append(threading.Thread(target=delete_terminal))
            deleter[0].start()
            deleter[0].join(timeout=1.0)   # finished, or waiting for the batch
        return row_id

    monkeypatch.setattr("mysite.utils.saveCmd", save_then_delete)
    orderloom.appendDevCmdNew([first.sn, doomed.sn, last.sn], "INFO")
    deleter[0].join(timeout=30)
    assert not deleter[0].is_alive()
    queued = set(TerminalCommand.objects.values_list("terminal_id", flat=True))
    assert {first.pk, last.pk} <= queued
    assert queued <= set(Terminal.objects.values_list("pk", flat=True))


def test_classic_recollection_reads_the_device_once(device):
    dev = device(product_type=1, log_stamp="99")
    with CaptureQueriesContext(connection) as queries:
        orderloom.reloadLogDataCmd(dev)
    reads = [q["sql"] for q in queries.captured_queries if q["sql"].upper().startswith("SELECT")]
    terminal = connection.ops.quote_name(Terminal._meta.db_table)
    assert sum(terminal in sql.split("FROM", 1)[1].split()[0] for sql in reads) == 1
    dev.refresh_from_db()
    assert dev.log_stamp == "0"
    assert list(TerminalCommand.objects.filter(terminal=dev).values_list("content", flat=True)) == ["CHECK LOG"]
