import uuid

from django.db import models

from mysite.base.truncation import TruncatingSaveMixin


class Company(TruncatingSaveMixin, models.Model):
    """A tenant. Single-company installations only have the default row."""

    id = models.UUIDField(primary_key=True, default=uuid.uuid4, editable=False)
    name = models.CharField(max_length=100)

    class Meta:
        db_table = "cloud_company"
        verbose_name_plural = "companies"

    def __str__(self):
        return self.name

    @property
    def hex_id(self):
        return self.id.hex
