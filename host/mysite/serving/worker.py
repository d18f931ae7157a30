"""The served worker processes (scripts/run-server): uvicorn workers over the application
mysite.asgi offers, each connection through the connection guard (mysite.serving.
connection_guard), on the HTTP protocol and event loop the script names.

    python -m mysite.serving.worker --http {httptools,h11} --loop {uvloop,asyncio}
                                    [--host H] [--port P] [--workers N] [--access-log]

scripts/run-server uses httptools and uvloop; h11 and asyncio's loop need no compiled
package. This process holds the data folder's lock and its database's as long as it runs,
as each worker does (mysite.upkeep.database_lock). With the embedded database, it keeps the
write-ahead log small while the workers serve, and once every worker has ended puts what the
log still holds into the database (mysite.serving.wal_keeper). The socket listens before the
application is loaded: then the start that became this process ends its turn
(mysite.upkeep.start_turn).

This module is imported by every worker before Django is set up, so it imports nothing of
Django.

Everything the stop runs is imported before the workers start: an update installs the next
release's package files while this one still serves, and a module looked up only at the
stop could then be gone or be another release's.
"""
import argparse
import os
import signal
import sys

from mysite.serving.connection_guard import GUARDS
from mysite.serving.request_head import HEAD_BYTES
from mysite.upkeep.data_folder import end_start_turn


class Stopped(BaseException):
    """A stop signal (Ctrl-C, the service manager's SIGTERM) that reached this process's own
    handler: with one worker, uvicorn serves in this process and, once it has shut down,
    raises the signal it caught again, which would otherwise end the process before the log
    is folded."""


def _stopped(signum, frame):
    raise Stopped(signum)


def serve(config):
    """uvicorn.run's own course for a host and port, the socket listening before anything
    else: the start whose turn this is (mysite.upkeep.start_turn) ends it then, so that a start
    of the same data folder that waited for it finds the port taken, never about to be."""
    import uvicorn
    from uvicorn.config import STARTUP_FAILURE
    from uvicorn.supervisors import Multiprocess

    # uvicorn's "Uvicorn running on ..." line; its one error line and status 1 where the port
    # cannot be had.
    sock = config.bind_socket()
    sock.listen(config.backlog)
    end_start_turn(os.environ)
    if config.workers > 1:
        Multiprocess(config, sockets=[sock]).run()
        return
    server = uvicorn.Server(config)
    server.run(sockets=[sock])
    if not server.started:
        sys.exit(STARTUP_FAILURE)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m mysite.serving.worker", description=__doc__.split("\n\n")[0])
    parser.add_argument("--http", choices=sorted(GUARDS), required=True, help="uvicorn's HTTP protocol")
    parser.add_argument("--loop", choices=["uvloop", "asyncio"], required=True, help="uvicorn's event loop")
    parser.add_argument("--host", default="0.0.0.0")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--access-log", action="store_true", help="a log line for every request")
    args = parser.parse_args(argv)

    import uvicorn

    from mysite.serving.wal_keeper import fold_log_into_database, keep_log_small
    from mysite.upkeep.database_lock import hold
    from mysite.upkeep.database_tools import Failed

    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    from django.conf import settings

    try:
        hold(settings.VAR_DIR, "server", "start the server")
    except Failed as exc:
        sys.exit("run-server: %s" % exc)

    config = uvicorn.Config(
        "mysite.asgi:serving_application", factory=True,
        host=args.host, port=args.port, workers=args.workers,
        http="mysite.serving.connection_guard:" + GUARDS[args.http].__name__,
        loop=args.loop,
        # The client address is the host's own rule (get_real_ip with TRUSTED_PROXIES).
        proxy_headers=False,
        lifespan="off",
        ws="none",
        access_log=args.access_log,
        # h11's own limit on an incomplete head, no stricter than the guard's.
        h11_max_incomplete_event_size=HEAD_BYTES,
    )
    # Kept here, in the one process that serves nothing when there are several workers: the
    # keeper's tries are not slowed by the requests' threads.
    keeper = keep_log_small()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, _stopped)
    try:
        serve(config)
    except Stopped:
        pass
    # Every worker has ended: what the embedded database's log still holds goes into it. A
    # second Ctrl-C does not cut that short.
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_IGN)
    if keeper is not None:
        keeper.stop()
    fold_log_into_database()


if __name__ == "__main__":
    main()

