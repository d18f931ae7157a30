"""Operator pages for areas and persons, and the area select of other forms."""
from collections import Counter, defaultdict

from django import forms
from django.contrib import admin

from mysite.base.cache_outage import said_on_the_page

from .models import Area, Employee


def area_labels(areas):
    """{id: label} of ``areas`` as a select shows them: an area whose name no other of them
    has, by its name; one that shares its name, with what tells it apart in brackets: its
    code, its company where those areas are of several companies, and its id where these
    still do not ("Main entrance (LB)", "Main entrance (id 7)")."""
    by_name = defaultdict(list)
    for area in areas:
        by_name[area.area_name].append(area)
    labels = {}
    for name, same in by_name.items():
        if len(same) == 1:
            labels[same[0].pk] = name
            continue
        companies = {area.company_id for area in same}
        marks = {area.pk: [mark for mark in (area.area_code, len(companies) > 1 and area.company) if mark]
                 for area in same}
        count = Counter(tuple(map(str, mark)) for mark in marks.values())
        for area in same:
            mark = marks[area.pk]
            if not mark or count[tuple(map(str, mark))] > 1:
                mark.append("id %d" % area.pk)
            labels[area.pk] = "%s (%s)" % (name, ", ".join(map(str, mark)))
    return labels


class AreaChoices(forms.models.ModelChoiceIterator):
    def __iter__(self):
        if self.field.empty_label is not None:
            yield ("", self.field.empty_label)
        areas = list(self.queryset.select_related("company"))
        labels = area_labels(areas)
        for area in areas:
            yield (forms.models.ModelChoiceIteratorValue(self.field.prepare_value(area), area), labels[area.pk])


class AreaChoiceField(forms.ModelChoiceField):
    """The choice of an area, areas of one name told apart (area_labels)."""

    iterator = AreaChoices


@admin.register(Area)
class AreaAdmin(admin.ModelAdmin):
    list_display = ("id", "area_code", "area_name", "is_default", "company")
    # A deletion drops the cached records of the area's terminals (mysite.personnel.signals).
    delete_view = said_on_the_page(admin.ModelAdmin.delete_view)
    changelist_view = said_on_the_page(admin.ModelAdmin.changelist_view)


@admin.register(Employee)
class EmployeeAdmin(admin.ModelAdmin):
    list_display = ("emp_code", "first_name", "last_name", "card_no", "company")
    search_fields = ("emp_code", "first_name", "last_name", "card_no")
