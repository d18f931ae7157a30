"""The database's identity for the cache's key version (mysite.upkeep.cache_origin): one row,
a random id of its own from the start. A database migrated from an earlier release draws
its id here, so its key version changes once."""
import secrets

from django.db import migrations, models


def first_identity(apps, schema_editor):
    apps.get_model("quillo", "DatabaseIdentity").objects.using(schema_editor.connection.alias).create(
        identity=secrets.token_hex(16))


class Migration(migrations.Migration):

    dependencies = [
        ("quillo", "0007_pin_label"),
    ]

    operations = [
        migrations.CreateModel(
            name="DatabaseIdentity",
            fields=[
                ("id", models.AutoField(auto_created=True, primary_key=True, serialize=False, verbose_name="ID")),
                ("identity", models.CharField(max_length=32)),
            ],
            options={"db_table": "quillo_database_identity"},
        ),
        migrations.RunPython(first_identity, migrations.RunPython.noop),
    ]
