"""A terminal's cached state is forgotten through the one function beside its keys
(cache_key.drop_terminal_cache) on every road that must forget it: each road runs with
every entry of the terminal in the cache and leaves exactly the entries it does not
forget."""
import datetime

import pytest
from django.core.cache import cache
from django.db import connection

from mysite.quillo import cache_key, tallydesk
from mysite.quillo.comm import const
from mysite.quillo.models import Terminal

from terminal_io import run_gate

ENTRIES = {
    "record": cache_key.TERMINAL_CACHE,
    "last save": cache_key.TERMINAL_CACHE_LAST_ACTIVITY,
    "previous copy": cache_key.TERMINAL_CACHE_PREVIOUS,
    "contact": cache_key.TERMINAL_CACHE_CONTACT,
    "clock sync": cache_key.TERMINAL_CACHE_CLOCK_SYNC,
}
# What is left when the record alone is forgotten, and when the record and its save state are.
RECORD_FORGOTTEN = {"last save", "previous copy", "contact", "clock sync"}
ALL_FORGOTTEN = {"contact", "clock sync"}


def row_deleted(dev, rf, monkeypatch):
    dev.delete()


def row_saved(dev, rf, monkeypatch):
    dev.alias = "renamed"
    dev.save()


def row_gone_under_the_cached_record(dev, rf, monkeypatch):
    # As a restore or a hand at the database deletes it: no model signal runs.
    with connection.cursor() as cursor:
        cursor.execute("DELETE FROM %s WHERE id = %%s" % Terminal._meta.db_table, [dev.pk])
    with pytest.raises(Terminal.DoesNotExist):
        tallydesk.checkAndSave(cache.get(cache_key.TERMINAL_CACHE % dev.sn))


def cached_record_of_another_row(dev, rf, monkeypatch):
    stale = Terminal.objects.get(pk=dev.pk)
    stale.pk += 1000                           # as a cache kept across a switch of database
    with pytest.raises(Terminal.DoesNotExist):
        tallydesk.checkAndSave(stale)


def failed_write_of_changed_fields(dev, rf, monkeypatch):
    dev.alias = "renamed"

    def broken(self, *args, **kwargs):
        raise RuntimeError("database down")

    monkeypatch.setattr(Terminal, "save", broken)
    with pytest.raises(RuntimeError):
        tallydesk.checkAndSave(dev)


def handshake_of_a_remembered_refusal(dev, rf, monkeypatch):
    cache.set(cache_key.TERMINAL_CACHE % dev.sn, dev.sn)     # refused before its row was added
    record, _ = run_gate(rf.get("/quillo/cdata", {"SN": dev.sn, "options": "all"}))
    assert record.pk == dev.pk


ROADS = [
    (row_deleted, ALL_FORGOTTEN),
    (row_saved, RECORD_FORGOTTEN),
    (row_gone_under_the_cached_record, ALL_FORGOTTEN),
    (cached_record_of_another_row, ALL_FORGOTTEN),
    (failed_write_of_changed_fields, ALL_FORGOTTEN),
    (handshake_of_a_remembered_refusal, RECORD_FORGOTTEN),
]


@pytest.mark.parametrize("road, left", ROADS, ids=[road.__name__ for road, _ in ROADS])
def test_a_road_that_forgets_leaves_the_entries_it_does_not_forget(device, clock, rf, monkeypatch,
                                                                  road, left):
    dev = device(sn="FORGET001", fp_alg_ver="10")
    long_ago = clock.now - datetime.timedelta(seconds=const.DEVICE_UPDATE_FREQUENCY + 1)
    cache.set_many({pattern % dev.sn: long_ago for pattern in ENTRIES.values()})
    cache.set_many({cache_key.TERMINAL_CACHE % dev.sn: Terminal.objects.get(pk=dev.pk),
                    cache_key.TERMINAL_CACHE_PREVIOUS % dev.sn: Terminal.objects.get(pk=dev.pk)})
    road(dev, rf, monkeypatch)
    assert {name for name, pattern in ENTRIES.items() if cache.get(pattern % dev.sn) is not None} == left
