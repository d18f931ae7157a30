from django.apps import AppConfig


class CloudConfig(AppConfig):
    name = "mysite.cloud"
    label = "cloud"
    default_auto_field = "django.db.models.AutoField"
