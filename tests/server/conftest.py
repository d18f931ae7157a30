"""Fixtures of the tests that run the server and the operator's scripts."""
import pytest


@pytest.fixture
def database():
    """A database of the run's engine (DB_ENGINE) of the test's own, dropped at its end."""
    from installation import ENGINE, Database

    made = Database(ENGINE)
    yield made
    made.drop()
