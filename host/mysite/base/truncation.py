"""Model mixin that keeps device-supplied text within its column width."""


class TruncatingSaveMixin:
    """Cuts ``str`` values of CharFields to ``max_length`` before saving.

    Terminals send free text of any length; without the cut a long value
    would fail the save on PostgreSQL or MariaDB while SQLite accepts it.
    Fields named in ``keep_full_length`` are left alone (a value too long
    for them must fail loudly, e.g. a serial number).
    """

    keep_full_length = ()

    def save(self, *args, **kwargs):
        for field in self._meta.concrete_fields:
            max_length = getattr(field, "max_length", None)
            if not max_length or field.get_internal_type() != "CharField":
                continue
            if field.name in self.keep_full_length:
                continue
            value = getattr(self, field.attname, None)
            if isinstance(value, str) and len(value) > max_length:
                setattr(self, field.attname, value[:max_length])
        return super().save(*args, **kwargs)
