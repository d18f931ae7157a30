"""Operator pages for terminals, their command queue and settings."""
from django.contrib import admin

from .models import CommSetting, Terminal, TerminalCommand


@admin.register(Terminal)
class TerminalAdmin(admin.ModelAdmin):
    list_display = ("sn", "alias", "area", "company", "product_type", "state", "push_ver", "last_activity")
    list_filter = ("area", "product_type", "state")
    search_fields = ("sn", "alias", "ip_address")


@admin.register(TerminalCommand)
class TerminalCommandAdmin(admin.ModelAdmin):
    list_display = ("id", "terminal", "content", "commit_time", "transfer_time", "return_time", "return_value")
    list_filter = ("return_value",)
    search_fields = ("terminal__sn", "content")
    raw_id_fields = ("terminal",)


@admin.register(CommSetting)
class CommSettingAdmin(admin.ModelAdmin):
    list_display = ("name", "value", "company")
