"""The engine of a connection: its class (mysite.upkeep.engine_base) of
mysite.upkeep.sqlite_engine, postgres_engine or mariadb_engine, by Django's vendor name."""
from mysite.upkeep.mariadb_engine import MariaDB
from mysite.upkeep.postgres_engine import PostgreSQL
from mysite.upkeep.sqlite_engine import SQLite

ENGINES = {"sqlite": SQLite, "postgresql": PostgreSQL, "mysql": MariaDB}


def of(connection):
    """The engine of the database of ``connection``."""
    return ENGINES[connection.vendor](connection)
