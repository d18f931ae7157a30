"""Every unique constraint the models declare stands in the database, and the ones with a
condition refuse the same rows on every database: as partial indexes on SQLite and
PostgreSQL, as a generated column under a unique index on MariaDB."""
import pytest
from django.apps import apps
from django.db import IntegrityError, connection, models, transaction

from mysite.cloud.models import Company
from mysite.personnel.models import Employee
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
    "a setting global and of a company": (("Delay", None), ("Delay", ACME), False),
    "a setting twice in a company": (("Delay", ACME), ("Delay", ACME), True),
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
