"""PINs compare byte for byte on every database: on MariaDB the column gets the binary
collation without padding (see mysite.base.fields); the other databases are unchanged."""
from django.db import migrations

from mysite.base.fields import AlterFieldOnMariaDB, ExactCharField


class Migration(migrations.Migration):

    dependencies = [
        ("personnel", "0002_default_area"),
    ]

    operations = [
        AlterFieldOnMariaDB(
            model_name="employee",
            name="emp_code",
            field=ExactCharField(db_index=True, max_length=24),
        ),
    ]
