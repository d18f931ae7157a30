"""The person's PIN is labelled "PIN" in the admin pages, as the terminals and the README
call it. A label only: no database changes."""
from django.db import migrations

from mysite.base.fields import ExactCharField


class Migration(migrations.Migration):

    dependencies = [
        ("personnel", "0004_pin_unique_on_mariadb"),
    ]

    operations = [
        migrations.AlterField(
            model_name="employee",
            name="emp_code",
            field=ExactCharField(db_index=True, max_length=24, verbose_name="PIN"),
        ),
    ]
