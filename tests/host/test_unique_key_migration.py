"""The MariaDB migrations that build the unique keys under a condition: migrated back, the
keys are gone; a table whose rows already share such a key is refused with one line that
names the keys and the rows, and is left as it was; once the rows are put right, the
migration builds the keys."""
import pytest
from django.core.management import call_command
from django.core.management.base import CommandError
from django.db import connection
from django.db.migrations.recorder import MigrationRecorder

from mysite.cloud.models import Company
from mysite.personnel.models import Employee
from mysite.quillo.models import CommSetting

pytestmark = pytest.mark.django_db(transaction=True)


@pytest.fixture(autouse=True)
def mariadb_only():
    if connection.vendor != "mysql":
        pytest.skip("the other databases build these keys as partial indexes")


REFUSED = "Rows of %s share a unique key, so it cannot be built: %s. Merge or remove them, then migrate " \
          "again; nothing was changed."


def persons_sharing_pins():
    """Persons sharing a PIN without company and in a company, beside persons that do not
    (a PIN with a blank, a PIN without and with company); the refusal expected."""
    acme = Company.objects.create(name="Acme")

    def add(pin, company=None):
        return Employee.objects.create(emp_code=pin, company=company).pk

    alone = (add("1001"), add("1001"))
    add("1001 ")
    in_company = (add("7", acme), add("7", acme))
    add("7")
    return REFUSED % ("personnel_employee", "personnel_employee_pin_no_company emp_code='1001' (ids %d, %d); "
                      "personnel_employee_pin_per_company company_id='%s', emp_code='7' (ids %d, %d)"
                      % (*alone, acme.id, *in_company))


def settings_sharing_names():
    """Twelve global settings stored twice each, and one of a company: the refusal names ten
    and counts the rest."""
    twice = [[CommSetting.objects.create(name="K%02d" % n).pk for _ in range(2)] for n in range(12)]
    CommSetting.objects.create(name="K00", company=Company.objects.create(name="Acme"))
    named = ", ".join("name='K%02d' (ids %d, %d)" % (n, *pks) for n, pks in enumerate(twice[:10]))
    return REFUSED % ("quillo_commsetting", "quillo_commsetting_global_uniq %s, and 2 more" % named)


# (app, the migration before, the migration, model, the keys it builds, rows that share keys)
MIGRATIONS = {
    "persons": ("personnel", "0003_exact_pin", "0004_pin_unique_on_mariadb", Employee,
                {"personnel_employee_pin_no_company", "personnel_employee_pin_per_company"},
                persons_sharing_pins),
    "settings": ("quillo", "0003_exact_keys", "0004_global_setting_unique_on_mariadb", CommSetting,
                 {"quillo_commsetting_global_uniq"}, settings_sharing_names),
}


def table_as_it_stands(model):
    """The columns (hidden ones too), the keys and the rows of the model's table."""
    table = model._meta.db_table
    with connection.cursor() as cursor:
        cursor.execute("SELECT COLUMN_NAME, COLUMN_TYPE, COLLATION_NAME, EXTRA FROM information_schema.COLUMNS"
                       " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s ORDER BY ORDINAL_POSITION", [table])
        columns = cursor.fetchall()
        keys = connection.introspection.get_constraints(cursor, table)
    return columns, keys, list(model.objects.order_by("pk").values_list())


def applied(app, name):
    return MigrationRecorder(connection).migration_qs.filter(app=app, name=name).exists()


@pytest.mark.parametrize("case", list(MIGRATIONS))
def test_a_table_whose_rows_share_a_key_is_refused_in_one_line_and_left_as_it_was(case):
    app, before, migration, model, keys, store_rows = MIGRATIONS[case]
    call_command("migrate", app, before, verbosity=0)
    try:
        assert not applied(app, migration)
        columns, built, _ = table_as_it_stands(model)
        assert not keys & set(built) and not keys & {column for column, *_ in columns}

        refusal = store_rows()
        stored = table_as_it_stands(model)
        with pytest.raises(CommandError) as refused:
            call_command("migrate", app, verbosity=0)
        assert str(refused.value) == refusal
        assert "\n" not in refusal
        assert table_as_it_stands(model) == stored
        assert not applied(app, migration)
    finally:
        model.objects.all().delete()
        call_command("migrate", app, verbosity=0)
    assert applied(app, migration)
    with connection.cursor() as cursor:
        assert keys <= set(connection.introspection.get_constraints(cursor, model._meta.db_table))
