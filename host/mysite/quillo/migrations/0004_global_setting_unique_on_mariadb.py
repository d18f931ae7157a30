"""A communication setting without a company is unique by name on MariaDB too (see
mysite.base.conditional_unique); the other databases enforce it already."""
from django.db import migrations

from mysite.base.conditional_unique import ConditionalUniqueOnMariaDB


class Migration(migrations.Migration):

    dependencies = [
        ("quillo", "0003_exact_keys"),
    ]

    operations = [
        ConditionalUniqueOnMariaDB(
            model_name="commsetting",
            conditions={"quillo_commsetting_global_uniq": "`company_id` IS NULL"},
        ),
    ]
