"""The engines' modules by Django's vendor name (mysite.upkeep.sqlite_engine, postgres_engine,
mariadb_engine), each with the same few functions: write a backup, read a backup's rows as a
restore reads them, load them, read the catalog. And the dump of the server's tables of a
database server that both a backup writes and a restore saves of what it replaces."""
from mysite.upkeep import mariadb_engine, postgres_engine, sqlite_engine
from mysite.upkeep.backup_files import write_whole
from mysite.upkeep.database_tools import Failed

ENGINES = {"sqlite": sqlite_engine, "postgresql": postgres_engine, "mysql": mariadb_engine}


def read_backup(connection, path, shown):
    """(State, [what it holds besides the server's tables]) of the backup ``path`` of the
    configured database's kind, read whole as a restore reads it (lines name it ``shown``);
    Failed where a restore would not take it."""
    if connection.vendor == "mysql":
        return mariadb_engine.read_backup(path, shown, connection)
    return ENGINES[connection.vendor].read_backup(path, shown)


def write_dump(connection, folder, stem, state, purpose, before_name=None, progress=None):
    """A dump of the server's tables of ``state`` in the configured PostgreSQL or MariaDB
    database, written whole into ``folder`` and read back as a restore reads it before it
    takes its name; returns its path."""
    module = ENGINES[connection.vendor]
    tool = "pg_dump" if connection.vendor == "postgresql" else "mariadb-dump"

    def write(path):
        module.write_backup(connection.settings_dict, path, state, purpose)
        try:
            read_backup(connection, path, path)
        except Failed as exc:
            raise Failed("the dump %s wrote would not be taken by a restore: %s" % (tool, exc)) from None

    return write_whole(folder, stem, module.SUFFIX, write, before_name, progress)
