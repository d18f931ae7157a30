from django.apps import AppConfig


class QuilloConfig(AppConfig):
    name = "mysite.quillo"
    label = "quillo"
    default_auto_field = "django.db.models.AutoField"

    def ready(self):
        from django.db.models.signals import post_delete, post_save

        from . import signals
        from .models import Terminal

        post_save.connect(signals.terminal_saved, sender=Terminal,
                          dispatch_uid="quillo_terminal_saved")
        post_delete.connect(signals.terminal_deleted, sender=Terminal,
                            dispatch_uid="quillo_terminal_deleted")
