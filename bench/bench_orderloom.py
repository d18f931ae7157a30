"""Command builder: person-independent commands queued for 1,000 devices, each beside a
raw bulk insert of the same command rows in the same run.

- set_options for 1,000 panels (one "SET OPTIONS" row each, one host queue write each);
- reloadLogDataCmd for 1,000 panels (device look-up, one table query row each);
- reloadLogDataCmd for 1,000 classic terminals (look-up, stamp reset saved, "CHECK LOG"
  through the queue entry, wake-up).

The reference is TerminalCommand.objects.bulk_create of the same texts for the same
devices, so the ratio shows what building and queuing one command at a time costs.

Runs under bench/run.py (workloads()); it migrates the benchmark database first.
"""
import datetime

DEVICES = 1000


def _devices(prefix, **fields):
    from mysite.quillo.models import Terminal

    wanted = ["%s%04d" % (prefix, n) for n in range(DEVICES)]
    existing = set(Terminal.objects.filter(sn__in=wanted).values_list("sn", flat=True))
    Terminal.objects.bulk_create(
        [Terminal(sn=sn, alias=sn, **fields) for sn in wanted if sn not in existing])
    return list(Terminal.objects.filter(sn__in=wanted).order_by("id"))


def _bulk(devices, text):
    from mysite.quillo.models import TerminalCommand

    def run():
        now = datetime.datetime.now()
        TerminalCommand.objects.bulk_create(
            [TerminalCommand(terminal_id=dev.pk, content=text, commit_time=now) for dev in devices])

    return run


def _per_row_floor(devices, text):
    """The same rows, one INSERT per row through the driver, in one transaction: the floor
    of queuing one command per call (one round trip per row)."""
    from django.db import connection, transaction

    from mysite.quillo.models import TerminalCommand

    def run():
        now = datetime.datetime.now()
        mark = "?" if connection.vendor == "sqlite" else "%s"
        sql = "INSERT INTO %s (terminal_id, content, commit_time) VALUES (%s,%s,%s)" % (
            TerminalCommand._meta.db_table, mark, mark, mark)
        value = now if connection.vendor != "sqlite" else str(now)
        with transaction.atomic():
            cursor = connection.connection.cursor()
            for dev in devices:
                cursor.execute(sql, (dev.pk, text, value))
            cursor.close()

    return run


def workloads():
    from django.core.management import call_command

    from mysite.core import orderloom

    call_command("migrate", verbosity=0, interactive=False)
    panels = _devices("BENCHOLP", product_type=25)
    classic = _devices("BENCHOLC", product_type=1)

    def set_options():
        for dev in panels:
            orderloom.set_options(dev.id, "AntiPassback=0")

    def reload_panels():
        for dev in panels:
            orderloom.reloadLogDataCmd(dev)

    def reload_classic():
        for dev in classic:
            orderloom.reloadLogDataCmd(dev)

    def in_one_transaction(fn):
        # A caller queuing to many devices at once (an operator's action) wraps the calls
        # in one transaction, as the multi-device builders do themselves.
        def run():
            from django.db import transaction

            with transaction.atomic():
                fn()
        return run

    return [
        ("orderloom set_options x1000, one transaction", in_one_transaction(set_options),
         "bulk insert of the same 1000 rows", _bulk(panels, "SET OPTIONS AntiPassback=0")),
        ("orderloom set_options x1000, one transaction", in_one_transaction(set_options),
         "driver INSERT per row, one transaction", _per_row_floor(panels, "SET OPTIONS AntiPassback=0")),
        ("orderloom reloadLogDataCmd classic x1000, one tr.", in_one_transaction(reload_classic),
         "bulk insert of the same 1000 rows", _bulk(classic, "CHECK LOG")),
        ("orderloom set_options x1000", set_options,
         "bulk insert of the same 1000 rows", _bulk(panels, "SET OPTIONS AntiPassback=0")),
        ("orderloom reloadLogDataCmd panels x1000", reload_panels,
         "bulk insert of the same 1000 rows",
         _bulk(panels, "DATA QUERY tablename=transaction,fielddesc=*,filter=*")),
        ("orderloom reloadLogDataCmd classic x1000", reload_classic,
         "bulk insert of the same 1000 rows", _bulk(classic, "CHECK LOG")),
    ]
