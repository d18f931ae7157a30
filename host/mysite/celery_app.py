"""The Celery application of the project.

Broker and result backend come from CELERY_BROKER_URL and
CELERY_RESULT_BACKEND. Tasks run eagerly (inside the caller) unless
CELERY_TASK_ALWAYS_EAGER=0; a worker then runs them:
``celery -A mysite.celery_app worker``.
"""
import os

from celery import Celery
from celery.signals import worker_init

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")

app = Celery("mysite")
app.config_from_object("django.conf:settings", namespace="CELERY")
app.autodiscover_tasks(["mysite.quillo"])


@worker_init.connect
def hold_data_folder(**kwargs):
    """A worker uses the data folder's database for as long as it runs: it holds the folder's
    lock (its pool's processes with it), so that a restore refuses while it runs. Its cache
    keys are made under its database's version, as the server's (mysite.upkeep.cache_origin),
    also where its data folder has no record of it."""
    from django.conf import settings

    from mysite.upkeep.cache_origin import use_database_key_version
    from mysite.upkeep.data_folder import Failed, hold_shared

    try:
        hold_shared(settings.VAR_DIR, "start the worker")
    except Failed as exc:
        raise SystemExit("celery: %s" % exc) from None
    use_database_key_version()
