"""How a Python step of the operator's scripts ends: a stop (Ctrl-C, SIGTERM, SIGHUP) is one
line saying what the step had done, and the status 128 + the signal's number; a failure is one
line and the status 1, a full disk's naming the folder on it, a database that cannot be reached
the settings to check; never a traceback.

A stop raises where the process is (KeyboardInterrupt for Ctrl-C, Stopped for the others) and
is kept (Progress.asked): where it struck code that reports it and goes on (a finalizer, a
function SQLite calls) it takes effect at the next step that says what it did, and a failure
it caused (a driver that lost its connection as it was stopped) is said as the stop. Further
signals are not raised again, so that what the first one stopped ends its cleanup.

    python -m mysite.upkeep STEP [ARGUMENTS...]

runs the main(ARGUMENTS) of the module STEP of this package (scripts/start's steps) with the
stops held from the first line: one that comes while the step's modules are imported is kept,
then said as the step begins. The scripts start their steps with the stops blocked
(scripts/server-python.sh): one that comes before the step holds them waits, and is kept then.
"""
import contextlib
import os
import signal
import sys

# This module is imported first by every step, before the step's stops are held: what it needs
# of Django and of the steps' modules is imported where it is used.

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Failed(Exception):
    """One line for the operator."""


class Stopped(BaseException):
    """A signal that asks the process to end (SIGTERM, SIGHUP): like Ctrl-C's
    KeyboardInterrupt, no handler of failures takes it for one."""


class Progress:
    """What a backup or restore has done so far, as the line that says it (a stop prints it).

    A stop is asked for by a signal (``asked``, its name: SIGINT for Ctrl-C), which raises
    KeyboardInterrupt or Stopped where the process is. Where that is a finalizer, or a Python
    function SQLite called, Python reports the exception and goes on: the stop then takes
    effect at the next step, once the step has said what it did (``said`` set), or where a
    step asks (``stop_if_asked``)."""

    asked = None

    def __init__(self, said):
        self._said, self._then = said, None

    @property
    def said(self):
        if self._then is not None and self._then[0]():
            return self._then[1]
        return self._said

    @said.setter
    def said(self, text):
        self._said, self._then = text, None
        self.stop_if_asked()

    def once(self, happened, said):
        """Until the next line is set, ``said`` is the line where ``happened()`` is true as a
        stop asks: a step such as a rename, which either happened whole or not at all, and
        whose end no line can follow at once."""
        self._then = (happened, said)

    @classmethod
    def stop_if_asked(cls):
        if cls.asked == "SIGINT":
            raise KeyboardInterrupt
        if cls.asked is not None:
            raise Stopped(cls.asked)

    @contextlib.contextmanager
    def one_step(self):
        """A change and the line that says it (``said``, set in the block) as one step: a stop
        that comes meanwhile waits until the block has ended, so that the line it prints
        names what the block did."""
        held = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        try:
            yield
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)


def _stop(signum, frame):
    if Progress.asked is None:
        Progress.asked = signal.Signals(signum).name
        Progress.stop_if_asked()


def _keep(signum, frame):
    if Progress.asked is None:
        Progress.asked = signal.Signals(signum).name


def _unraisable(unraisable):
    """A stop raised where Python cannot raise it (a finalizer) is said at the next step, not
    as a traceback."""
    if not isinstance(unraisable.exc_value, (KeyboardInterrupt, Stopped)):
        sys.__unraisablehook__(unraisable)


def hold():
    """Until run() begins, a stop is kept, not raised: the step's imports are not cut. One that
    came while the stops were blocked is kept as they are unblocked."""
    for signum in SIGNALS:
        signal.signal(signum, _keep)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


def stop_of(exc):
    """The signal that stopped the process where ``exc`` is the stop, or a failure raised once
    a stop was asked for (which caused it); None otherwise."""
    if isinstance(exc, KeyboardInterrupt):
        return signal.SIGINT
    if isinstance(exc, Stopped):
        return signal.Signals[str(exc)]
    return None if Progress.asked is None else signal.Signals[Progress.asked]


def written_folders(first=None, cache=True, static=True):
    """The folders a step writes in, for the line of a full disk: ``first`` (by default the
    data folder, as a start), and once the settings are read an SQLite database's folder, the
    cache's on disk where it writes the cache (``cache``) and the static files' (``static``)."""
    from django.conf import settings

    if not settings.configured:
        return [first] if first else []
    folders = [first or settings.VAR_DIR]
    database = settings.DATABASES["default"]
    if database["ENGINE"].endswith("sqlite3"):
        folders.append(os.path.dirname(os.path.abspath(database["NAME"])))
    if cache and settings.CACHE_BACKEND in ("disk", "file"):
        folders.append(settings.CACHES["default"]["LOCATION"])
    return folders + ([settings.STATIC_ROOT] if static else [])


def unreachable(exc):
    """The line of a database that could not be connected to at all (``exc``, the driver's
    refusal: a server that does not answer, a password it does not take), naming the
    settings to check; None for any other failure."""
    django_db = sys.modules.get("django.db")
    if django_db is None or not isinstance(exc, django_db.Error):
        return None
    connection = django_db.connections["default"]
    if connection.vendor == "sqlite" or connection.connection is not None:
        return None
    from mysite.upkeep.start_checks import unreachable_line

    return unreachable_line(connection, exc)


def failure_line(name, exc, said, folders):
    """The one line of a failure ``exc`` of scripts/NAME, or None where the step says it its
    own way: a full disk names the folder on it (the fullest of ``folders``) with ``said``. A
    failure already of one line is its own line where no disk said it was full, however little
    room the folders have left."""
    from mysite.upkeep import data_folder
    from mysite.upkeep.backup_files import disk_full, fullest, oserror_line

    written = [str(folder) for folder in folders]
    own = isinstance(exc, (Failed, data_folder.Failed))
    full = disk_full(exc, () if own else written)
    if full and written:
        return "the disk of %s is full (%s): %s; free space there, then run scripts/%s again" % (
            fullest(written), full, said, name)
    if own:
        return str(exc)
    if isinstance(exc, OSError):
        return oserror_line(exc)
    return unreachable(exc)


def run(name, step, said, during="", folders=written_folders, failed=None, before_line=None):
    """Runs ``step()`` as a step of scripts/NAME, and returns the process's status: what the
    step returns (0 for None), 128 + the signal's number where it was stopped, 1 where it
    failed. ``said()`` is what it had done, as a stop's line says it (``during``: "while ...",
    what it was doing); ``folders()`` those it writes in, for a full disk's line; ``failed(exc)``
    the line of a failure of its own kind (default: a database's refusal or the kind of the
    error, in one line); ``before_line()`` ends what the step was printing."""
    for signum in SIGNALS:
        signal.signal(signum, _stop)
    sys.unraisablehook = _unraisable
    try:
        Progress.stop_if_asked()   # one kept since the process began
        status = step() or 0
        # Done: a stop from here on stops nothing of the step. It is ignored, not kept: as
        # Python ends it gives the signals back to their defaults, and the step would end by
        # one without a line (scripts/start says it once the step has ended).
        for signum in SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
    except (Exception, KeyboardInterrupt, Stopped) as exc:
        hold()   # the line is said whole: a stop from here on stops nothing
        signum = stop_of(exc)
        sys.stdout.flush()   # what the step printed comes before the line
        if before_line is not None:
            before_line()
        if signum is not None:
            print("%s: stopped (%s)%s: %s" % (name, "Ctrl-C" if signum == signal.SIGINT else signum.name,
                                               " while " + during if during else "", said()),
                  file=sys.stderr, flush=True)
            return 128 + signum
        line = failure_line(name, exc, said(), folders())
        if line is None:
            from mysite.upkeep.database_tools import one_line

            line = failed(exc) if failed is not None else str(one_line(exc, "the database refused it", "it failed"))
        print("%s: %s" % (name, line), file=sys.stderr, flush=True)
        return 1
    return status
