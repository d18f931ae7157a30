"""Whether a terminal's stamps must be told again before they move. Every terminal of a
database migrated from an earlier release (or restored from a backup of one) is told its
stored stamps at its next handshake before an upload moves them."""
from django.db import migrations, models


def every_terminal_untold(apps, schema_editor):
    apps.get_model("quillo", "Terminal").objects.using(schema_editor.connection.alias).update(stamps_untold=0)


class Migration(migrations.Migration):

    dependencies = [
        ("quillo", "0008_database_identity"),
    ]

    operations = [
        migrations.AddField(
            model_name="terminal",
            name="stamps_untold",
            field=models.BigIntegerField(blank=True, editable=False, null=True),
        ),
        migrations.RunPython(every_terminal_untold, migrations.RunPython.noop),
    ]
