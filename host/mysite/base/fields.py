"""Text columns holding the keys terminals are told apart by (serial numbers, PINs, device
parameter names, template versions, ...): compared byte for byte on every database.

SQLite and PostgreSQL compare such text exactly already. MariaDB's default collations
ignore case and trailing blanks, so "badin0001" would find the terminal "BADIN0001" and a
unique key would refuse "1001 " beside "1001"; these columns get MariaDB's binary
collation without padding there.
"""
from django.db import migrations, models

MARIADB_EXACT_COLLATION = "utf8mb4_nopad_bin"


class ExactMatch:
    """A text field whose column compares byte for byte (see the module's text)."""

    def db_parameters(self, connection):
        params = super().db_parameters(connection)
        if connection.vendor == "mysql" and not params.get("collation"):
            params["collation"] = MARIADB_EXACT_COLLATION
        return params


class ExactCharField(ExactMatch, models.CharField):
    pass


class ExactTextField(ExactMatch, models.TextField):
    pass


class AlterFieldOnMariaDB(migrations.AlterField):
    """AlterField to an exact field: the column changes on MariaDB only, where its
    collation does; on the other databases the column is already what it should be."""

    def database_forwards(self, app_label, schema_editor, from_state, to_state):
        if schema_editor.connection.vendor == "mysql":
            super().database_forwards(app_label, schema_editor, from_state, to_state)

    def database_backwards(self, app_label, schema_editor, from_state, to_state):
        if schema_editor.connection.vendor == "mysql":
            super().database_backwards(app_label, schema_editor, from_state, to_state)
