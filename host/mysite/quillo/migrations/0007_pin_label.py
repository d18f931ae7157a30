"""A punch's PIN is labelled "PIN" in the admin pages, as the person's is. A label only: no
database changes."""
from django.db import migrations

from mysite.base.fields import ExactCharField


class Migration(migrations.Migration):

    dependencies = [
        ("quillo", "0006_database_mark"),
    ]

    operations = [
        migrations.AlterField(
            model_name="transaction",
            name="emp_code",
            field=ExactCharField(max_length=24, verbose_name="PIN"),
        ),
        migrations.AlterField(
            model_name="unregister",
            name="emp_code",
            field=ExactCharField(max_length=24, verbose_name="PIN"),
        ),
    ]
