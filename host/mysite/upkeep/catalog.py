"""Reading a database's catalog through tables of checks.

A check is (kind, query, removal): the query finds objects of one kind and gives, for each,
the name shown in a line and the quoted parts of the command that removes it; ``removal``
is that command, with those parts put in ("DROP VIEW {0}"). Each engine lists its checks in
tables (mysite.upkeep.postgres_engine, mariadb_engine), so that what a backup names and
what a restore refuses or keeps is read one way, from the database's own catalog.
"""
from mysite.upkeep.database_tools import Failed


def find(connection, checks, params=None, runs_as=False):
    """The objects ``checks`` find, as [(description, removal command)], in the order of the
    checks. Each query takes ``params`` (a dict) as its bound parameters, by name: a query's
    own % is then written %%. With ``runs_as`` each query's last column names who runs the
    removal (None: the server's own user), which each entry then ends with."""
    found = []
    with connection.cursor() as cursor:
        for kind, query, removal in checks:
            cursor.execute(query, params)
            for name, *parts in cursor.fetchall():
                entry = ("%s %s" % (kind, name), removal.format(*parts) if removal else None)
                found.append(entry + (parts[-1],) if runs_as else entry)
    return found


def named(found):
    """The descriptions of ``found``, for a line."""
    return ", ".join(what for what, *_ in found)


def removals(found):
    """The commands that remove ``found``, for a line."""
    return "; ".join(sql for _, sql, *_ in found if sql)


def verify(connection, state, found):
    """Failed, naming them, where a restore's result holds ``found`` (what its catalog shows
    besides the server's tables of ``state``) or lacks a table of ``state``."""
    name = connection.settings_dict["NAME"]
    if found:
        raise Failed("after the backup was put in, the database %s holds %s, which the server's migrations do not "
                     "make" % (name, named(found[:5])))
    missing = sorted(set(state.tables) - set(connection.introspection.table_names()))
    if missing:
        raise Failed("after the backup was put in, the database %s lacks table %s" % (name, missing[0]))
