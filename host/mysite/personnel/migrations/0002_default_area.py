from django.core.management.color import no_style
from django.db import migrations


def create_default_area(apps, schema_editor):
    """Terminals that register themselves land here and are refused until an
    operator moves them to another area."""
    Area = apps.get_model("personnel", "Area")
    # The database migrated, which need not be the default one.
    Area.objects.using(schema_editor.connection.alias).get_or_create(id=1, defaults={"area_name": "Unassigned", "is_default": True})
    # The row was inserted with an explicit id: move the id sequence past it
    # (PostgreSQL), or the next area would collide with it.
    connection = schema_editor.connection
    for sql in connection.ops.sequence_reset_sql(no_style(), [Area]):
        schema_editor.execute(sql)


class Migration(migrations.Migration):
    dependencies = [
        ("personnel", "0001_initial"),
        ("cloud", "0002_default_company"),
    ]

    operations = [migrations.RunPython(create_default_area, migrations.RunPython.noop)]
