"""Setting names compare byte for byte on every database, as the server reads them: on
MariaDB the column gets the binary collation without padding (see mysite.base.fields), and
the key on global settings' names, which copies the column's collation, is built again
around the change (see mysite.base.conditional_unique); the other databases are unchanged."""
from django.db import migrations

from mysite.base.conditional_unique import AlterKeyedFieldOnMariaDB
from mysite.base.fields import ExactCharField


class Migration(migrations.Migration):

    dependencies = [
        ("quillo", "0004_global_setting_unique_on_mariadb"),
    ]

    operations = [
        AlterKeyedFieldOnMariaDB(
            model_name="commsetting",
            name="name",
            field=ExactCharField(max_length=100),
            keys={"quillo_commsetting_global_uniq": "`company_id` IS NULL"},
        ),
    ]
