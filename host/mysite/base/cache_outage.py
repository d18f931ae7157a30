"""A cache server that does not answer (Redis stopped, restarting or out of reach).

Terminals are answered "ERROR" meanwhile, so that they send again later (the views of
mysite.quillo.tallydesk ask ``unanswered`` of a failure), and served again once it answers,
without a restart. Terminals ping every few seconds: a line per request would flood the log,
so each worker process says the outage in one line when it first meets it, and in one line
when the cache answers again (the Redis backend, mysite.base.cache_keys, calls ``answered``
after each operation that succeeded).
"""
import functools
import logging
import threading

logger = logging.getLogger(__name__)


class Said:
    """A failure said once: its first line (a warning), then nothing until what failed
    answers again, which is said in one line too. Its state is the process's own."""

    def __init__(self, log):
        self.log = log
        self.failing = False
        self._lock = threading.Lock()

    def failed(self, line, *args):
        with self._lock:
            if self.failing:
                return
            self.failing = True
        self.log.warning(line, *args)

    def answered(self, line, *args):
        if not self.failing:    # the common case, on every cache operation: no lock
            return
        with self._lock:
            if not self.failing:
                return
            self.failing = False
        self.log.info(line, *args)


_cache = Said(logger)


def does_not_answer(error):
    """Whether ``error`` is a cache server's that does not answer: its connection refused,
    lost or timed out (a login it refuses included)."""
    try:
        from redis.exceptions import ConnectionError, TimeoutError
    except ImportError:
        return False
    return isinstance(error, (ConnectionError, TimeoutError))


def _address():
    """The cache server's URL as the log may show it (without its password)."""
    from django.conf import settings

    from mysite.upkeep.cache_origin import shown_address

    location = settings.CACHES["default"]["LOCATION"]
    return shown_address((location.split(",") if isinstance(location, str) else location)[0].strip())


def outage_text(error):
    """"the cache at ... does not answer (...)" for the cache's ``error``."""
    return "the cache at %s does not answer (%s)" % (_address(), " ".join(str(error).split()))


def unanswered(error):
    """Whether ``error`` is the cache's that does not answer; the first of an outage is said."""
    if not does_not_answer(error):
        return False
    _cache.failed('%s: terminals are answered "ERROR" until it does', outage_text(error))
    return True


def said_on_the_page(view):
    """An admin view whose saves or deletions drop cached terminal records (a terminal's, an
    area's terminals'), answering a cache that does not answer with one line on the page the
    request came from, not a 500 page: nothing is changed (the view's transaction is undone),
    since a record the cache kept would otherwise be served as it was before."""
    from django.contrib import messages
    from django.http import HttpResponseRedirect

    @functools.wraps(view)
    def answered_view(model_admin, request, *args, **kwargs):
        try:
            return view(model_admin, request, *args, **kwargs)
        except Exception as exc:
            if not unanswered(exc):
                raise
            messages.error(request, "Nothing was changed: %s. Try again once it answers." % outage_text(exc))
            return HttpResponseRedirect(request.get_full_path())

    return answered_view


def answered():
    """After a cache operation that succeeded: the end of an outage said is said."""
    if _cache.failing:
        _cache.answered("the cache at %s answers again: terminals are served", _address())
