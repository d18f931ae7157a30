"""The Celery application of the project.

Broker and result backend come from CELERY_BROKER_URL and
CELERY_RESULT_BACKEND. Tasks run eagerly (inside the caller) unless
CELERY_TASK_ALWAYS_EAGER=0; a worker then runs them:
``celery -A mysite.celery_app worker``.
"""
import os

from celery import Celery, Task
from celery.signals import worker_init, worker_process_init
from django.conf import settings

from mysite.upkeep import database_lock
from mysite.upkeep.cache_origin import use_database_key_version
from mysite.upkeep.database_tools import Failed

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")


class ServingTask(Task):
    """A task runs only while its process holds the database's lock, taken again first where
    the database ended its session (a restart), as a server's worker does before a request;
    while it cannot be (a restore holds it), the task fails in one line, the database
    untouched. (A signal's receiver cannot keep a task from running: Celery logs what it
    raises and runs the task.)"""

    throws = (Failed,)

    def __call__(self, *args, **kwargs):
        held = database_lock.held
        if held is not None and not (held.serves() or held.take_again()):
            raise Failed("the lock of the database %s is not held: the task was not run" % held.lock.database)
        return super().__call__(*args, **kwargs)


app = Celery("mysite", task_cls=ServingTask)
app.config_from_object("django.conf:settings", namespace="CELERY")
app.autodiscover_tasks(["mysite.quillo"])


@worker_init.connect
@worker_process_init.connect
def hold_database(**kwargs):
    """A worker serves the data folder's database for as long as it runs: it holds the
    database's lock, and so does each process of its pool (mysite.upkeep.database_lock), so
    that a restore refuses while it runs. Its cache keys are made under its database's
    version, as the server's (mysite.upkeep.cache_origin), also where its data folder has no
    record of it."""
    try:
        database_lock.hold(settings.VAR_DIR, "worker", "start the worker")
    except Failed as exc:
        raise SystemExit("celery: %s" % exc) from None
    use_database_key_version()
