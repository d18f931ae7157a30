"""Every unique constraint the models declare stands in the database, and the ones with a
condition refuse the same rows on every database: as partial indexes on SQLite and
PostgreSQL, as a generated column under a unique index on MariaDB, built from the condition
the model declares."""
import re

import pytest
from django.apps import apps
from django.core.exceptions import ValidationError
from django.db import IntegrityError, connection, models, transaction
from django.db.migrations.loader import MigrationLoader

from mysite.base.conditional_unique import AlterKeyedFieldOnMariaDB, ConditionalUniqueOnMariaDB
from mysite.cloud.models import Company
from mysite.personnel.models import Employee
from mysite.quillo.comm.utils import get_comm_setting
from mysite.quillo.models import CommSetting

pytestmark = pytest.mark.django_db

UNIQUE_CONSTRAINTS = [
    (model, constraint)
    for model in apps.get_models() if model.__module__.startswith("mysite.")
    for constraint in model._meta.constraints if isinstance(constraint, models.UniqueConstraint)
]


def column_definitions(table):
    """Column name -> (type, collation, generation) of a MariaDB table, hidden columns too."""
    with connection.cursor() as cursor:
        cursor.execute("SELECT COLUMN_NAME, COLUMN_TYPE, COLLATION_NAME, EXTRA FROM information_schema.COLUMNS"
                       " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s", [table])
        return {name: rest for name, *rest in cursor.fetchall()}


@pytest.mark.parametrize("model, constraint", UNIQUE_CONSTRAINTS,
                         ids=[c.name for _, c in UNIQUE_CONSTRAINTS])
def test_every_declared_unique_constraint_exists(model, constraint):
    table = model._meta.db_table
    columns = [model._meta.get_field(name).column for name in constraint.fields]
    with connection.cursor() as cursor:
        built = connection.introspection.get_constraints(cursor, table)[constraint.name]
    assert built["unique"]
    if constraint.condition is None or connection.vendor != "mysql":
        assert built["columns"] == columns
        return
    # MariaDB: the first column stands in as a stored generated copy, of its type and collation.
    key, *others = built["columns"]
    assert others == columns[1:]
    described = column_definitions(table)
    copy_type, copy_collation, generation = described[key]
    assert (copy_type, copy_collation) == tuple(described[columns[0]][:2])
    assert generation == "STORED GENERATED, INVISIBLE"


def declared_condition(model, constraint):
    """The constraint's condition in SQL over the table's own columns, as the ORM writes it
    in a query of the model on this database."""
    query = model._base_manager.filter(constraint.condition).query
    sql, params = query.get_compiler(connection=connection).compile(query.where)
    sql = sql.replace("%s." % connection.ops.quote_name(model._meta.db_table), "")
    return sql % tuple(connection.schema_editor().quote_value(p) for p in params)


def as_mariadb_writes_back(sql):
    """SQL in lower case with single blanks, quoted names and strings kept: the form in which
    MariaDB gives back the expression of a generated column."""
    parts = re.split(r"(`[^`]*`|'(?:[^'\\]|\\.)*')", sql)
    return "".join(p if p[:1] in "`'" else re.sub(r"\s+", " ", p.lower()) for p in parts).strip()


def key_column_expression(model, constraint, condition):
    first = model._meta.get_field(constraint.fields[0]).column
    return as_mariadb_writes_back("CASE WHEN %s THEN %s END" % (condition, connection.ops.quote_name(first)))


def test_every_generated_column_on_mariadb_is_a_declared_key_under_its_declared_condition():
    """Each generated column copies the first field of the constraint it is named after where
    that constraint's declared condition holds; no other generated column stands."""
    if connection.vendor != "mysql":
        pytest.skip("the other databases build these keys as partial indexes")
    declared = {(model._meta.db_table, constraint.name):
                key_column_expression(model, constraint, declared_condition(model, constraint))
                for model, constraint in UNIQUE_CONSTRAINTS if constraint.condition is not None}
    with connection.cursor() as cursor:
        cursor.execute("SELECT TABLE_NAME, COLUMN_NAME, GENERATION_EXPRESSION FROM information_schema.COLUMNS"
                       " WHERE TABLE_SCHEMA = DATABASE() AND GENERATION_EXPRESSION IS NOT NULL")
        generated = {(table, column): as_mariadb_writes_back(expression)
                     for table, column, expression in cursor.fetchall()}
    assert declared
    assert generated == declared


def test_every_key_migration_carries_the_condition_its_model_declares_there():
    """The condition SQL written in each migration that builds keys on MariaDB is the
    condition the constraint has in the models as that migration leaves them."""
    if connection.vendor != "mysql":
        pytest.skip("the conditions are written for MariaDB")
    loader = MigrationLoader(connection, ignore_no_migrations=True)
    carried = []
    for key, migration in sorted(loader.disk_migrations.items()):
        for operation in migration.operations:
            if isinstance(operation, ConditionalUniqueOnMariaDB):
                conditions = operation.conditions
            elif isinstance(operation, AlterKeyedFieldOnMariaDB):
                conditions = operation.keys
            else:
                continue
            model = loader.project_state(key, at_end=True).apps.get_model(key[0], operation.model_name)
            for name, condition in conditions.items():
                (constraint,) = [c for c in model._meta.constraints if c.name == name]
                carried.append((key, name, as_mariadb_writes_back(condition),
                                as_mariadb_writes_back(declared_condition(model, constraint))))
    assert {name for _, name, *_ in carried} == {
        c.name for _, c in UNIQUE_CONSTRAINTS if c.condition is not None}
    assert [(key, name, sql) for key, name, sql, _ in carried] == [
        (key, name, sql) for key, name, _, sql in carried]


def test_the_pin_constraints_are_among_them():
    names = {c.name for _, c in UNIQUE_CONSTRAINTS}
    assert {"personnel_employee_pin_no_company", "personnel_employee_pin_per_company",
            "quillo_commsetting_global_uniq"} <= names


ACME, OTHER = "acme", "other"

# The first row and the second as (key, company), and whether the second is refused.
EMPLOYEES = {
    "a PIN twice without company": (("1001", None), ("1001", None), True),
    "a PIN and the PIN with a blank": (("1001", None), ("1001 ", None), False),
    "a PIN without and with company": (("1001", None), ("1001", ACME), False),
    "a PIN twice in a company": (("1001", ACME), ("1001", ACME), True),
    "a PIN in two companies": (("1001", ACME), ("1001", OTHER), False),
    "two PINs in a company": (("1001", ACME), ("1002", ACME), False),
}
SETTINGS = {
    "a global setting twice": (("Delay", None), ("Delay", None), True),
    "a global setting twice, lower case": (("delay", None), ("delay", None), True),
    "a global setting and its name in lower case": (("Delay", None), ("delay", None), False),
    "a global setting and its name with a blank": (("delay", None), ("delay ", None), False),
    "a setting global and of a company": (("Delay", None), ("Delay", ACME), False),
    "a setting twice in a company": (("Delay", ACME), ("Delay", ACME), True),
    "a setting and its name in lower case in a company": (("Delay", ACME), ("delay", ACME), False),
    "a setting and its name with a blank in a company": (("delay", ACME), ("delay ", ACME), False),
}
ROWS = {name: (Employee, "emp_code") + rows for name, rows in EMPLOYEES.items()}
ROWS.update({name: (CommSetting, "name") + rows for name, rows in SETTINGS.items()})


@pytest.mark.parametrize("case", list(ROWS))
def test_a_key_under_a_condition_refuses_the_same_rows_on_every_database(case):
    model, field, first, second, refused = ROWS[case]
    companies = {name: Company.objects.create(name=name) for name in (ACME, OTHER)}

    def add(key, company):
        with transaction.atomic():
            model.objects.create(**{field: key, "company": companies.get(company)})

    add(*first)
    if refused:
        with pytest.raises(IntegrityError):
            add(*second)
    else:
        add(*second)
    assert model.objects.count() == 2 - refused


def test_settings_are_told_apart_by_their_exact_name_on_every_database():
    """The server reads a setting by its exact name: a company's own, else the global one.
    Names that differ in case or trailing blanks are other settings, for the database's key,
    the server's reads and the model's own validation (the admin's form)."""
    acme = Company.objects.create(name="Acme")
    for name, value, company in (("Delay", "1", None), ("delay", "2", None), ("delay ", "3", None),
                                 ("Delay", "4", acme)):
        CommSetting.objects.create(name=name, value=value, company=company)
    with pytest.raises(IntegrityError), transaction.atomic():
        CommSetting.objects.create(name="delay", value="5")
    read = {(name, company): get_comm_setting(name, company_id=company and acme.id)
            for name in ("Delay", "delay", "delay ", "DELAY") for company in (None, acme)}
    assert read == {("Delay", None): 1, ("delay", None): 2, ("delay ", None): 3, ("DELAY", None): None,
                    ("Delay", acme): 4, ("delay", acme): 2, ("delay ", acme): 3, ("DELAY", acme): None}
    CommSetting(name="DELAY").validate_constraints()
    CommSetting(name="delay", company=acme).validate_constraints()
    for taken in (CommSetting(name="delay"), CommSetting(name="Delay", company=acme)):
        with pytest.raises(ValidationError):
            taken.validate_constraints()
