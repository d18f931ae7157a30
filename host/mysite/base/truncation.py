"""Model mixin that keeps device-supplied values within what their columns hold."""
import logging

from django.db.models import NOT_PROVIDED

from mysite.base.columns import BadColumnValue, fitted, is_text

logger = logging.getLogger(__name__)


class TruncatingSaveMixin:
    """Before saving: cuts ``str`` values of CharFields to ``max_length``, removes NUL
    characters from text, and keeps an integer column whose new value the column cannot
    hold at the value it had. Whether a value fits is decided by ``fitted``, as for every
    other writer.

    Terminals send free text and numbers of any length; without this a long text, a NUL
    or a number beyond the column would fail the save on PostgreSQL or MariaDB (SQLite
    takes them), and the one bad value would keep every later save of the record failing.
    Fields named in ``keep_full_length`` are not cut: a value too long for them fails the
    save on every database (BadColumnValue), e.g. a serial number.
    """

    keep_full_length = ()

    def save(self, *args, **kwargs):
        for field in self._meta.concrete_fields:
            value = getattr(self, field.attname, None)
            if isinstance(value, str) and is_text(field):
                setattr(self, field.attname, fitted(
                    field, value, drop_nul=True, cut=field.name not in self.keep_full_length))
            elif isinstance(value, int) and not isinstance(value, bool) and not field.is_relation:
                try:
                    fitted(field, value)
                except BadColumnValue:
                    kept = self._stored_value(field)
                    logger.warning("%s.%s: %r does not fit the column; %r kept",
                                   type(self).__name__, field.name, value, kept)
                    setattr(self, field.attname, kept)
        return super().save(*args, **kwargs)

    def _stored_value(self, field):
        """The value of ``field`` in the stored row, else the field's default."""
        if self.pk is not None:
            stored = type(self)._base_manager.filter(pk=self.pk).values_list(field.attname, flat=True)
            for value in stored:
                return value
        if field.default is not NOT_PROVIDED:
            return field.get_default()
        return None
