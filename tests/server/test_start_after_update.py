"""The first scripts/start after an update from the release whose cache key version was made of
the time of the database's first migration: the migrations give the database an identity,
its key version changes once, and the start drops what the cache held under the earlier
version, saying so as for a cache of unknown origin, not as one filled from another
database. The engine is the test run's (DB_ENGINE)."""
import subprocess
import sys

from installation import Installation, record_of

DID_NOT_SAY = ("start: the cache did not say which database filled it: its entries were dropped, so that terminals "
               "are read from this one")


def test_the_first_start_after_the_update_does_not_name_another_database(tmp_path, database):
    installation = Installation(tmp_path)
    installation.var.mkdir()
    env = dict(installation.env(database), DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="update")
    # The data folder as the earlier release's start left it: its migrations (this release's
    # last one taken back), then its check of the cache, which recorded the version made of
    # the first migration's time (this release's check makes the same of a database without
    # an identity).
    for command in (["-m", "django", "migrate", "--noinput"],
                    ["-m", "django", "migrate", "--noinput", "quillo", "0007_pin_label"],
                    ["-m", "mysite.upkeep.cache_origin"]):
        done = subprocess.run([sys.executable, *command], cwd=installation.var, env=env, timeout=300,
                              capture_output=True, text=True)
        assert done.returncode == 0 and "start: " not in done.stdout + done.stderr, done.stdout + done.stderr
    earlier = record_of(installation)["cache_version"]

    installation.start(database)
    try:
        said = installation.said()
    finally:
        installation.stop()
    assert DID_NOT_SAY in said.splitlines()
    assert "another database" not in said and "Traceback" not in said
    assert record_of(installation)["cache_version"] != earlier
