"""Operator pages for areas and persons."""
from django.contrib import admin

from .models import Area, Employee


@admin.register(Area)
class AreaAdmin(admin.ModelAdmin):
    list_display = ("id", "area_code", "area_name", "is_default", "company")


@admin.register(Employee)
class EmployeeAdmin(admin.ModelAdmin):
    list_display = ("emp_code", "first_name", "last_name", "card_no", "company")
    search_fields = ("emp_code", "first_name", "last_name", "card_no")
