"""Background tasks of the terminal app."""
import datetime
import logging

from mysite.celery_app import ServingTask, app

logger = logging.getLogger(__name__)


class TerminalArgTask(ServingTask):
    """Run eagerly, the task gets the caller's own device record (no
    serialisation round trip). Through a broker a Terminal argument travels
    as its primary key (JSON carries no model instances) and the task reads
    the row again."""

    abstract = True

    def apply_async(self, args=None, kwargs=None, task_id=None, producer=None,
                    link=None, link_error=None, shadow=None, **options):
        if self.app.conf.task_always_eager:
            return self.apply(args, kwargs, task_id=task_id, link=link, link_error=link_error, **options)
        from .models import Terminal

        args = [a.pk if isinstance(a, Terminal) else a for a in (args or ())]
        return super().apply_async(args=args, kwargs=kwargs, task_id=task_id, producer=producer,
                                   link=link, link_error=link_error, shadow=shadow, **options)


def _recheck(device, record_map):
    from .models import Terminal, Transaction, TransactionProofCmd

    if not isinstance(device, Terminal):
        device = Terminal.objects.get(pk=device)
    start = record_map["StartTime"]
    end = record_map["EndTime"]
    server_count = Transaction.objects.filter(
        terminal_sn=device.sn, punch_time__gte=start, punch_time__lte=end).count()
    if "AttlogSum" in record_map:
        terminal_count = int(record_map["AttlogSum"])
    elif "AttlogCount" in record_map:
        terminal_count = int(record_map["AttlogCount"])
    else:
        terminal_count = 0
    missing = server_count < terminal_count
    TransactionProofCmd.objects.create(
        terminal=device,
        action_time=datetime.datetime.now(),
        start_time=start,
        end_time=end,
        terminal_count=record_map["AttlogCount"],
        server_count=server_count,
        flag=-1 if missing else 0,
    )
    if missing:
        # The server lacks punches of that period: ask the terminal again.
        from mysite.core.orderloom import reloadLogAppointDataCmd

        reloadLogAppointDataCmd(device, start, end, "")


@app.task(base=TerminalArgTask, name="mysite.quillo.tasks.transaction_correction_recheck")
def transaction_correction_recheck(device, record_map):
    """Compare the terminal's punch count of a period with the stored one,
    record the result, and re-collect the period when punches are missing."""
    try:
        _recheck(device, record_map)
    except Exception:  # noqa: BLE001 - a background check must not fail its caller
        logger.exception("transaction count recheck failed for %r", getattr(device, "sn", device))
    return None
