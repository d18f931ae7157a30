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
else reads it, or outlives the restore (another schema, an extension, an event trigger, a
publication, default privileges that grant the server's new tables to others, rights on the
database of another role, what a user made in pg_catalog, a cast, a large object, a setting
of the server's role or database) is refused before anything changes, in one line naming the
command that removes each and who runs it: a restore does not reach outside the schema it
replaces.

The checks are tables of (kind, query, removal command) read by mysite.upkeep.catalog; a
query names the server's tables as %(tables)s, and those of the schema mark with {mine} where
a condition on the object's owner goes (its column the table's last field) and {runs_as}
where the column of who runs the removal goes, which a line's query gives last.
"""
from django.db import transaction

from mysite.upkeep import catalog
from mysite.upkeep.backup_files import read_as_backup
from mysite.upkeep.database_tools import Failed, one_line, pg_access, run, tool
from mysite.upkeep.engine_base import DatabaseServer, ServerLock, lock_holder, lock_label
from mysite.upkeep.marks import NoMarks, put_in_place
from mysite.upkeep.postgres_dump_text import SCHEMA, DataReader, check_listing, read_migrations
from mysite.upkeep.schema_state import (IDENTITY_TABLE, MARK_TABLE, MIGRATIONS_TABLE, build, holds_server_tables,
                                        live_state, state_of)


def _q(column):
    """SQL that quotes the name in ``column`` as an identifier, always in double quotes."""
    return "'\"' || replace(%s, '\"', '\"\"') || '\"'" % column


# Settings of the server's role or database that change nothing the server reads or who reads
# it: those its sessions pin (mysite.upkeep.database_tools.PG_PINNED) but three, and the time
# and memory limits (the time limits a restore's session lifts for itself, SESSION_LIMITS).
# Any other one refuses a restore: search_path (where the role's tables are found), role
# (which role its sessions act as) and default_transaction_read_only (that it does not
# write), which the server's sessions pin but the role's other clients follow (an operator's
# psql); session_replication_role (triggers and foreign keys not checked), which only a
# superuser sets and no session of the role may pin, and the like.
HARMLESS_SETTINGS = ["timezone", "datestyle", "intervalstyle", "lc_messages", "lc_monetary", "lc_numeric", "lc_time",
                     "extra_float_digits", "bytea_output", "standard_conforming_strings", "transform_null_equals",
                     "default_transaction_isolation", "exit_on_error", "row_security", "client_encoding",
                     "application_name", "client_min_messages", "work_mem",
                     "maintenance_work_mem", "temp_buffers", "hash_mem_multiplier", "jit", "random_page_cost",
                     "seq_page_cost", "effective_cache_size", "effective_io_concurrency", "statement_timeout",
                     "lock_timeout", "idle_in_transaction_session_timeout", "idle_session_timeout",
                     "log_min_duration_statement", "log_statement", "log_min_messages", "log_min_error_statement",
                     "log_duration"]
SESSION_LIMITS = ["statement_timeout", "lock_timeout", "idle_in_transaction_session_timeout", "idle_session_timeout"]

# Settings that make psql's own session, which runs a removal, read-only or another role's:
# the value a line's psql starts with instead (PGOPTIONS).
_PSQL_PINNED = [("default_transaction_read_only", "off"), ("role", "none")]

_WHERE_FOUND = "changes where its tables are found"
_WHAT_READ = "changes what the server reads or who else reads it"
_HOW_SESSIONS_RUN = "changes how the server's sessions read and write"
_LEFT_BEHIND = "outlives a restore, which replaces the server's schema alone"
_UNREADABLE = "keeps the owner's own dump from reading every row"


def _runs_as(owner):
    """SQL of who runs the removal of an object of the role ``owner`` (an oid): NULL for the
    server's role, or a role it has the rights of; else that role ("role x")."""
    return "CASE WHEN pg_has_role(%s, 'USAGE') THEN NULL ELSE 'role ' || pg_get_userbyid(%s) END" % (owner, owner)


# Who runs a removal only a superuser may run.
_SUPERUSER = "CASE WHEN (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN NULL ELSE 'a superuser' END"


def _settings(which, why):
    """The check of the settings of the server's role or database whose name (s.name) the
    condition ``which`` picks. "a search_path set for role r in database d": the kind is the
    article. A setting of the role is reset by the role itself, of the database by its
    owner, of every role, or one only a superuser may set, by a superuser."""
    return ("a", "SELECT s.name || ' set for ' || CASE WHEN s.rolname IS NOT NULL AND s.datname IS NOT NULL "
                 "THEN 'role ' || s.rolname || ' in database ' || s.datname WHEN s.rolname IS NOT NULL THEN 'role ' "
                 "|| s.rolname WHEN s.datname IS NOT NULL THEN 'database ' || s.datname ELSE 'every role' END, "
                 "CASE WHEN s.rolname IS NOT NULL AND s.datname IS NOT NULL THEN 'ROLE ' || %s || ' IN DATABASE ' "
                 "|| %s WHEN s.rolname IS NOT NULL THEN 'ROLE ' || %s WHEN s.datname IS NOT NULL THEN 'DATABASE ' "
                 "|| %s ELSE 'ROLE ALL' END, s.name, CASE WHEN s.context = 'superuser' OR (s.rolname IS NULL AND "
                 "s.datname IS NULL) THEN %s WHEN s.rolname IS NULL THEN %s END FROM (SELECT r.rolname, "
                 "d.datname, d.datdba, lower(split_part(c, '=', 1)) AS name, (SELECT p.context FROM pg_settings p "
                 "WHERE lower(p.name) = lower(split_part(c, '=', 1))) AS context FROM pg_db_role_setting x "
                 "LEFT JOIN pg_roles r ON r.oid = x.setrole "
                 "LEFT JOIN pg_database d ON d.oid = x.setdatabase, unnest(x.setconfig) AS c "
                 "WHERE (d.datname = current_database() OR x.setdatabase = 0) "
                 "AND (r.rolname = current_user OR x.setrole = 0)) AS s WHERE %s ORDER BY 1"
            % (_q("s.rolname"), _q("s.datname"), _q("s.rolname"), _q("s.datname"), _SUPERUSER,
               _runs_as("s.datdba"), which),
            "ALTER {0} RESET {1}", why)


# Objects of the system's schema pg_catalog (searched before any other) that a user made,
# which no restore replaces: a superuser's function and operator there answer the server's
# queries before the system's own ("username = 'ghost'" finding every user). Their
# catalogs, with the column of their schema and of their owner.
_SYSTEM_SCHEMA_KINDS = [("pg_proc", "pronamespace", "proowner"), ("pg_operator", "oprnamespace", "oprowner"),
                        ("pg_type", "typnamespace", "typowner"), ("pg_opclass", "opcnamespace", "opcowner"),
                        ("pg_opfamily", "opfnamespace", "opfowner"), ("pg_collation", "collnamespace", "collowner"),
                        ("pg_conversion", "connamespace", "conowner"), ("pg_ts_config", "cfgnamespace", "cfgowner"),
                        ("pg_ts_dict", "dictnamespace", "dictowner"), ("pg_ts_parser", "prsnamespace", None),
                        ("pg_ts_template", "tmplnamespace", None)]
# The first oid of what is not the system's own (FirstNormalObjectId).
_FIRST_MADE = 16384
_NOT_OF_AN_EXTENSION = ("NOT EXISTS (SELECT 1 FROM pg_depend e WHERE e.classid = %s AND e.objid = %s "
                        "AND e.deptype = 'e')")


def _system_schema_objects():
    made = " UNION ALL ".join(
        "SELECT '%s'::regclass AS classid, oid, %s AS runs_as FROM %s WHERE %s = 'pg_catalog'::regnamespace"
        % (table, _runs_as(owner) if owner else _SUPERUSER, table, namespace)
        for table, namespace, owner in _SYSTEM_SCHEMA_KINDS)
    return ("SELECT o.type || ' ' || o.identity, upper(o.type), o.identity, x.runs_as FROM (%s) x, "
            "pg_identify_object(x.classid, x.oid, 0) o WHERE x.oid >= %d AND %s "
            # An array type goes with the type it is made for.
            "AND NOT (x.classid = 'pg_type'::regclass AND EXISTS (SELECT 1 FROM pg_type a WHERE a.oid = x.oid "
            "AND a.typcategory = 'A' AND a.typelem <> 0)) ORDER BY 1"
            % (made, _FIRST_MADE, _NOT_OF_AN_EXTENSION % ("x.classid", "x.oid")))


# A cast a user made between types outside the server's schema, with a function outside it
# (or none): an implicit one changes how the server's values compare and convert, and goes
# with no restore. Only a superuser makes or drops a cast of the system's types.
_CASTS = ("SELECT 'cast ' || o.identity, o.identity, %s FROM pg_cast c, pg_identify_object('pg_cast'::regclass, "
          "c.oid, 0) o WHERE c.oid >= %d AND %s AND 'public'::regnamespace NOT IN ((SELECT typnamespace FROM pg_type "
          "WHERE oid = c.castsource), (SELECT typnamespace FROM pg_type WHERE oid = c.casttarget), coalesce((SELECT "
          "pronamespace FROM pg_proc WHERE oid = c.castfunc), 0)) ORDER BY 1"
          % (_SUPERUSER, _FIRST_MADE, _NOT_OF_AN_EXTENSION % ("'pg_cast'::regclass", "c.oid")))

# (kind, query, removal, why): what lies outside the server's schema. Each query's last
# column is who runs its removal (NULL: the server's role).
OUTSIDE = [
    ("schema", "SELECT nspname, %s, %s FROM pg_namespace WHERE nspname NOT IN ('public', 'information_schema') "
               "AND nspname NOT LIKE 'pg\\_%%%%' ORDER BY 1" % (_q("nspname"), _runs_as("nspowner")),
     "DROP SCHEMA {0} CASCADE", _WHERE_FOUND),
    _settings("s.name = 'search_path'", _WHERE_FOUND),
    _settings("s.name <> ALL(%(harmless)s) AND s.name <> 'search_path'", _HOW_SESSIONS_RUN),
    ("extension", "SELECT extname, %s, %s FROM pg_extension WHERE extname <> 'plpgsql' ORDER BY 1"
     % (_q("extname"), _runs_as("extowner")), "DROP EXTENSION {0} CASCADE", _WHAT_READ),
    ("event trigger", "SELECT evtname, %s, %s FROM pg_event_trigger ORDER BY 1" % (_q("evtname"), _runs_as("evtowner")),
     "DROP EVENT TRIGGER {0}", _WHAT_READ),
    ("publication", "SELECT pubname, %s, %s FROM pg_publication ORDER BY 1" % (_q("pubname"), _runs_as("pubowner")),
     "DROP PUBLICATION {0}", _WHAT_READ),
    ("default privileges", "SELECT CASE d.defaclobjtype WHEN 'r' THEN 'on tables' WHEN 'S' THEN 'on sequences' "
                           "ELSE 'on schemas' END || ' made by role ' || r.rolname || coalesce(' in schema ' || "
                           "n.nspname, '') || ' for ' || coalesce(g.rolname, 'PUBLIC'), %s, coalesce(' IN SCHEMA ' "
                           "|| %s, ''), CASE d.defaclobjtype WHEN 'r' THEN 'TABLES' WHEN 'S' THEN 'SEQUENCES' "
                           "ELSE 'SCHEMAS' END, coalesce(%s, 'PUBLIC'), NULL FROM pg_default_acl d "
                           "JOIN pg_roles r ON r.oid = d.defaclrole LEFT JOIN pg_namespace n ON n.oid = "
                           "d.defaclnamespace, aclexplode(d.defaclacl) a LEFT JOIN pg_roles g ON g.oid = a.grantee "
                           "WHERE r.rolname = current_user AND a.grantee <> d.defaclrole "
                           "AND d.defaclobjtype IN ('r', 'S', 'n') ORDER BY 1"
     % (_q("r.rolname"), _q("n.nspname"), _q("g.rolname")),
     "ALTER DEFAULT PRIVILEGES FOR ROLE {0}{1} REVOKE ALL ON {2} FROM {3}", _WHAT_READ),
    # Rights on the database beyond those every database gives everyone (to connect, to make
    # temporary tables): CREATE lets a role make a schema, one named like the server's role
    # among them.
    ("privileges", "SELECT 'on database ' || d.datname || ' for ' || coalesce(g.rolname, 'PUBLIC'), %s, "
                   "string_agg(a.privilege_type, ', ' ORDER BY a.privilege_type), coalesce(%s, 'PUBLIC'), %s "
                   "FROM pg_database d, aclexplode(coalesce(d.datacl, acldefault('d', d.datdba))) a LEFT JOIN "
                   "pg_roles g ON g.oid = a.grantee WHERE d.datname = current_database() AND a.grantee <> d.datdba "
                   "AND NOT (a.grantee = 0 AND a.privilege_type IN ('CONNECT', 'TEMPORARY')) "
                   "GROUP BY d.datname, d.datdba, g.rolname ORDER BY 1" % (_q("d.datname"), _q("g.rolname"),
                                                                            _runs_as("d.datdba")),
     "REVOKE {1} ON DATABASE {0} FROM {2} CASCADE", _WHAT_READ),
    ("user-made", _system_schema_objects(), "DROP {0} IF EXISTS {1} CASCADE", _WHAT_READ),
    ("user-made", _CASTS, "DROP CAST IF EXISTS {0}", _WHAT_READ),
    ("large object", "SELECT oid::text, oid::text, %s FROM pg_largeobject_metadata ORDER BY oid"
     % _runs_as("lomowner"), "SELECT pg_catalog.lo_unlink({0})", _LEFT_BEHIND),
]

# The server's tables in its schema.
_SERVER_TABLES = "(SELECT oid FROM pg_class WHERE relnamespace = 'public'::regnamespace AND relname = ANY(%(tables)s))"


def _named(kind, table, name, namespace, owner, drop, where=""):
    """The check of the objects of the catalog ``table`` with a name in the server's schema."""
    return (kind, "SELECT %s, %s, {runs_as} FROM %s WHERE %s = 'public'::regnamespace%s{mine} ORDER BY 1"
            % (name, _q(name), table, namespace, where), "DROP %s IF EXISTS public.{0} CASCADE" % drop, owner)


def _on_table(kind, table, name, relation, where=""):
    """The check of the objects on a relation of the server's schema (triggers, rules,
    policies)."""
    return (kind, "SELECT o.%s || ' on table ' || c.relname, %s, %s, {runs_as} FROM %s o JOIN pg_class c "
                  "ON c.oid = o.%s "
                  "WHERE c.relnamespace = 'public'::regnamespace%s{mine} ORDER BY c.relname, o.%s"
            % (name, _q("o." + name), _q("c.relname"), table, relation, where, name),
            "DROP %s {0} ON public.{1}" % kind.upper(), "c.relowner")


def _routine(kind, prokinds):
    return (kind, "SELECT p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', %s, "
                  "pg_get_function_identity_arguments(p.oid), {runs_as} FROM pg_proc p WHERE p.pronamespace = "
                  "'public'::regnamespace AND p.prokind IN (%s){mine} ORDER BY 1" % (_q("p.proname"), prokinds),
            "DROP %s IF EXISTS public.{0}({1}) CASCADE" % kind.upper(), "p.proowner")


def _operators(kind, table, name, method, namespace, owner):
    return (kind, "SELECT x.%s || ' using ' || a.amname, %s, a.amname, {runs_as} FROM %s x JOIN pg_am a "
                  "ON a.oid = x.%s "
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
    ("operator", "SELECT o.oprname || '(' || %s || ', ' || %s || ')', o.oprname, %s, %s, {runs_as} "
                 "FROM pg_operator o "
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


# What keeps pg_dump, which reads as the tables' owner, from taking every row of a table of
# the server's schema (it then fails): a backup, and a restore, which dumps the database it
# replaces first, refuse it before anything changes. A superuser reads past it. The query
# names the tables dumped as %(tables)s (none: every table of the schema).
UNREADABLE = [
    ("forced row-level security on table", "SELECT c.relname, %s, %s FROM pg_class c WHERE c.relnamespace = "
                                           "'public'::regnamespace AND c.relkind IN ('r', 'p') AND (c.relname = "
                                           "ANY(%%(tables)s) OR cardinality(%%(tables)s::text[]) = 0) "
                                           "AND c.relrowsecurity AND c.relforcerowsecurity AND NOT (SELECT "
                                           "rolsuper OR rolbypassrls FROM pg_roles WHERE rolname = current_user) "
                                           "ORDER BY 1" % (_q("c.relname"), _runs_as("c.relowner")),
     "ALTER TABLE public.{0} NO FORCE ROW LEVEL SECURITY"),
]


# ---------------------------------------------------------------------- the catalog
def _params(tables):
    return {"tables": sorted(tables), "harmless": HARMLESS_SETTINGS}


def outside(connection):
    """What lies outside the server's schema that a restore refuses: [(what, removal, who
    runs it, why)]."""
    found = []
    for kind, query, removal, why in OUTSIDE:
        found += [entry + (why,) for entry in catalog.find(connection, [(kind, query, removal)], _params(()),
                                                           runs_as=True)]
    return found


def in_schema(connection, tables, others_only=False):
    """What the server's schema holds besides the server's ``tables`` and what the migrations
    make with them: [(what, removal)]; with ``others_only`` only what belongs to a role the
    server's role is not (which it may not remove), as [(what, removal, who runs it)]."""
    checks = []
    for kind, query, removal, owner in IN_SCHEMA:
        if others_only and owner is None:
            continue
        mine = " AND NOT pg_has_role(%s, 'USAGE')" % owner if others_only else ""
        runs_as = _runs_as(owner) if owner else "NULL"
        checks.append((kind, query.replace("{mine}", mine).replace("{runs_as}", runs_as), removal))
    return catalog.find(connection, checks, _params(tables), runs_as=others_only)


def foreign_objects(connection, tables):
    """Everything the database holds that a restore's result may not: what lies outside the
    schema, what the schema holds besides the server's, and rights on them of other roles."""
    return ([(what, sql) for what, sql, _, _ in outside(connection)] + in_schema(connection, tables)
            + catalog.find(connection, GRANTS, _params(tables)))


def _psql(found, among=None):
    """How the commands that remove ``found`` [(what, removal, who runs it)] are run, for a
    line: "psql: A; B; psql, as role x: C", by who runs them; psql started with the settings
    that keep its own session from being read-only or another role's, where a setting found
    (``among`` all that is named, by default ``found``) makes it so: psql would refuse them."""
    pinned = " ".join("-c %s=%s" % (name, value) for name, value in _PSQL_PINNED
                      if any(sql.endswith(" RESET " + name) for _, sql, _ in (among or found)))
    psql = "PGOPTIONS='%s' psql" % pinned if pinned else "psql"
    by_runner = {}
    for _, sql, who in found:
        by_runner.setdefault(who, []).append(sql)
    return "; ".join("%s%s: %s" % (psql, ", as %s" % who if who else "", "; ".join(sqls))
                     for who, sqls in by_runner.items())


def _they(why):
    """``why`` said of several objects ("changes ..." -> "change ...")."""
    verb, rest = why.split(" ", 1)
    return "%s %s" % (verb[:-1] if verb.endswith("s") else verb, rest)


def _one_line(connection, found, whys, then="restore"):
    """The line of a restore refused by ``found`` [(what, removal, who runs it)], for the
    reasons ``whys`` (one, or one for each kind found)."""
    name = connection.settings_dict["NAME"]
    whys = [whys] if isinstance(whys, str) else list(dict.fromkeys(whys))
    if len(found) == 1:
        return "the database %s holds %s, which is not the server's and %s: remove it first (%s), then %s" % (
            name, found[0][0], whys[0], _psql(found), then)
    return "the database %s holds %s, which are not the server's and %s: remove them first (%s), then %s" % (
        name, catalog.named(found), ", or ".join(_they(why) for why in whys), _psql(found), then)


def restore_refusals(connection):
    """What a restore into the database refuses, as [(what, how it is removed)], for a
    backup's lines."""
    found = [(what, sql, who) for what, sql, who, _ in outside(connection)]
    return [(what, _psql([(what, sql, who)], found)) for what, sql, who in found]


def _takes_writes(connection):
    with connection.cursor() as cursor:
        cursor.execute("SELECT current_setting('transaction_read_only') = 'off'")
        return cursor.fetchone()[0]


def refuse_backup(connection, tables):
    """Failed, in one line naming the fix, where a backup of the server's ``tables`` cannot be
    taken: one whose rows pg_dump may not read whole, or a database that takes no writes (a
    standby), which a backup needs (it gives the live database a new mark)."""
    unreadable = catalog.find(connection, UNREADABLE, _params(tables), runs_as=True)
    if unreadable:
        raise Failed(_one_line(connection, unreadable, _UNREADABLE, "back up"))
    if not _takes_writes(connection):
        raise Failed("the database %s takes no writes (a standby), and a backup gives it a new mark: back up the "
                     "database the server writes to" % connection.settings_dict["NAME"])


def refuse_outside(connection, tables):
    """Failed, in one line naming the command that removes each and who runs it, while the
    database holds what a restore does not replace: what lies outside the server's schema,
    objects in it of a role the server's role is not (a restore would destroy them unsaved),
    a table whose rows the dump of what it replaces may not read whole, a schema it may not
    make anew, or a database that takes no writes."""
    found = outside(connection)
    if found:
        raise Failed(_one_line(connection, [(what, sql, who) for what, sql, who, _ in found],
                               [why for _, _, _, why in found]))
    others = in_schema(connection, tables, others_only=True)
    if others:
        raise Failed(_one_line(connection, others, "which its user may not remove (it belongs to another role)"))
    unreadable = catalog.find(connection, UNREADABLE, _params(()), runs_as=True)
    if unreadable:
        raise Failed(_one_line(connection, unreadable, _UNREADABLE))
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
        raise Failed("the database %s takes no writes (a standby): restore into the database the server writes to"
                     % name)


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


# What pg_dump takes with a table it dumps.
_WITH_TABLE = ("trigger ", "rule ", "policy ")


class PostgreSQL(DatabaseServer):
    """The engine's class (mysite.upkeep.engine_base): a restore is one transaction, and so
    is each migration, so that no mark is needed."""

    NAME, KIND, SUFFIX, TOOL = "postgres", "PostgreSQL", ".dump", "pg_dump"
    marks = NoMarks()
    SESSIONS = ("SELECT pid, coalesce(nullif(application_name, ''), usename), client_addr FROM pg_stat_activity "
                "WHERE datname = current_database() AND pid <> pg_backend_pid() AND backend_type = 'client backend' "
                "ORDER BY pid")

    def serving_lock(self, role):
        return PostgreSQLLock(self.connection, role)

    def read_backup(self, path, shown):
        return read_backup(path, shown)

    def write_backup(self, path, state, purpose):
        """pg_dump's custom dump of the server's tables of ``state`` into ``path``: without the
        rows of the database's identity, which stays with the database, and for a backup
        (``purpose``) without its cache mark's either."""
        given = self.connection.settings_dict
        args, env = pg_access(given, purpose)
        carried = [IDENTITY_TABLE] + ([MARK_TABLE] if purpose == "backup" else [])
        with open(path, "wb") as out:
            run([tool("pg_dump", "postgresql-client"), *args, "-Fc", *_tables_option("table", state.tables),
                 *_tables_option("exclude-table-data", set(carried) & set(state.tables)), given["NAME"]], env,
                stdout=out)

    def write_others(self, path, tables):
        """pg_dump's custom dump of everything the database holds but the rows of the server's
        ``tables`` into ``path``: what a restore replaces that is not the server's, kept."""
        given = self.connection.settings_dict
        args, env = pg_access(given, "restore")
        with open(path, "wb") as out:
            run([tool("pg_dump", "postgresql-client"), *args, "-Fc", *_tables_option("exclude-table-data", tables),
                 given["NAME"]], env, stdout=out)

    def others(self, tables):
        return in_schema(self.connection, tables)

    def refuse_backup(self, state):
        refuse_backup(self.connection, state.tables)

    def notes(self, state, notes):
        """What the schema holds besides the server's tables, left out of the backup or held
        in it (pg_dump takes it with a table), and what a restore would refuse."""
        found = self.others(state.tables)
        held = [entry for entry in found if entry[0].startswith(_WITH_TABLE)]
        left = [entry for entry in found if not entry[0].startswith(_WITH_TABLE)]
        if left:
            notes.append("left out of the backup (not the server's own): %s" % catalog.named(left))
        if held:
            notes.append("held in the backup, but not the server's own and left out by a restore: %s"
                         % catalog.named(held))
        for what, how in restore_refusals(self.connection):
            notes.append("a restore into this database refuses while it holds %s, which is not the server's: remove "
                         "it (%s)" % (what, how))

    def refuse_restore(self):
        connection = self.connection
        refuse_outside(connection, live_state(connection).tables if holds_server_tables(connection) else ())

    def build(self, copy, source, state, identity, progress, dropping):
        """In one transaction, committed only once the catalog shows nothing but what the
        migrations make: the schema made anew, the migrations of ``state`` run, the backup's
        rows copied in. Any failure, or this process stopped, rolls it all back: nothing is
        dropped for good before."""
        connection = self.connection
        try:
            with transaction.atomic():
                lift_session_limits(connection)
                replace_schema(connection)
                build(connection, state, rows=False)
                load(connection, copy, source, state)
                put_in_place(connection, identity, state)
                verify(connection, state)
        except Exception as exc:  # noqa: BLE001 - whatever failed, one line
            raise one_line(exc, "the database refused the backup", "the restore failed") from None


class PostgreSQLLock(ServerLock):
    """A session advisory lock of the database, on a connection of its own."""

    # The lock's key: advisory locks are the database's own, so one key serves every database.
    KEY = (0x7175696C, 0x6C6F636B)

    def take(self, alone):
        params = self.connection.get_connection_params()
        # A role's or database's idle limit would end the lock's session, idle by design.
        self.connect(autocommit=True, application_name=lock_label(self.role),
                     options="%s -c idle_session_timeout=0" % params.get("options", ""))
        self.session = self.client.info.backend_pid
        self.watch(self.client.fileno())
        (took,), = self.query("SELECT pg_try_advisory_lock%s(%%s, %%s)" % ("" if alone else "_shared"), self.KEY)
        return took

    def held_alone(self):
        return not self.take(False)

    def holders(self):
        rows = self.query(
            "SELECT a.application_name, a.pid, host(a.client_addr) FROM pg_locks l JOIN pg_stat_activity a "
            "ON a.pid = l.pid WHERE l.locktype = 'advisory' AND l.granted AND l.classid = %s::int8::oid "
            "AND l.objid = %s::int8::oid AND l.objsubid = 2 AND l.pid <> pg_backend_pid() AND l.database = "
            "(SELECT oid FROM pg_database WHERE datname = current_database()) ORDER BY a.pid", self.KEY)
        return [lock_holder(*row) for row in rows]
