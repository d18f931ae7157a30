"""Fixtures of the tests that run the server and the operator's scripts."""
import pytest


@pytest.fixture
def database():
    """A database of the run's engine (DB_ENGINE) of the test's own, dropped at its end."""
    from installation import ENGINE, Database

    made = Database(ENGINE)
    yield made
    made.drop()


@pytest.fixture
def served(tmp_path, database):
    """An installation whose terminal SERVED_SN stored 20 punches, all of them in the backup
    ``served.backup``; the server stopped."""
    from installation import SERVED_SN, served_with_backup

    made = served_with_backup(tmp_path, database, SERVED_SN)
    yield made
    made.stop()
