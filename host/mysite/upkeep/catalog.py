"""Reading a database's catalog through tables of checks.

A check is (kind, query, removal): the query finds objects of one kind and gives, for each,
the name shown in a line and the quoted parts of the command that removes it; ``removal``
is that command, with those parts put in ("DROP VIEW {0}"). Each engine lists its checks in
tables (mysite.upkeep.postgres_engine, mariadb_engine), so that what a backup names and
what a restore refuses or keeps is read one way, from the database's own catalog.
"""


def find(connection, checks, params=None):
    """The objects ``checks`` find, as [(description, removal command)], in the order of the
    checks. Each query takes ``params`` (a dict) as its bound parameters, by name: a query's
    own % is then written %%."""
    found = []
    with connection.cursor() as cursor:
        for kind, query, removal in checks:
            cursor.execute(query, params)
            for name, *parts in cursor.fetchall():
                found.append(("%s %s" % (kind, name), removal.format(*parts) if removal else None))
    return found


def named(found):
    """The descriptions of ``found``, for a line."""
    return ", ".join(what for what, _ in found)


def removals(found):
    """The commands that remove ``found``, for a line."""
    return "; ".join(sql for _, sql in found if sql)
