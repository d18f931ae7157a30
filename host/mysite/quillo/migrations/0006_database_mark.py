"""The database's mark for the cache (mysite.upkeep.cache_origin): one row, a random mark of its
own from the start."""
import secrets

from django.db import migrations, models


def first_mark(apps, schema_editor):
    apps.get_model("quillo", "DatabaseMark").objects.using(schema_editor.connection.alias).create(
        mark=secrets.token_hex(16))


class Migration(migrations.Migration):

    dependencies = [
        ("quillo", "0005_exact_setting_name"),
    ]

    operations = [
        migrations.CreateModel(
            name="DatabaseMark",
            fields=[
                ("id", models.AutoField(auto_created=True, primary_key=True, serialize=False, verbose_name="ID")),
                ("mark", models.CharField(max_length=32)),
            ],
            options={"db_table": "quillo_database_mark"},
        ),
        migrations.RunPython(first_mark, migrations.RunPython.noop),
    ]
