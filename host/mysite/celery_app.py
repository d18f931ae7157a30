"""The Celery application of the project.

Broker and result backend come from CELERY_BROKER_URL and
CELERY_RESULT_BACKEND. Tasks run eagerly (inside the caller) unless
CELERY_TASK_ALWAYS_EAGER=0; a worker then runs them:
``celery -A mysite.celery_app worker``.
"""
import os

from celery import Celery

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")

app = Celery("mysite")
app.config_from_object("django.conf:settings", namespace="CELERY")
app.autodiscover_tasks(["mysite.quillo"])
