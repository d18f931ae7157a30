"""The ASGI entry point of the served worker processes (scripts/run-server,
mysite.serving.worker): Django's WSGI handler behind the application that reads each
request's body whole before a view runs (mysite.serving.buffered_wsgi).

``serving_application`` is uvicorn's factory, run as a worker starts serving; importing
this module starts no thread.
"""
from mysite.serving.buffered_wsgi import buffered_application


def serving_application():
    """The application as a worker starts serving it. The worker holds its database's lock
    for as long as it runs (mysite.upkeep.database_lock), so that no restore replaces the
    database under it, even when its main process is gone, and takes it again before a
    request where the database ended its session; and, with SQLite, keeps the write-ahead
    log small once its main process is gone (mysite.serving.wal_keeper). Its cache keys are
    made under its database's version (mysite.upkeep.cache_origin)."""
    from django.conf import settings

    from mysite.serving.wal_keeper import keep_log_once_orphaned
    from mysite.upkeep.cache_origin import use_database_key_version
    from mysite.upkeep.database_lock import hold
    from mysite.upkeep.database_tools import Failed
    from mysite.urls import TERMINAL_ROUTES

    try:
        application.serve_while(hold(settings.VAR_DIR, "server", "start the server"),
                                ["/quillo/%s" % word for word, _ in TERMINAL_ROUTES])
    except Failed as exc:
        raise SystemExit("run-server: %s" % exc) from None
    use_database_key_version()
    keep_log_once_orphaned()
    return application


# The admin login's password checks wait for their turn on the event loop, holding no thread.
application = buffered_application(turns="mysite.login_checks.served_turn")
