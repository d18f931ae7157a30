"""The static files of the admin pages, collected into STATIC_ROOT by scripts/start (the server
serves them itself): Django's collectstatic, a stop or a failure said in one line
(mysite.upkeep.stops).

    python -m mysite.upkeep static_files
"""
import os

import django
from django.core.management import call_command

from mysite.upkeep import stops


def _collect():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    django.setup()
    call_command("collectstatic", interactive=False, verbosity=0)


def main(argv=()):
    return stops.run("start", _collect, lambda: "the database is migrated; the server was not started",
                     during="collecting the static files")
