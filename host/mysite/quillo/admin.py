"""Operator pages for terminals, their command queue and settings, and read-only lists of
what terminals stored (punches, upload logs, error logs)."""
from django.contrib import admin

from .models import (CommSetting, ErrorCommandLog, Terminal, TerminalCommand, TerminalUploadLog, Transaction,
                     Unregister)

# The host has no site of its own beside the admin pages: no "View site" link.
admin.site.site_url = None


@admin.register(Terminal)
class TerminalAdmin(admin.ModelAdmin):
    list_display = ("sn", "alias", "area", "company", "product_type", "state", "push_ver", "last_activity")
    list_filter = ("area", "product_type", "state")
    # Also what the terminal pickers of other forms search.
    search_fields = ("sn", "alias", "ip_address")
    ordering = ("sn",)


@admin.register(TerminalCommand)
class TerminalCommandAdmin(admin.ModelAdmin):
    list_display = ("id", "terminal", "content", "commit_time", "transfer_time", "return_time", "return_value")
    list_select_related = ("terminal",)
    list_filter = ("return_value",)
    search_fields = ("terminal__sn", "content")
    ordering = ("-id",)
    autocomplete_fields = ("terminal",)
    # Written by the terminal's poll and its result post, not by the operator.
    readonly_fields = ("transfer_time", "return_time", "return_value")


@admin.register(CommSetting)
class CommSettingAdmin(admin.ModelAdmin):
    list_display = ("name", "value", "company")


class StoredByTerminalsAdmin(admin.ModelAdmin):
    """A list of rows that terminals uploaded: viewed and searched, never added, changed or
    deleted by hand."""

    list_per_page = 50

    def has_add_permission(self, request):
        return False

    def has_change_permission(self, request, obj=None):
        return False

    def has_delete_permission(self, request, obj=None):
        return False


class PunchAdmin(StoredByTerminalsAdmin):
    list_display = ("emp_code", "punch_time", "punch_state", "verify_type", "work_code", "terminal_sn",
                    "terminal_alias", "upload_time")
    search_fields = ("terminal_sn", "terminal_alias", "emp_code", "emp__first_name", "emp__last_name")
    ordering = ("-punch_time", "-id")


admin.site.register(Transaction, PunchAdmin)
admin.site.register(Unregister, PunchAdmin)


@admin.register(TerminalUploadLog)
class TerminalUploadLogAdmin(StoredByTerminalsAdmin):
    list_display = ("upload_time", "terminal", "event", "upload_count", "error_count", "content")
    list_select_related = ("terminal",)
    # The content names the persons of the upload ("1001=...").
    search_fields = ("terminal__sn", "event", "content")
    ordering = ("-id",)


@admin.register(ErrorCommandLog)
class ErrorCommandLogAdmin(StoredByTerminalsAdmin):
    list_display = ("upload_time", "terminal", "error_code", "error_msg", "data_origin", "cmd", "additional")
    list_select_related = ("terminal",)
    search_fields = ("terminal__sn", "error_code", "cmd", "additional")
    ordering = ("-id",)
