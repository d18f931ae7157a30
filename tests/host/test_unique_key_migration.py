"""The MariaDB migrations that build the unique keys under a condition: migrated back, the
keys are gone; a table whose rows already share such a key is refused with one line that
names the keys and the rows and what the migrate run applied before it, and is left as it
was; once the rows are put right, the migration builds the keys as they were."""
import os
import subprocess
import sys
from pathlib import Path

import pytest
from django.core.management import call_command
from django.core.management.base import CommandError
from django.db import connection
from django.db.migrations.recorder import MigrationRecorder

import mysite
from mysite.base import conditional_unique
from mysite.base.fields import AlterFieldOnMariaDB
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
# The folder holding the mysite package this test runs against (the sources, or the
# installed package with its built modules).
HOST = Path(mysite.__file__).resolve().parent.parent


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
        cursor.execute("SELECT COLUMN_NAME, COLUMN_TYPE, COLLATION_NAME, EXTRA, GENERATION_EXPRESSION"
                       " FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s"
                       " ORDER BY ORDINAL_POSITION", [table])
        columns = cursor.fetchall()
        keys = connection.introspection.get_constraints(cursor, table)
    return columns, keys, list(model.objects.order_by("pk").values_list())


def applied(app, name):
    return MigrationRecorder(connection).migration_qs.filter(app=app, name=name).exists()


@pytest.mark.parametrize("case", list(MIGRATIONS))
def test_a_table_whose_rows_share_a_key_is_refused_in_one_line_and_left_as_it_was(case):
    app, before, migration, model, keys, store_rows = MIGRATIONS[case]
    columns_and_keys = table_as_it_stands(model)[:2]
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
    # Built again as they stood: the same columns (generated ones and their expressions too)
    # and keys.
    assert table_as_it_stands(model)[:2] == columns_and_keys
    with connection.cursor() as cursor:
        assert keys <= set(connection.introspection.get_constraints(cursor, model._meta.db_table))


def test_a_refusal_names_the_migrations_the_run_applied_before_it(tmp_path):
    """django-admin migrate applies the persons' keys, then stops at the settings' key: exit
    status 1 and one line that says what the run applied."""
    call_command("migrate", "quillo", "0003_exact_keys", verbosity=0)
    call_command("migrate", "personnel", "0003_exact_pin", verbosity=0)
    try:
        twice = [CommSetting.objects.create(name="Delay").pk for _ in range(2)]
        env = dict(os.environ, PYTHONPATH=str(HOST), DJANGO_SETTINGS_MODULE="mysite.settings",
                   QUILLO_TESTING="1", DB_NAME=connection.settings_dict["NAME"])
        run = subprocess.run([sys.executable, "-m", "django", "migrate"], env=env, cwd=tmp_path,
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 1
        assert run.stderr == (
            "CommandError: Rows of quillo_commsetting share a unique key, so it cannot be built: "
            "quillo_commsetting_global_uniq name='Delay' (ids %d, %d). Merge or remove them, then migrate "
            "again; this run applied personnel.0004_pin_unique_on_mariadb, personnel.0005_pin_label before "
            "stopping here, and changed nothing else.\n" % tuple(twice))
        assert "Applying personnel.0004_pin_unique_on_mariadb... OK\n" in run.stdout
        assert applied("personnel", "0004_pin_unique_on_mariadb")
        assert not applied("quillo", "0004_global_setting_unique_on_mariadb")
    finally:
        CommSetting.objects.all().delete()
        call_command("migrate", verbosity=0)
    assert applied("quillo", "0005_exact_setting_name")


def test_setting_names_that_are_one_name_without_exact_comparison_refuse_to_migrate_back():
    """Migrated back past the exact setting names, settings whose names differ only in case or
    trailing blanks would share a key (the global one, or the one per company): refused
    before anything changes. Without them the names go back to the table's collation and
    come forward again, rows kept."""
    acme = Company.objects.create(name="Acme")
    kept = [CommSetting.objects.create(name=name, company=company).pk
            for name, company in (("Delay", None), ("delay", acme), ("Other", None))]
    clashing = [CommSetting.objects.create(name=name, company=company).pk
                for name, company in (("delay", None), ("Delay ", None), ("DELAY", acme))]
    stored = table_as_it_stands(CommSetting)
    try:
        with pytest.raises(CommandError) as refused:
            call_command("migrate", "quillo", "0004_global_setting_unique_on_mariadb", verbosity=0)
        # The migrations after it were unapplied first.
        assert str(refused.value) == (REFUSED % (
            "quillo_commsetting",
            "quillo_commsetting_uniq company_id='%s', name='delay' (ids %d, %d); "
            "quillo_commsetting_global_uniq name='Delay' (ids %d, %d, %d)"
            % (acme.id, kept[1], clashing[2], kept[0], *clashing[:2]))).replace(
            "nothing was changed.", "this run unapplied quillo.0009_stamps_untold, quillo.0008_database_identity, "
            "quillo.0007_pin_label, "
            "quillo.0006_database_mark before stopping here, and changed nothing else.")
        assert table_as_it_stands(CommSetting) == stored
        assert applied("quillo", "0005_exact_setting_name")

        CommSetting.objects.filter(pk__in=clashing).delete()
        call_command("migrate", "quillo", "0004_global_setting_unique_on_mariadb", verbosity=0)
        assert not applied("quillo", "0005_exact_setting_name")
        columns = {name: collation for name, _, collation, *_ in table_as_it_stands(CommSetting)[0]}
        assert columns["name"] == columns["quillo_commsetting_global_uniq"] != "utf8mb4_nopad_bin"
        call_command("migrate", "quillo", verbosity=0)
        assert table_as_it_stands(CommSetting)[:2] == stored[:2]
        assert sorted(CommSetting.objects.values_list("pk", flat=True)) == kept
    finally:
        CommSetting.objects.all().delete()
        call_command("migrate", "quillo", verbosity=0)


class Stop(Exception):
    """A migrate run cut short (a lost connection, a killed run)."""


def stop(*args, **kwargs):
    raise Stop


# (where the run stops, the migration it stops in and the one before it, what stops it,
# whether the key stands where it stopped)
STOPS = {
    # The global settings' key dropped, the name column not yet changed.
    "between dropping the key and altering the column": (
        "0004_global_setting_unique_on_mariadb", "0005_exact_setting_name",
        (AlterFieldOnMariaDB, "database_forwards"), False),
    # The column changed, the key not yet built again.
    "between altering the column and building the key": (
        "0004_global_setting_unique_on_mariadb", "0005_exact_setting_name", (conditional_unique, "_build"),
        False),
    # The key built, the run stopped before it recorded the migration as applied.
    "after building the key": (
        "0003_exact_keys", "0004_global_setting_unique_on_mariadb", (MigrationRecorder, "record_applied"),
        True),
}

KEY = "quillo_commsetting_global_uniq"


@pytest.mark.parametrize("where", list(STOPS))
def test_a_migration_stopped_in_its_middle_runs_again_to_its_end(monkeypatch, where):
    before, migration, (owner, step), key_stands = STOPS[where]
    CommSetting.objects.create(name="Delay", value="3")
    whole = table_as_it_stands(CommSetting)
    call_command("migrate", "quillo", before, verbosity=0)
    try:
        with monkeypatch.context() as patched:
            patched.setattr(owner, step, stop)
            with pytest.raises(Stop):
                call_command("migrate", "quillo", migration, verbosity=0)
        assert not applied("quillo", migration)
        columns, keys, _ = table_as_it_stands(CommSetting)
        assert (KEY in keys, KEY in {column for column, *_ in columns}) == (key_stands, key_stands)
        call_command("migrate", "quillo", migration, verbosity=0)
        assert applied("quillo", migration)
    finally:
        call_command("migrate", "quillo", verbosity=0)
        stood = table_as_it_stands(CommSetting)
        CommSetting.objects.all().delete()
    assert stood == whole
