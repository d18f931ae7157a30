"""Serial numbers, PINs, parameter names, template versions, work codes and command texts
compare byte for byte on every database: on MariaDB these columns get the binary collation
without padding (see mysite.base.fields); the other databases are unchanged."""
from django.db import migrations

from mysite.base.fields import AlterFieldOnMariaDB, ExactCharField, ExactTextField


class Migration(migrations.Migration):

    dependencies = [
        ("quillo", "0002_unregister_natural_key"),
    ]

    operations = [
        AlterFieldOnMariaDB(
            model_name="terminal",
            name="sn",
            field=ExactCharField(max_length=50, unique=True),
        ),
        AlterFieldOnMariaDB(
            model_name="terminalparameter",
            name="param_name",
            field=ExactCharField(max_length=100),
        ),
        AlterFieldOnMariaDB(
            model_name="terminalcommand",
            name="content",
            field=ExactTextField(),
        ),
        AlterFieldOnMariaDB(
            model_name="terminalworkcode",
            name="code",
            field=ExactCharField(blank=True, max_length=20, null=True),
        ),
        AlterFieldOnMariaDB(
            model_name="transaction",
            name="emp_code",
            field=ExactCharField(max_length=24),
        ),
        AlterFieldOnMariaDB(
            model_name="transaction",
            name="terminal_sn",
            field=ExactCharField(max_length=50),
        ),
        AlterFieldOnMariaDB(
            model_name="unregister",
            name="emp_code",
            field=ExactCharField(max_length=24),
        ),
        AlterFieldOnMariaDB(
            model_name="unregister",
            name="terminal_sn",
            field=ExactCharField(max_length=50),
        ),
        AlterFieldOnMariaDB(
            model_name="deviceemployee",
            name="terminal_sn",
            field=ExactCharField(max_length=50),
        ),
        AlterFieldOnMariaDB(
            model_name="deviceemployee",
            name="emp_code",
            field=ExactCharField(max_length=24),
        ),
        AlterFieldOnMariaDB(
            model_name="biodata",
            name="major_ver",
            field=ExactCharField(db_default="", default="", max_length=10),
        ),
    ]
