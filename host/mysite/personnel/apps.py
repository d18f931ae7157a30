from django.apps import AppConfig


class PersonnelConfig(AppConfig):
    name = "mysite.personnel"
    label = "personnel"
    default_auto_field = "django.db.models.AutoField"
