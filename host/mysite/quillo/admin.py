"""Operator pages for terminals, their command queue and settings, and read-only lists of
what terminals stored (punches, upload logs, error logs)."""
from django.contrib import admin, messages
from django.db import models

from mysite.base.cache_outage import said_on_the_page
from mysite.personnel.admin import AreaChoiceField

from . import const
from .comm.utils import READ_SETTINGS
from .models import (CommSetting, ErrorCommandLog, Terminal, TerminalCommand, TerminalUploadLog, Transaction,
                     Unregister)

# The host has no site of its own beside the admin pages: no "View site" link.
admin.site.site_url = None
admin.site.site_header = "Terminal server administration"
admin.site.site_title = "Terminal server"


def constant_labels(*names, prefix=""):
    """{value: label} of the named constants of mysite.quillo.const. The label is the name
    without ``prefix``, in words ("ATTENDANCE_TERMINAL" -> "Attendance terminal"); words of
    up to three letters are abbreviations and stay as written ("AI camera")."""
    labels = {}
    for name in names:
        words = name[len(prefix):].split("_")
        text = " ".join(w if len(w) <= 3 else w.lower() for w in words)
        labels[getattr(const, name)] = text[:1].upper() + text[1:]
    return labels


PRODUCT_TYPES = constant_labels(
    "ATTENDANCE_CLASSIC", "INS_TERMINAL", "ACCESS_ATTENDANCE", "CONTROL_PANEL_PUSH", "CONTROL_PANEL_PULL",
    "PROFESSIONAL_ACCESS_PUSH", "BIOPHOTO_TERMINAL", "ATTENDANCE_TERMINAL", "POS_TERMINAL", "POS_FULL_TERMINAL",
    "POS_ALLOW_TERMINAL", "AI_CAMERA")
TERMINAL_STATES = constant_labels(
    "TERMINAL_OFFLINE", "TERMINAL_NORMAL", "TERMINAL_UPLOAD", "TERMINAL_DISABLE", prefix="TERMINAL_")


def labelled(labels, value):
    """"Attendance terminal (9)" for a known code; a code without a name as it is stored."""
    if value in labels:
        return "%s (%s)" % (labels[value], value)
    return "-" if value is None else str(value)


class ConstantFilter(admin.SimpleListFilter):
    """The codes of one field that the rows hold, each under its name."""

    labels = {}

    def lookups(self, request, model_admin):
        values = model_admin.get_queryset(request).order_by().values_list(self.parameter_name, flat=True)
        return [(value, labelled(self.labels, value)) for value in sorted(set(values) - {None})]

    def queryset(self, request, queryset):
        if self.value() is None:
            return queryset
        return queryset.filter(**{self.parameter_name: self.value()})


class ProductTypeFilter(ConstantFilter):
    title = "product type"
    parameter_name = "product_type"
    labels = PRODUCT_TYPES


class StateFilter(ConstantFilter):
    title = "state"
    parameter_name = "state"
    labels = TERMINAL_STATES


def own_record_names():
    """The names of the kinds of rows that belong to one terminal and are deleted with it."""
    return {relation.related_model._meta.verbose_name for relation in Terminal._meta.related_objects
            if relation.on_delete is models.CASCADE}


@admin.register(Terminal)
class TerminalAdmin(admin.ModelAdmin):
    list_display = ("sn", "alias", "area", "company", "product_type_name", "state_name", "push_version",
                    "last_activity")
    list_filter = ("area", ProductTypeFilter, StateFilter)
    # Also what the terminal pickers of other forms search.
    search_fields = ("sn", "alias", "ip_address")
    ordering = ("sn",)

    # A save or deletion drops the terminal's cached record (mysite.quillo.signals).
    changeform_view = said_on_the_page(admin.ModelAdmin.changeform_view)
    delete_view = said_on_the_page(admin.ModelAdmin.delete_view)
    changelist_view = said_on_the_page(admin.ModelAdmin.changelist_view)

    def formfield_for_foreignkey(self, db_field, request, **kwargs):
        if db_field.name == "area":
            kwargs["form_class"] = AreaChoiceField
        return super().formfield_for_foreignkey(db_field, request, **kwargs)

    def save_model(self, request, obj, form, change):
        # A terminal added by hand starts untold: the uploads its serial sent while the server
        # did not know it were answered "OK" and not stored, so its stamps do not move before
        # it has been told them, whichever of its requests comes first.
        if not change:
            obj.stamps_untold = 0
        # Saved all the same, with a warning: the gate refuses a terminal without an area, so
        # the save would otherwise leave it refused without a word.
        super().save_model(request, obj, form, change)
        if obj.area_id is None:
            self.message_user(request, no_area_warning(obj.sn), messages.WARNING)

    def get_deleted_objects(self, objs, request):
        # A terminal's own records (its commands, parameters, upload and error logs and the
        # other rows that cascade from it) cannot outlive it, so they go with it on the
        # operator's permission to delete terminals. The lists that refuse them are read-only
        # for rows taken one by one; asked of a row in a terminal's cascade, that refusal
        # would make every terminal in use undeletable. Its punches stay, with no terminal.
        deleted, counts, perms_needed, protected = super().get_deleted_objects(objs, request)
        return deleted, counts, perms_needed - own_record_names(), protected

    @admin.display(description="product type", ordering="product_type")
    def product_type_name(self, obj):
        return labelled(PRODUCT_TYPES, obj.product_type)

    @admin.display(description="state", ordering="state")
    def state_name(self, obj):
        return labelled(TERMINAL_STATES, obj.state)

    @admin.display(description="push ver", ordering="push_protocol")
    def push_version(self, obj):
        # The version the terminal's handshake gave ("pushver", kept in push_protocol), else
        # the one its device information reported (push_ver).
        return obj.push_protocol or obj.push_ver or None


def no_area_warning(sn):
    return ("The terminal \"%s\" has no area, so the server refuses it: it is answered \"UNKNOWN Device\" and "
            "nothing it sends is stored until it is placed in an area of your own (not \"Unassigned\")." % sn)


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

    # A command the terminal has answered is a record of what it ran and reported: it is
    # viewed, never changed or deleted. Pending commands stay the operator's.
    @staticmethod
    def answered(obj):
        return obj is not None and obj.return_value is not None

    def has_change_permission(self, request, obj=None):
        return not self.answered(obj) and super().has_change_permission(request, obj)

    def has_delete_permission(self, request, obj=None):
        return not self.answered(obj) and super().has_delete_permission(request, obj)

    def get_deleted_objects(self, objs, request):
        # The list's "delete selected" asks this for the whole selection: answered commands
        # in it refuse the deletion as a missing permission does.
        deleted, counts, perms_needed, protected = super().get_deleted_objects(objs, request)
        if any(self.answered(obj) for obj in objs):
            perms_needed.add("terminal commands answered by their terminal")
        return deleted, counts, perms_needed, protected


@admin.register(CommSetting)
class CommSettingAdmin(admin.ModelAdmin):
    list_display = ("name", "value", "company")

    def save_model(self, request, obj, form, change):
        # Saved all the same (a setting of the next version, say), with a warning: a misspelt
        # name would otherwise do nothing without a word.
        super().save_model(request, obj, form, change)
        if obj.name not in READ_SETTINGS:
            self.message_user(request, unread_setting_warning(obj.name), messages.WARNING)


def unread_setting_warning(name):
    return ("The server reads no comm setting named \"%s\", so this one changes nothing. The names it reads "
            "are %s; a name is exact, case and trailing blanks included." % (name, ", ".join(READ_SETTINGS)))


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
    date_hierarchy = "punch_time"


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
