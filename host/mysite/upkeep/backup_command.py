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
failure (mysite.upkeep.stops). Lines on what was left out of the backup come before the last
line.
"""
import os
import pwd
import sys

from mysite.upkeep import stops
from mysite.upkeep.stops import Failed


def owned_by_me(var_dir, action):
    """Refuses to run as another user than the data folder's owner: SQLite makes files beside
    a database it opens, the cache its own, and the server could not open them."""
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
        reach_database(connection)


def _said(action):
    """What the backup or restore under way had done, as the line of a stop or failure says."""
    module = sys.modules.get("mysite.upkeep.%s" % action)
    if module is not None and module.current is not None:
        return module.current.said
    return "nothing was changed" if action == "restore" else "no backup was written"


def main(argv):
    stops.hold()
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    action, target = argv[0], argv[1]
    var_dir = os.environ["QUILLO_VAR_DIR"]
    notes = []

    def step():
        owned_by_me(var_dir, action)
        setup(var_dir)
        if action == "backup":
            from mysite.upkeep.backup import backup

            done = str(backup(target, var_dir, notes))
        else:
            from mysite.upkeep.restore import restore

            done = "restore: %s" % restore(target, var_dir, notes)
        for line in notes:
            print("%s: %s" % (action, line))
        print(done)

    # What a backup writes in: its folder and an SQLite database's; a restore: the data folder,
    # an SQLite database's and the cache's.
    return stops.run(action, step, lambda: _said(action), folders=lambda: stops.written_folders(
        target if action == "backup" else var_dir, cache=action == "restore", static=False))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
