from django.apps import AppConfig


class PersonnelConfig(AppConfig):
    name = "mysite.personnel"
    label = "personnel"
    default_auto_field = "django.db.models.AutoField"

    def ready(self):
        from django.db.models.signals import pre_delete

        from . import signals
        from .models import Area

        pre_delete.connect(signals.area_deleted, sender=Area, dispatch_uid="personnel_area_deleted")
