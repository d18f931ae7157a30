"""Writes that lose a race for a lock: told by the driver's code, and run again whole as a
transaction of their own until they win or the attempts are spent."""
import sqlite3
import threading
import time

import pytest
from django.db import DatabaseError, OperationalError, connection, transaction

from mysite.core import _sql
from mysite.core._sql import in_transaction, isDBLockRace
from mysite.personnel.models import Area


class DriverError(Exception):
    """A driver's error carrying one of the codes drivers give."""

    def __init__(self, message, **code):
        super().__init__(message)
        self.__dict__.update(code)


def wrapped(driver_error):
    """The driver's error as Django raises it: its own class, from the driver's."""
    try:
        raise OperationalError(*driver_error.args) from driver_error
    except OperationalError as e:
        return e


@pytest.mark.parametrize("error, race", [
    (DriverError("database is locked", sqlite_errorcode=5), True),             # SQLITE_BUSY
    (DriverError("database is locked", sqlite_errorcode=517), True),           # SQLITE_BUSY_SNAPSHOT
    (DriverError("database table is locked", sqlite_errorcode=262), True),     # SQLITE_LOCKED_SHAREDCACHE
    (DriverError("UNIQUE constraint failed", sqlite_errorcode=2067), False),
    (DriverError("disk I/O error", sqlite_errorcode=10), False),
    (DatabaseError(1213, "Deadlock found when trying to get lock"), True),
    (DatabaseError(1205, "Lock wait timeout exceeded"), True),
    (DatabaseError(1062, "Duplicate entry"), False),
    (DriverError("deadlock detected", sqlstate="40P01"), True),
    (DriverError("could not serialize access", sqlstate="40001"), True),
    (DriverError("duplicate key value", sqlstate="23505"), False),
    (DriverError("canceling statement due to lock timeout", sqlstate="55P03"), False),
    (wrapped(DriverError("deadlock detected", sqlstate="40P01")), True),
    (RuntimeError("database is locked"), False),       # no code: the words never decide
    ("Deadlock found when trying to get lock", False),
])
def test_a_lost_lock_race_is_told_by_the_drivers_code(error, race):
    assert isDBLockRace(error) is race


@pytest.fixture
def pauses(monkeypatch):
    """The pauses between attempts, recorded instead of slept."""
    taken = []
    monkeypatch.setattr(_sql.time, "sleep", taken.append)
    return taken


RACE = DriverError("deadlock detected", sqlstate="40P01")


@pytest.mark.django_db(transaction=True)
def test_a_lost_race_runs_the_work_again_after_a_growing_jittered_pause(pauses):
    calls = []

    def work():
        calls.append(connection.in_atomic_block)
        Area.objects.create(area_name="attempt %d" % len(calls), area_code="A%d" % len(calls))
        if len(calls) < 3:
            raise RACE
        return "stored"

    assert in_transaction(work) == "stored"
    assert calls == [True, True, True]
    # Each failed attempt was rolled back whole.
    assert list(Area.objects.filter(area_code__startswith="A").values_list("area_code", flat=True)) == ["A3"]
    assert len(pauses) == 2
    assert all(0 <= p <= _sql.LOCK_RACE_PAUSE * 2 ** n for n, p in enumerate(pauses))


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("error, attempts", [
    (RACE, _sql.LOCK_RACE_ATTEMPTS),        # a race on every attempt: given up on at last
    (ValueError("bad value"), 1),           # any other failure: at once
    (DriverError("duplicate key value", sqlstate="23505"), 1),
])
def test_the_error_is_raised_when_it_is_no_race_or_the_attempts_are_spent(pauses, error, attempts):
    calls = []

    def work():
        calls.append(1)
        raise error

    with pytest.raises(type(error)):
        in_transaction(work)
    assert len(calls) == attempts and len(pauses) == attempts - 1


@pytest.mark.django_db(transaction=True)
def test_inside_the_callers_transaction_nothing_is_run_again(pauses):
    calls = []

    def work():
        calls.append(1)
        raise RACE

    with pytest.raises(DriverError), transaction.atomic():
        in_transaction(work)
    assert calls == [1] and pauses == []


@pytest.mark.django_db(transaction=True)
def test_two_transactions_that_meet_both_end_stored(monkeypatch):
    """Two writers take the same two rows in opposite orders. On PostgreSQL and MariaDB the
    database breaks the deadlock by failing one of them; on SQLite the second waits for the
    first's write lock past its busy timeout. Either way the loser runs again and both
    writes are stored."""
    first = Area.objects.create(area_name="first", area_code="F1")
    second = Area.objects.create(area_name="second", area_code="S1")
    meeting = threading.Barrier(2)
    failures, pauses = [], []
    real_sleep = time.sleep
    monkeypatch.setattr(_sql.time, "sleep", lambda seconds: pauses.append(real_sleep(seconds)))

    def rename(rows, name):
        def work():
            for n, row in enumerate(rows):
                Area.objects.select_for_update().get(pk=row.pk)
                Area.objects.filter(pk=row.pk).update(area_name=name)
                if n == 0:
                    try:
                        meeting.wait(timeout=0.5)
                    except threading.BrokenBarrierError:
                        pass

        try:
            if connection.vendor == "sqlite":
                with connection.cursor() as cursor:
                    cursor.execute("PRAGMA busy_timeout = 200")
            in_transaction(work)
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(exc)
        finally:
            connection.close()

    writers = [threading.Thread(target=rename, args=([first, second], "one")),
               threading.Thread(target=rename, args=([second, first], "two"))]
    for w in writers:
        w.start()
    for w in writers:
        w.join(timeout=30)
    assert not failures
    assert pauses               # one of them lost and ran again
    names = set(Area.objects.filter(pk__in=[first.pk, second.pk]).values_list("area_name", flat=True))
    assert len(names) == 1      # the last writer wrote both rows


@pytest.mark.django_db(transaction=True)
def test_a_busy_sqlite_database_is_a_lost_race():
    if connection.vendor != "sqlite":
        pytest.skip("SQLite's own busy result")
    holder = sqlite3.connect(connection.settings_dict["NAME"], timeout=0)
    holder.execute("BEGIN IMMEDIATE")
    try:
        contender = sqlite3.connect(connection.settings_dict["NAME"], timeout=0)
        with pytest.raises(sqlite3.OperationalError) as info:
            contender.execute("BEGIN IMMEDIATE")
        contender.close()
    finally:
        holder.rollback()
        holder.close()
    assert isDBLockRace(info.value) and isDBLockRace(wrapped(info.value))
