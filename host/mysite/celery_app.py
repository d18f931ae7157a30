"""The Celery application of the project.

Broker and result backend come from CELERY_BROKER_URL and
CELERY_RESULT_BACKEND. Tasks run eagerly (inside the caller) unless
CELERY_TASK_ALWAYS_EAGER=0; a worker then runs them:
``celery -A mysite.celery_app worker``.
"""
import os

from celery import Celery
from celery.signals import worker_init, worker_process_init

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")

app = Celery("mysite")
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
    from django.conf import settings

    from mysite.upkeep.cache_origin import use_database_key_version
    from mysite.upkeep.database_lock import hold
    from mysite.upkeep.database_tools import Failed

    try:
        hold(settings.VAR_DIR, "worker", "start the worker")
    except Failed as exc:
        raise SystemExit("celery: %s" % exc) from None
    use_database_key_version()
