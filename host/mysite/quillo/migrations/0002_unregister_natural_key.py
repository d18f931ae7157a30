"""Unregistered punches get the natural key of stored punches (serial, PIN text, punch
time), so a resent batch stores each of them once. Copies already stored twice are
reduced to the first one before the key is added."""
from django.db import migrations, models
from django.db.models import Count, Min


def drop_copies(apps, schema_editor):
    # The database migrated, which need not be the default one.
    Unregister = apps.get_model("quillo", "Unregister")
    rows = Unregister.objects.using(schema_editor.connection.alias)
    keys = ("terminal_sn", "emp_code", "punch_time")
    repeated = (rows.values(*keys).annotate(first=Min("id"), copies=Count("id"))
                .filter(copies__gt=1))
    for group in repeated.iterator():
        (rows.filter(**{k: group[k] for k in keys})
         .exclude(id=group["first"]).delete())


class Migration(migrations.Migration):

    dependencies = [
        ("quillo", "0001_initial"),
    ]

    operations = [
        migrations.RunPython(drop_copies, migrations.RunPython.noop),
        migrations.AddConstraint(
            model_name="unregister",
            constraint=models.UniqueConstraint(fields=("terminal_sn", "emp_code", "punch_time"),
                                               name="quillo_unregister_natural_key"),
        ),
    ]
