"""Django's createsuperuser, whose password rules (settings.AUTH_PASSWORD_VALIDATORS) hold for
a password given in DJANGO_SUPERUSER_PASSWORD with --noinput too: Django's own command checks
only the password it asks for. A password the rules refuse ends the command with one line
naming the variable and every rule it breaks, before anything is written. A database that
refuses the connection (a password not given, a server that does not answer) is one line too,
naming the settings to give, as the start's checks name them."""
import os

from django.contrib.auth.management.commands import createsuperuser
from django.contrib.auth.password_validation import validate_password
from django.core.exceptions import ValidationError
from django.core.management.base import CommandError
from django.db import Error

from mysite.upkeep.stops import unreachable

PASSWORD_VARIABLE = "DJANGO_SUPERUSER_PASSWORD"


class Command(createsuperuser.Command):
    def execute(self, *args, **options):
        try:
            return super().execute(*args, **options)
        except Error as exc:
            line = unreachable(exc)
            if line is None:
                raise
            raise CommandError(line) from None

    def handle(self, *args, **options):
        password = os.environ.get(PASSWORD_VARIABLE)
        if not options["interactive"] and password is not None:
            self.check_password(password, options)
        return super().handle(*args, **options)

    def check_password(self, password, options):
        """Refuses ``password`` as the rules refuse it for the user the command would make
        (its name and e-mail, from the options or the environment, as the command reads them)."""
        fields = (self.UserModel.USERNAME_FIELD, *self.UserModel.REQUIRED_FIELDS)
        user = self.UserModel(**{name: options.get(name) or os.environ.get("DJANGO_SUPERUSER_" + name.upper())
                                 for name in fields})
        try:
            validate_password(password, user)
        except ValidationError as exc:
            raise CommandError("%s refused: %s" % (PASSWORD_VARIABLE, " ".join(exc.messages))) from None
