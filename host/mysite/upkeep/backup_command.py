"""The command line of scripts/backup and scripts/restore.

    python -m mysite.upkeep.backup_command backup FOLDER
    python -m mysite.upkeep.backup_command restore FILE

Both take the database and cache settings the data folder's server starts with
(mysite.upkeep.data_folder) and refuse other ones (before a start of this release recorded
them, the database settings must be given), and run as the data folder's owner. Each
failure, a wrong setting or folder and a file that cannot be read or written among them, is
one line on standard error and exit status 1, a full disk's naming the folder on it and
what was kept; a stop (Ctrl-C, SIGTERM, SIGHUP) is one line too, saying what the backup or
restore had done, and a status above 128, also where it struck code that reports it and
goes on (a finalizer: the stop takes effect at the next step) or that turns it into a
failure. Lines on what was left out of the backup come before the last line.

The modules it uses are imported within its functions, once main has the handlers of the
signals in place: a stop while they are read (Django's among them) is kept, then said.
"""
import os
import pwd
import signal
import sys

# The signals that ask a backup or restore to stop.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def owned_by_me(var_dir, action):
    """Refuses to run as another user than the data folder's owner: SQLite makes files beside
    a database it opens, the cache its own, and the server could not open them."""
    from mysite.upkeep.database_tools import Failed

    try:
        owner = os.stat(var_dir).st_uid
    except FileNotFoundError:
        raise Failed("there is no data folder at %s: give the server's data folder in QUILLO_VAR_DIR" % var_dir) \
            from None
    if owner != os.geteuid():
        try:
            name = pwd.getpwuid(owner).pw_name
        except KeyError:
            name = str(owner)
        raise Failed("the data folder %s belongs to user %s: run scripts/%s as that user (runuser -u %s -- ...)"
                     % (var_dir, name, action, name))


def setup(var_dir):
    """Django's settings, with the database and cache settings of the data folder's server
    (mysite.upkeep.data_folder) where they are not given, and refused where they are given
    otherwise."""
    from mysite.upkeep import data_folder
    from mysite.upkeep.database_tools import Failed
    from mysite.upkeep.start_checks import Failed as CheckFailed
    from mysite.upkeep.start_checks import reach_database, unreadable_settings

    if not os.environ.get("DJANGO_SECRET_KEY") and not os.environ.get("DJANGO_SECRET_KEY_FILE"):
        # Nothing here signs anything; the settings only want a key.
        os.environ["DJANGO_SECRET_KEY"] = "backup-only"
    record = data_folder.take_recorded(os.environ, var_dir)
    if record is None:
        data_folder.require_database_settings(os.environ, var_dir)
    import django
    from django.core.exceptions import ImproperlyConfigured

    try:
        django.setup()
    except (ImproperlyConfigured, OSError, ValueError) as exc:
        raise Failed(unreadable_settings(os.environ, exc)) from None
    from django.conf import settings
    from django.db import connection

    data_folder.same_as_recorded(record, settings, var_dir)
    if connection.vendor != "sqlite":
        try:
            reach_database(connection)
        except CheckFailed as exc:
            raise Failed(str(exc)) from None


def _written(action, target, var_dir):
    """The folders the action writes in, for the line of a full disk: the backup's folder or
    the data folder, the SQLite database's folder and the cache's."""
    folders = [target if action == "backup" else var_dir]
    try:
        from django.conf import settings

        database = settings.DATABASES["default"]
        if database["ENGINE"].endswith("sqlite3"):
            folders.append(os.path.dirname(os.path.abspath(database["NAME"])))
        if action == "restore" and settings.CACHE_BACKEND in ("disk", "file"):
            folders.append(settings.CACHES["default"]["LOCATION"])
    except Exception:  # noqa: BLE001 - settings not read yet: the folder given
        pass
    return folders


def _said(action):
    """What the backup or restore under way had done, as the line of a stop or failure says."""
    module = sys.modules.get("mysite.upkeep.%s" % action)
    if module is not None and module.current is not None:
        return module.current.said
    return "nothing was changed" if action == "restore" else "no backup was written"


def main(argv):
    # A stop asked for while the module that keeps it is read is kept, then raised.
    early = []
    for signum in SIGNALS:
        signal.signal(signum, lambda signum, frame: early.append(signum))
    from mysite.upkeep.database_tools import Progress, Stopped, stop, unraisable

    for signum in SIGNALS:
        signal.signal(signum, stop)
    sys.unraisablehook = unraisable
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    action, target = argv[0], argv[1]
    var_dir = os.environ["QUILLO_VAR_DIR"]
    notes = []
    try:
        if early:
            stop(early[0], None)
        from mysite.upkeep import data_folder
        from mysite.upkeep.backup_files import disk_full, fullest, oserror_line
        from mysite.upkeep.database_tools import Failed, one_line

        try:
            owned_by_me(var_dir, action)
            setup(var_dir)
            if action == "backup":
                from mysite.upkeep.backup import backup

                done = str(backup(target, var_dir, notes))
            else:
                from mysite.upkeep.restore import restore

                done = "restore: %s" % restore(target, var_dir, notes)
        except Exception as exc:  # noqa: BLE001 - every failure is one line
            if Progress.asked is not None:
                Progress.stop_if_asked()   # the failure is the stop's, caught where it struck
            written = _written(action, target, var_dir)
            full = disk_full(exc, () if isinstance(exc, (data_folder.Failed, Failed)) else written)
            if full:
                line = "the disk of %s is full (%s): %s; free space there, then run scripts/%s again" % (
                    fullest(written), full, _said(action), action)
            elif isinstance(exc, (data_folder.Failed, Failed)):
                line = str(exc)
            elif isinstance(exc, OSError):
                line = oserror_line(exc)
            else:   # whatever else failed (a database's refusal)
                line = str(one_line(exc, "the database refused it", "it failed"))
            print("%s: %s" % (action, line), file=sys.stderr)
            return 1
        for line in notes:
            print("%s: %s" % (action, line))
        print(done)
        # Said: a stop from here on would stop nothing.
        for signum in SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
    except (KeyboardInterrupt, Stopped) as exc:
        signum = signal.SIGINT if isinstance(exc, KeyboardInterrupt) else signal.Signals[str(exc)]
        print("%s: stopped (%s): %s" % (action, "Ctrl-C" if signum == signal.SIGINT else signum.name,
                                         _said(action)), file=sys.stderr)
        return 128 + signum
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
