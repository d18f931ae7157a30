import uuid

from django.conf import settings
from django.db import migrations


def create_default_company(apps, schema_editor):
    Company = apps.get_model("cloud", "Company")
    # The database migrated, which need not be the default one.
    Company.objects.using(schema_editor.connection.alias).get_or_create(id=uuid.UUID(settings.DEFAULT_COMPANY_ID), defaults={"name": "default"})


class Migration(migrations.Migration):
    dependencies = [("cloud", "0001_initial")]

    operations = [migrations.RunPython(create_default_company, migrations.RunPython.noop)]
