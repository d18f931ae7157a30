"""PostgreSQL: backups of the server's tables (pg_dump's custom dump), restores that make the
server's schema anew, and the catalog checks both read.

A restore never hands the dump's SQL to a client. In one transaction it drops the server's
schema whole (its owner may drop, with CASCADE, whatever anybody made in it: tables,
functions, operators, types, collations, text-search objects), makes it again, runs the
server's own migrations in it (mysite.upkeep.schema_state) and copies in only the rows of
the dump's table data (COPY's text, data and nothing else; mysite.upkeep.postgres_dump_text)
and its sequences' values. Before it commits, the catalog must show nothing but what the
migrations make (an allow-list: the server's tables with their indexes, constraints and
sequences, read and changed by the server's role alone); anything else rolls it all back.

What lies outside the schema and changes what the server reads, where it finds it, or who
else reads it (another schema, an extension, an event trigger, a publication, default
privileges that grant the server's new tables to others, a setting of the server's role or
database) is refused before anything changes, in one line naming the command that removes
each: a restore does not reach outside the schema it replaces.

The checks are tables of (kind, query, removal command) read by mysite.upkeep.catalog; a
query names the server's tables as %(tables)s, and those of the schema mark with {mine} where
a condition on the object's owner goes (its column the table's last field).
"""
from mysite.upkeep import catalog
from mysite.upkeep.backup_files import read_as_backup
from mysite.upkeep.database_tools import Failed, pg_access, run, tool
from mysite.upkeep.postgres_dump_text import SCHEMA, DataReader, check_listing, read_migrations
from mysite.upkeep.schema_state import MIGRATIONS_TABLE, state_of

NAME = "postgres"
SUFFIX = ".dump"


def _q(column):
    """SQL that quotes the name in ``column`` as an identifier, always in double quotes."""
    return "'\"' || replace(%s, '\"', '\"\"') || '\"'" % column


# Settings of the server's role or database that change nothing the server reads or who reads
# it (the time limits a restore's session lifts for itself, SESSION_LIMITS). Any other one
# refuses a restore: search_path (where its tables are found), default_transaction_read_only
# (nothing could be written), role, row_security and the like.
HARMLESS_SETTINGS = ["timezone", "datestyle", "intervalstyle", "lc_messages", "lc_monetary", "lc_numeric", "lc_time",
                     "extra_float_digits", "application_name", "client_min_messages", "work_mem",
                     "maintenance_work_mem", "temp_buffers", "hash_mem_multiplier", "jit", "random_page_cost",
                     "seq_page_cost", "effective_cache_size", "effective_io_concurrency", "statement_timeout",
                     "lock_timeout", "idle_in_transaction_session_timeout", "idle_session_timeout",
                     "log_min_duration_statement", "log_statement", "log_min_messages", "log_min_error_statement",
                     "log_duration"]
SESSION_LIMITS = ["statement_timeout", "lock_timeout", "idle_in_transaction_session_timeout", "idle_session_timeout"]

_WHERE_FOUND = "changes where its tables are found"
_WHAT_READ = "changes what the server reads or who else reads it"
_HOW_SESSIONS_RUN = "changes how the server's sessions read and write"


def _settings(which, why):
    """The check of the settings of the server's role or database whose name (s.name) the
    condition ``which`` picks. "a search_path set for role r in database d": the kind is the
    article."""
    return ("a", "SELECT s.name || ' set for ' || CASE WHEN s.rolname IS NOT NULL AND s.datname IS NOT NULL "
                 "THEN 'role ' || s.rolname || ' in database ' || s.datname WHEN s.rolname IS NOT NULL THEN 'role ' "
                 "|| s.rolname WHEN s.datname IS NOT NULL THEN 'database ' || s.datname ELSE 'every role' END, "
                 "CASE WHEN s.rolname IS NOT NULL AND s.datname IS NOT NULL THEN 'ROLE ' || %s || ' IN DATABASE ' "
                 "|| %s WHEN s.rolname IS NOT NULL THEN 'ROLE ' || %s WHEN s.datname IS NOT NULL THEN 'DATABASE ' "
                 "|| %s ELSE 'ROLE ALL' END, s.name FROM (SELECT r.rolname, d.datname, lower(split_part(c, '=', 1)) "
                 "AS name FROM pg_db_role_setting x LEFT JOIN pg_roles r ON r.oid = x.setrole "
                 "LEFT JOIN pg_database d ON d.oid = x.setdatabase, unnest(x.setconfig) AS c "
                 "WHERE (d.datname = current_database() OR x.setdatabase = 0) "
                 "AND (r.rolname = current_user OR x.setrole = 0)) AS s WHERE %s ORDER BY 1"
            % (_q("s.rolname"), _q("s.datname"), _q("s.rolname"), _q("s.datname"), which),
            "ALTER {0} RESET {1}", why)


# (kind, query, removal, why): what lies outside the server's schema.
OUTSIDE = [
    ("schema", "SELECT nspname, %s FROM pg_namespace WHERE nspname NOT IN ('public', 'information_schema') "
               "AND nspname NOT LIKE 'pg\\_%%%%' ORDER BY 1" % _q("nspname"),
     "DROP SCHEMA {0} CASCADE", _WHERE_FOUND),
    _settings("s.name = 'search_path'", _WHERE_FOUND),
    _settings("s.name <> ALL(%(harmless)s) AND s.name <> 'search_path'", _HOW_SESSIONS_RUN),
    ("extension", "SELECT extname, %s FROM pg_extension WHERE extname <> 'plpgsql' ORDER BY 1" % _q("extname"),
     "DROP EXTENSION {0} CASCADE", _WHAT_READ),
    ("event trigger", "SELECT evtname, %s FROM pg_event_trigger ORDER BY 1" % _q("evtname"),
     "DROP EVENT TRIGGER {0}", _WHAT_READ),
    ("publication", "SELECT pubname, %s FROM pg_publication ORDER BY 1" % _q("pubname"),
     "DROP PUBLICATION {0}", _WHAT_READ),
    ("default privileges", "SELECT CASE d.defaclobjtype WHEN 'r' THEN 'on tables' WHEN 'S' THEN 'on sequences' "
                           "ELSE 'on schemas' END || ' made by role ' || r.rolname || coalesce(' in schema ' || "
                           "n.nspname, '') || ' for ' || coalesce(g.rolname, 'PUBLIC'), %s, coalesce(' IN SCHEMA ' "
                           "|| %s, ''), CASE d.defaclobjtype WHEN 'r' THEN 'TABLES' WHEN 'S' THEN 'SEQUENCES' "
                           "ELSE 'SCHEMAS' END, coalesce(%s, 'PUBLIC') FROM pg_default_acl d "
                           "JOIN pg_roles r ON r.oid = d.defaclrole LEFT JOIN pg_namespace n ON n.oid = "
                           "d.defaclnamespace, aclexplode(d.defaclacl) a LEFT JOIN pg_roles g ON g.oid = a.grantee "
                           "WHERE r.rolname = current_user AND a.grantee <> d.defaclrole "
                           "AND d.defaclobjtype IN ('r', 'S', 'n') ORDER BY 1"
     % (_q("r.rolname"), _q("n.nspname"), _q("g.rolname")),
     "ALTER DEFAULT PRIVILEGES FOR ROLE {0}{1} REVOKE ALL ON {2} FROM {3}", _WHAT_READ),
]

# The server's tables in its schema.
_SERVER_TABLES = "(SELECT oid FROM pg_class WHERE relnamespace = 'public'::regnamespace AND relname = ANY(%(tables)s))"


def _named(kind, table, name, namespace, owner, drop, where=""):
    """The check of the objects of the catalog ``table`` with a name in the server's schema."""
    return (kind, "SELECT %s, %s FROM %s WHERE %s = 'public'::regnamespace%s{mine} ORDER BY 1"
            % (name, _q(name), table, namespace, where), "DROP %s IF EXISTS public.{0} CASCADE" % drop, owner)


def _on_table(kind, table, name, relation, where=""):
    """The check of the objects on a relation of the server's schema (triggers, rules,
    policies)."""
    return (kind, "SELECT o.%s || ' on table ' || c.relname, %s, %s FROM %s o JOIN pg_class c ON c.oid = o.%s "
                  "WHERE c.relnamespace = 'public'::regnamespace%s{mine} ORDER BY c.relname, o.%s"
            % (name, _q("o." + name), _q("c.relname"), table, relation, where, name),
            "DROP %s {0} ON public.{1}" % kind.upper(), "c.relowner")


def _routine(kind, prokinds):
    return (kind, "SELECT p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', %s, "
                  "pg_get_function_identity_arguments(p.oid) FROM pg_proc p WHERE p.pronamespace = "
                  "'public'::regnamespace AND p.prokind IN (%s){mine} ORDER BY 1" % (_q("p.proname"), prokinds),
            "DROP %s IF EXISTS public.{0}({1}) CASCADE" % kind.upper(), "p.proowner")


def _operators(kind, table, name, method, namespace, owner):
    return (kind, "SELECT x.%s || ' using ' || a.amname, %s, a.amname FROM %s x JOIN pg_am a ON a.oid = x.%s "
                  "WHERE x.%s = 'public'::regnamespace{mine} ORDER BY 1" % (name, _q("x." + name), table, method,
                                                                            namespace),
            "DROP %s IF EXISTS public.{0} USING {1} CASCADE" % kind.upper(), "x." + owner)


_RELATION = ("pg_class c", "c.relname", "c.relnamespace", "c.relowner")
_TYPE = ("pg_type t", "t.typname", "t.typnamespace", "t.typowner")
_OPERAND = "coalesce(format_type(o.%s, NULL), 'NONE')"

# (kind, query, removal, owner): what the server's schema holds besides what the migrations
# make.
IN_SCHEMA = [
    _on_table("trigger", "pg_trigger", "tgname", "tgrelid", " AND NOT o.tgisinternal"),
    _on_table("rule", "pg_rewrite", "rulename", "ev_class", " AND o.rulename <> '_RETURN'"),
    _on_table("policy", "pg_policy", "polname", "polrelid"),
    _named("table", *_RELATION, "TABLE", " AND c.relkind IN ('r', 'p') AND c.relname <> ALL(%(tables)s)"),
    _named("view", *_RELATION, "VIEW", " AND c.relkind = 'v'"),
    _named("materialized view", *_RELATION, "MATERIALIZED VIEW", " AND c.relkind = 'm'"),
    _named("foreign table", *_RELATION, "FOREIGN TABLE", " AND c.relkind = 'f'"),
    _named("composite type", *_RELATION, "TYPE", " AND c.relkind = 'c'"),
    # A sequence the migrations make belongs to a column of a server table.
    _named("sequence", *_RELATION, "SEQUENCE", " AND c.relkind = 'S' AND NOT EXISTS (SELECT 1 FROM pg_depend d "
           "WHERE d.objid = c.oid AND d.deptype IN ('a', 'i') AND d.refobjid IN %s)" % _SERVER_TABLES),
    _routine("function", "'f', 'w'"),
    _routine("procedure", "'p'"),
    _routine("aggregate", "'a'"),
    # Types of their own: not a relation's row type, nor an array or multirange made with one.
    _named("type", *_TYPE, "TYPE", " AND t.typtype IN ('b', 'e', 'r', 'p') AND t.typrelid = 0 "
           "AND NOT (t.typcategory = 'A' AND t.typelem <> 0)"),
    _named("domain", *_TYPE, "DOMAIN", " AND t.typtype = 'd'"),
    ("operator", "SELECT o.oprname || '(' || %s || ', ' || %s || ')', o.oprname, %s, %s FROM pg_operator o "
                 "WHERE o.oprnamespace = 'public'::regnamespace{mine} ORDER BY 1"
     % (_OPERAND % "oprleft", _OPERAND % "oprright", _OPERAND % "oprleft", _OPERAND % "oprright"),
     "DROP OPERATOR IF EXISTS public.{0} ({1}, {2}) CASCADE", "o.oprowner"),
    _operators("operator class", "pg_opclass", "opcname", "opcmethod", "opcnamespace", "opcowner"),
    _operators("operator family", "pg_opfamily", "opfname", "opfmethod", "opfnamespace", "opfowner"),
    _named("collation", "pg_collation", "collname", "collnamespace", "collowner", "COLLATION"),
    _named("conversion", "pg_conversion", "conname", "connamespace", "conowner", "CONVERSION"),
    _named("text search configuration", "pg_ts_config", "cfgname", "cfgnamespace", "cfgowner",
           "TEXT SEARCH CONFIGURATION"),
    _named("text search dictionary", "pg_ts_dict", "dictname", "dictnamespace", "dictowner",
           "TEXT SEARCH DICTIONARY"),
    _named("text search parser", "pg_ts_parser", "prsname", "prsnamespace", None, "TEXT SEARCH PARSER"),
    _named("text search template", "pg_ts_template", "tmplname", "tmplnamespace", None, "TEXT SEARCH TEMPLATE"),
    _named("statistics object", "pg_statistic_ext", "stxname", "stxnamespace", "stxowner", "STATISTICS"),
]

# What a restore's result is checked for besides: the server's tables and schema are read
# and changed by the server's role alone.
GRANTS = [
    ("row security on table", "SELECT c.relname, %s FROM pg_class c WHERE c.oid IN %s "
                              "AND (c.relrowsecurity OR c.relforcerowsecurity) ORDER BY 1"
     % (_q("c.relname"), _SERVER_TABLES), "ALTER TABLE public.{0} DISABLE ROW LEVEL SECURITY"),
    ("privileges", "SELECT 'on table ' || c.relname || ' for ' || coalesce(g.rolname, 'PUBLIC'), %s, "
                   "coalesce(%s, 'PUBLIC') FROM pg_class c, aclexplode(c.relacl) a LEFT JOIN pg_roles g "
                   "ON g.oid = a.grantee WHERE c.relnamespace = 'public'::regnamespace AND a.grantee <> c.relowner "
                   "ORDER BY 1" % (_q("c.relname"), _q("g.rolname")),
     "REVOKE ALL ON public.{0} FROM {1}"),
    ("privileges", "SELECT 'on schema public for ' || coalesce(g.rolname, 'PUBLIC'), coalesce(%s, 'PUBLIC') "
                   "FROM pg_namespace n, aclexplode(n.nspacl) a LEFT JOIN pg_roles g ON g.oid = a.grantee "
                   "WHERE n.nspname = 'public' AND a.grantee <> n.nspowner ORDER BY 1" % _q("g.rolname"),
     "REVOKE ALL ON SCHEMA public FROM {0}"),
]


# ---------------------------------------------------------------------- the catalog
def _params(tables):
    return {"tables": sorted(tables), "harmless": HARMLESS_SETTINGS}


def outside(connection):
    """What lies outside the server's schema that a restore refuses: [(what, removal, why)]."""
    found = []
    for kind, query, removal, why in OUTSIDE:
        found += [(what, sql, why) for what, sql in catalog.find(connection, [(kind, query, removal)], _params(()))]
    return found


def in_schema(connection, tables, others_only=False):
    """What the server's schema holds besides the server's ``tables`` and what the migrations
    make with them: [(what, removal)]; with ``others_only`` only what belongs to a role the
    server's role is not (which it may not remove)."""
    checks = []
    for kind, query, removal, owner in IN_SCHEMA:
        if others_only and owner is None:
            continue
        mine = " AND NOT pg_has_role(%s, 'USAGE')" % owner if others_only else ""
        checks.append((kind, query.replace("{mine}", mine), removal))
    return catalog.find(connection, checks, _params(tables))


def foreign_objects(connection, tables):
    """Everything the database holds that a restore's result may not: what lies outside the
    schema, what the schema holds besides the server's, and rights on them of other roles."""
    return ([(what, sql) for what, sql, _ in outside(connection)] + in_schema(connection, tables)
            + catalog.find(connection, GRANTS, _params(tables)))


def _one_line(connection, found, why, how, then="restore"):
    """The line of a restore refused by ``found`` [(what, removal)]."""
    name = connection.settings_dict["NAME"]
    if len(found) == 1:
        return "the database %s holds %s, which is not the server's and %s: remove it first (%s: %s), then %s" % (
            name, found[0][0], why, how, found[0][1], then)
    return "the database %s holds %s, which are not the server's and %s: remove them first (%s: %s), then %s" % (
        name, catalog.named(found), why.replace("changes", "change", 1), how, catalog.removals(found), then)


def _takes_writes(connection):
    with connection.cursor() as cursor:
        cursor.execute("SELECT current_setting('transaction_read_only') = 'off'")
        return cursor.fetchone()[0]


def refuse_read_only(connection):
    """Failed, in one line naming the fix, where the server's sessions take no writes, which a
    backup needs (it gives the live database a new mark): the settings of its role or
    database, named with their removal, or a database that takes none (a standby)."""
    if _takes_writes(connection):
        return
    found = [(what, sql) for what, sql, why in outside(connection) if why == _HOW_SESSIONS_RUN]
    if found:
        raise Failed(_one_line(connection, found, _HOW_SESSIONS_RUN, "psql", "back up"))
    raise Failed("the database %s takes no writes (a standby, or read-only for everyone), and a backup gives it a "
                 "new mark: back up the database the server writes to" % connection.settings_dict["NAME"])


def refuse_outside(connection, tables):
    """Failed, in one line naming the command that removes each, while the database holds
    what a restore does not replace: what lies outside the server's schema, objects in it of
    a role the server's role is not (a restore would destroy them unsaved), a schema it may
    not make anew, or a database that takes no writes."""
    found = outside(connection)
    if found:
        whys = {why for _, _, why in found}
        why = (whys.pop() if len(whys) == 1
               else "changes where its tables are found, what it reads or writes, or who else reads it")
        raise Failed(_one_line(connection, [(what, sql) for what, sql, _ in found], why, "psql"))
    others = in_schema(connection, tables, others_only=True)
    if others:
        raise Failed(_one_line(connection, others, "which its user may not remove (it belongs to another role)",
                               "psql, as its owner"))
    with connection.cursor() as cursor:
        cursor.execute("SELECT pg_get_userbyid(nspowner), pg_has_role(nspowner, 'USAGE') FROM pg_namespace "
                       "WHERE nspname = %s", [SCHEMA])
        owner = cursor.fetchone()
    name, quote = connection.settings_dict["NAME"], connection.ops.quote_name
    if owner is not None and not owner[1]:
        raise Failed("the schema public of the database %s belongs to role %s, and the server's role may not make it "
                     "anew: give it to the server's role first (psql, as a superuser: ALTER SCHEMA public OWNER TO "
                     "%s), then restore" % (name, owner[0], quote(connection.settings_dict["USER"])))
    if not _takes_writes(connection):
        raise Failed("the database %s takes no writes (a standby, or read-only for everyone): restore into the "
                     "database the server writes to" % name)


def lift_session_limits(connection):
    """No time limit of the role's settings stops this session's restore."""
    with connection.cursor() as cursor:
        cursor.execute("SELECT set_config(name, '0', false) FROM pg_settings WHERE name = ANY(%s)", [SESSION_LIMITS])


def replace_schema(connection):
    """The server's schema dropped whole, with what anybody made in it, and made anew by the
    server's role (in the caller's transaction)."""
    with connection.cursor() as cursor:
        cursor.execute("DROP SCHEMA IF EXISTS %s CASCADE" % SCHEMA)
        cursor.execute("CREATE SCHEMA %s" % SCHEMA)


def verify(connection, state):
    """Failed, naming it, where the database holds anything but what the migrations of
    ``state`` make (in the caller's transaction, which it then rolls back)."""
    catalog.verify(connection, state, foreign_objects(connection, state.tables))


# ---------------------------------------------------------------------- the backup
def read_backup(path, shown):
    """(State, [what it holds besides the server's tables]) of the dump ``path`` (named
    ``shown`` in lines), read whole as a restore reads it (its table of contents, then its
    data); Failed where a restore would not take it."""
    left_out = check_listing(path, shown)
    reader = DataReader(path, shown)
    applied, tables = None, {}
    with read_as_backup(shown):
        for table, columns, rows in reader.copies():
            if table in tables:
                raise Failed("its data holds table %s twice" % table)
            tables[table] = columns
            if table == MIGRATIONS_TABLE:
                if columns != ["id", "app", "name", "applied"]:
                    raise Failed("its django_migrations table has columns %s" % ", ".join(columns))
                applied = read_migrations(rows)
        if applied is None:
            raise Failed("it has no django_migrations table")
        state = state_of(applied)
        left_out += ["table %s" % name for name in state.fit(tables)]
    return state, left_out


def load(connection, path, shown, state):
    """Copies the rows of the dump ``path`` into the empty tables of ``state`` and gives the
    sequences the dump's values; tables of the dump that ``state`` lacks are left out."""
    quote = connection.ops.quote_name
    reader = DataReader(path, shown)
    with connection.cursor() as cursor:
        for table, columns, rows in reader.copies():
            if table not in state.tables:
                continue
            sql = "COPY %s.%s (%s) FROM STDIN" % (SCHEMA, quote(table), ", ".join(quote(c) for c in columns))
            with cursor.cursor.copy(sql) as copy:
                for block in rows:
                    copy.write(block)
        for name, (value, called) in sorted(reader.sequences.items()):
            cursor.execute("SELECT setval(c.oid, %s, %s) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                           "c.relnamespace WHERE n.nspname = %s AND c.relname = %s AND c.relkind = 'S'",
                           [value, called, SCHEMA, name])


def _tables_option(option, tables):
    return ["--%s=%s.\"%s\"" % (option, SCHEMA, table) for table in sorted(tables)]


def write_backup(given, path, state, purpose):
    """pg_dump's custom dump of the server's tables of ``state`` into ``path`` (the rows of the
    database's identity left out: it stays with the database)."""
    from mysite.upkeep.cache_origin import IDENTITY_TABLE

    args, env = pg_access(given, purpose)
    carried = [table for table in state.tables if table == IDENTITY_TABLE]
    with open(path, "wb") as out:
        run([tool("pg_dump", "postgresql-client"), *args, "-Fc", *_tables_option("table", state.tables),
             *_tables_option("exclude-table-data", carried), given["NAME"]], env, stdout=out)


def write_others(given, path, tables, purpose):
    """pg_dump's custom dump of everything the database holds but the rows of the server's
    ``tables`` into ``path``: what a restore replaces that is not the server's, kept."""
    args, env = pg_access(given, purpose)
    with open(path, "wb") as out:
        run([tool("pg_dump", "postgresql-client"), *args, "-Fc", *_tables_option("exclude-table-data", tables),
             given["NAME"]], env, stdout=out)
