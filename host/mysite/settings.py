"""Settings of the mysite project.

Every deployment value comes from the environment through the small helpers
below; secrets may also be read from a file named by ``<NAME>_FILE``.
"""
import os
import sys
import tempfile
from pathlib import Path

from django.core.exceptions import ImproperlyConfigured

from mysite.upkeep import data_folder
from mysite.upkeep.data_folder import key_version as recorded_key_version
from mysite.upkeep.database_tools import drop_pg_environment, mariadb_pinned, pg_options


def env_str(name, default=None):
    """Text of an environment variable, or of the file named by NAME_FILE."""
    path = os.environ.get(name + "_FILE")
    if path:
        with open(path, encoding="utf-8") as fh:
            return fh.read().strip()
    return os.environ.get(name, default)


def env_int(name, default):
    value = os.environ.get(name)
    if value is None or value.strip() == "":
        return default
    try:
        return int(value.strip())
    except ValueError as exc:
        raise ImproperlyConfigured("%s must be an integer, got %r" % (name, value)) from exc


def env_bool(name, default):
    value = os.environ.get(name)
    if value is None or value.strip() == "":
        return default
    text = value.strip().lower()
    if text in ("1", "true", "yes", "on"):
        return True
    if text in ("0", "false", "no", "off"):
        return False
    raise ImproperlyConfigured("%s must be a boolean, got %r" % (name, value))


def env_list(name, default):
    value = os.environ.get(name)
    if value is None:
        return list(default)
    return [item.strip() for item in value.split(",") if item.strip()]


# The package directory. It may live in site-packages, so nothing is written here.
BASE_DIR = Path(__file__).resolve().parent

# Test runs (pytest, or an explicit QUILLO_TESTING=1) get an in-process cache,
# eager background tasks and a development secret key.
TESTING = "pytest" in sys.modules or os.environ.get("QUILLO_TESTING") == "1"

# What the server writes (database, cache, logs) is for its own user only: group and
# others get no permission on the files and folders this process makes, whatever umask it
# was started with (scripts/start sets the same for everything it runs).
os.umask(os.umask(0o077) | 0o077)

# Root of everything the server writes (database, cache, files, logs).
# The installed package is read-only in site-packages, so the root is taken
# from QUILLO_VAR_DIR, else from "var/" in the current working directory;
# each folder below it can be moved on its own by its own variable.
VAR_DIR = Path(os.environ.get("QUILLO_VAR_DIR") or (Path.cwd() / "var")).resolve()
# The database and cache settings that are not given are those the data folder's server was
# started with (scripts/start records them there): a command run by hand in the folder
# (createsuperuser) uses the database the server serves. The start's checks, which record
# what they are given, and tests take nothing from the record.
if not TESTING and data_folder.take_record_settings:
    try:
        data_folder.take_recorded(os.environ, VAR_DIR)
    except data_folder.Failed as exc:
        raise ImproperlyConfigured(str(exc)) from None

# DEBUG is a level, not only a switch: the device code tests it as set, > 0,
# == 1, > 1 and == 3. Django itself uses its truth value.
DEBUG = env_int("DJANGO_DEBUG", 0)

_dev_defaults = bool(DEBUG) or TESTING

SECRET_KEY = env_str("DJANGO_SECRET_KEY")
if not SECRET_KEY:
    if not _dev_defaults:
        raise ImproperlyConfigured(
            "Set DJANGO_SECRET_KEY (or DJANGO_SECRET_KEY_FILE); the development key "
            "is only used with DJANGO_DEBUG or in tests.")
    SECRET_KEY = "dev-insecure-key-for-debug-and-tests-only"

ALLOWED_HOSTS = env_list(
    "DJANGO_ALLOWED_HOSTS",
    ["*"] if _dev_defaults else ["localhost", "127.0.0.1", "[::1]"])
# Where a front proxy adds TLS, the addresses operators open the admin pages at
# ("https://attendance.example.com:8443"): a form is taken from the request's own origin
# (its scheme, from a trusted proxy's X-Forwarded-Proto, and its Host header) and from
# these; the proxy's Host has no port, and without X-Forwarded-Proto the scheme is http.
CSRF_TRUSTED_ORIGINS = env_list("DJANGO_CSRF_TRUSTED_ORIGINS", [])
# A refused form names the setting above where its origin was not trusted (mysite.views).
CSRF_FAILURE_VIEW = "mysite.views.csrf_failure"

INSTALLED_APPS = [
    "django.contrib.admin",
    # Before django.contrib.auth, whose createsuperuser it takes the place of.
    "mysite.accounts",
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "django.contrib.sessions",
    "django.contrib.messages",
    "django.contrib.staticfiles",
    "mysite.cloud",
    "mysite.personnel",
    "mysite.quillo",
]

# No GZip or ConditionalGet middleware: both rewrite bodies and Content-Length,
# which the device replies set themselves. WhiteNoise answers only requests under
# STATIC_URL (the admin pages' styles, scripts and icons) and hands every other
# request on untouched. ForwardedHttps (mysite.serving.forwarded_client) makes a request a trusted
# proxy took over TLS an HTTPS one before anything reads its scheme, and the cookies of its
# reply Secure after the session and CSRF middleware set them. RefuseUnreadableForms
# (mysite.serving.unreadable_forms) answers a form in a charset Django refuses "400" before the
# CSRF check reads it.
MIDDLEWARE = [
    "mysite.base.logfiles.ReportDroppedText",
    "mysite.serving.forwarded_client.ForwardedHttps",
    "mysite.serving.complete_body.CompleteBodyMiddleware",
    "django.middleware.security.SecurityMiddleware",
    "whitenoise.middleware.WhiteNoiseMiddleware",
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.middleware.common.CommonMiddleware",
    "mysite.serving.unreadable_forms.RefuseUnreadableForms",
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
    "django.contrib.messages.middleware.MessageMiddleware",
    "django.middleware.clickjacking.XFrameOptionsMiddleware",
]

# Django's usual password rules, for every way an admin password is set: the admin's password
# forms, createsuperuser (its questions, and DJANGO_SUPERUSER_PASSWORD with --noinput:
# mysite.accounts), changepassword.
AUTH_PASSWORD_VALIDATORS = [
    {"NAME": "django.contrib.auth.password_validation.UserAttributeSimilarityValidator"},
    {"NAME": "django.contrib.auth.password_validation.MinimumLengthValidator"},
    {"NAME": "django.contrib.auth.password_validation.CommonPasswordValidator"},
    {"NAME": "django.contrib.auth.password_validation.NumericPasswordValidator"},
]

ROOT_URLCONF = "mysite.urls"
WSGI_APPLICATION = "mysite.wsgi.application"
APPEND_SLASH = False

TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "DIRS": [],
        "APP_DIRS": True,
        "OPTIONS": {
            "context_processors": [
                "django.template.context_processors.request",
                "django.contrib.auth.context_processors.auth",
                "django.contrib.messages.context_processors.messages",
            ],
        },
    },
]

# ---------------------------------------------------------------- database
# Statements are written one by one by the device code, so requests are not
# wrapped in a transaction (ATOMIC_REQUESTS stays False).
DB_ENGINE = os.environ.get("DB_ENGINE", "sqlite").strip().lower()
# The server's sessions and the tools it runs take the database settings given here alone:
# libpq's own in the environment (PGDATESTYLE, PGOPTIONS, ...) would change what they read and
# write (mysite.upkeep.database_tools.PG_ENVIRONMENT_KEPT names the few that are kept).
drop_pg_environment(os.environ)
# Connections are kept across requests (opening one is a good part of a short terminal
# request) and checked before reuse. Each worker thread holds its own connection.
DB_CONN_MAX_AGE = env_int("DB_CONN_MAX_AGE", 60)

if DB_ENGINE == "sqlite":
    # The write-ahead log (db.sqlite3-wal) is cut back to this size whenever it has been
    # copied into the database whole; without a limit it keeps the largest size it reached.
    SQLITE_WAL_KEEP_BYTES = 16 * 2**20
    # A writer copies the log into the database after its commit (a checkpoint) only once
    # the log is past four times that size: below it the server's keeper does it
    # (mysite.serving.wal_keeper), whose checkpoint a writer's of the moment would refuse.
    # Pages of 4 KiB.
    SQLITE_WAL_AUTOCHECKPOINT_PAGES = 4 * SQLITE_WAL_KEEP_BYTES // 4096
    _db_path = Path(os.environ.get("DB_NAME") or (VAR_DIR / "db.sqlite3"))
    _db_path.parent.mkdir(parents=True, exist_ok=True)
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.sqlite3",
            "NAME": str(_db_path),
            "CONN_MAX_AGE": DB_CONN_MAX_AGE,
            "CONN_HEALTH_CHECKS": True,
            "OPTIONS": {
                "transaction_mode": "IMMEDIATE",
                "timeout": 20,
                "init_command": "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                "PRAGMA journal_size_limit=%d; PRAGMA wal_autocheckpoint=%d;" % (
                                    SQLITE_WAL_KEEP_BYTES, SQLITE_WAL_AUTOCHECKPOINT_PAGES),
            },
        }
    }
    if TESTING:
        # The test database is a file, as served: the threads of a test share it and take
        # turns for its write lock as the server's threads do (an in-memory database is
        # shared by threads with locks of its own that do not wait).
        DATABASES["default"]["TEST"] = {
            "NAME": str(Path(tempfile.gettempdir()) / ("quillo-test-%d.sqlite3" % os.getpid()))}
elif DB_ENGINE in ("postgres", "postgresql"):
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.postgresql",
            "NAME": os.environ.get("DB_NAME", "mysite"),
            "USER": os.environ.get("DB_USER", "postgres"),
            "PASSWORD": env_str("DB_PASSWORD", ""),
            "HOST": os.environ.get("DB_HOST", "127.0.0.1"),
            "PORT": os.environ.get("DB_PORT", "5432"),
            "CONN_MAX_AGE": DB_CONN_MAX_AGE,
            "CONN_HEALTH_CHECKS": True,
            # Each session starts with the settings what it reads depends on, whatever its role's
            # or database's settings say (mysite.upkeep.database_tools.PG_PINNED).
            "OPTIONS": {"options": pg_options()},
        }
    }
elif DB_ENGINE in ("mariadb", "mysql"):
    # PyMySQL, even where mysqlclient is installed too: the serving lock's connection is
    # PyMySQL's (its connection attributes and its socket, mysite.upkeep.mariadb_engine), and
    # PyMySQL alone is the project's dependency.
    import pymysql

    pymysql.install_as_MySQLdb()

    # MariaDB has no partial unique indexes, so Django builds no unique constraint with a
    # condition there (and warns so); the migrations build each of them another way, from
    # the condition written in them as SQL (mysite.base.conditional_unique), which
    # tests/host/test_unique_keys.py compares with the models' conditions.
    SILENCED_SYSTEM_CHECKS = ["models.W036"]
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.mysql",
            "NAME": os.environ.get("DB_NAME", "mysite"),
            "USER": os.environ.get("DB_USER", "root"),
            "PASSWORD": env_str("DB_PASSWORD", ""),
            "HOST": os.environ.get("DB_HOST", "127.0.0.1"),
            "PORT": os.environ.get("DB_PORT", "3306"),
            "CONN_MAX_AGE": DB_CONN_MAX_AGE,
            "CONN_HEALTH_CHECKS": True,
            "OPTIONS": {
                "charset": "utf8mb4",
                "sql_mode": "STRICT_TRANS_TABLES",
                "isolation_level": "read committed",
                # Each session then sets what else it reads depends on, whatever the server's
                # global settings or init_connect gave it (mysite.upkeep.database_tools).
                "init_command": mariadb_pinned(),
            },
        }
    }
else:
    raise ImproperlyConfigured("DB_ENGINE must be sqlite, postgres or mariadb, not %r" % DB_ENGINE)

# 32-bit ids keep the "%010d" template placeholders of the command queue valid.
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"

# ------------------------------------------------------------------- cache
# Device records and rate-limit keys live in the cache, so outside tests it
# must be shared by all worker processes. Values are pickled, so every read
# returns a fresh copy. The default "disk" keeps the entries in SQLite files
# in the cache folder (QUILLO_CACHE_DIR; a tmpfs folder there makes it cheaper
# still); "file" is Django's file cache; "locmem" suits a single process only.
UNIT = os.environ.get("QUILLO_UNIT", "u1")
CACHE_BACKEND = "locmem" if TESTING else os.environ.get("CACHE_BACKEND", "disk").strip().lower()
# Keys are made under the version of the database they were read from, which scripts/start
# records in the data folder (mysite.upkeep.cache_origin): servers of two databases that
# share one Redis never read each other's entries.
_cache_common = {"TIMEOUT": 604800, "KEY_PREFIX": UNIT, "VERSION": recorded_key_version(VAR_DIR) or 1}
if CACHE_BACKEND == "disk":
    CACHES = {"default": dict(
        _cache_common,
        BACKEND="mysite.base.diskcache_backend.DeviceDiskCache",
        LOCATION=os.environ.get("QUILLO_CACHE_DIR") or str(VAR_DIR / "cache"),
        SHARDS=8,
        DATABASE_TIMEOUT=0.010,
        OPTIONS={"size_limit": env_int("QUILLO_CACHE_SIZE_LIMIT", 2**30)},
    )}
elif CACHE_BACKEND == "file":
    CACHES = {"default": dict(
        _cache_common,
        BACKEND="mysite.base.filecache.DeviceFileCache",
        LOCATION=os.environ.get("QUILLO_CACHE_DIR") or str(VAR_DIR / "cache"),
        OPTIONS={"MAX_ENTRIES": 100000, "CULL_EVERY": 64},
    )}
elif CACHE_BACKEND == "redis":
    CACHES = {"default": dict(
        _cache_common,
        BACKEND="mysite.base.cache_keys.AnyKeyRedisCache",
        LOCATION=env_str("REDIS_URL", "redis://127.0.0.1:6379/0"),
    )}
elif CACHE_BACKEND == "db":
    # The table is made by "manage.py createcachetable".
    CACHES = {"default": dict(
        _cache_common,
        BACKEND="django.core.cache.backends.db.DatabaseCache",
        LOCATION="quillo_cache",
        OPTIONS={"MAX_ENTRIES": 100000},
    )}
elif CACHE_BACKEND == "locmem":
    CACHES = {"default": dict(
        _cache_common,
        BACKEND="mysite.base.cache_keys.AnyKeyLocMemCache",
        LOCATION="mysite-tests",
        OPTIONS={"MAX_ENTRIES": 100000},
    )}
else:
    raise ImproperlyConfigured("CACHE_BACKEND must be disk, file, redis, db or locmem, not %r" % CACHE_BACKEND)

# ------------------------------------------------------------ localisation
USE_I18N = True
USE_TZ = False  # the device protocol speaks naive local time
TIME_ZONE = os.environ.get("TZ") or "UTC"
LANGUAGE_CODE = "en-us"
# Times in the admin pages to the second, as terminals stamp them (mysite/formats).
FORMAT_MODULE_PATH = ["mysite.formats"]

# The static files of the admin pages, gathered into STATIC_ROOT by "collectstatic"
# (scripts/serve runs it) and served by the server itself through WhiteNoise, with a
# compressed copy beside each file for clients that accept one. With DJANGO_DEBUG they
# are served from the installed apps directly. Tests collect nothing, so there the
# folder is looked up per request instead of listed (and warned about) at start.
STATIC_URL = "static/"
STATIC_ROOT = os.environ.get("QUILLO_STATIC_ROOT") or str(VAR_DIR / "static")
# Files saved through Django's storages (the collected static files among them) get the
# mode the process's umask gives, not Django's fixed 0o644.
FILE_UPLOAD_PERMISSIONS = None
STORAGES = {
    "default": {"BACKEND": "django.core.files.storage.FileSystemStorage"},
    "staticfiles": {"BACKEND": "whitenoise.storage.CompressedStaticFilesStorage"},
}
WHITENOISE_AUTOREFRESH = bool(DEBUG) or TESTING

# --------------------------------------------------------- device settings
# Files served to and received from terminals; must end with "/".
ADDITION_FILE_ROOT = os.path.join(os.environ.get("QUILLO_DATA_DIR") or str(VAR_DIR / "files"), "")
# Folder holding the face-crop library folder "quorin_dlls". The build installs the
# library and its model into the package's own "native" folder.
FILEPATH = os.environ.get("QUILLO_FILEPATH") or str(BASE_DIR / "native")
QUILLO_LOG_DIR = os.environ.get("QUILLO_LOG_DIR") or str(VAR_DIR / "logs")
QUILLO_LOG_MAX_BYTES = env_int("QUILLO_LOG_MAX_BYTES", 10 * 1024 * 1024)
# Registry code handed to access panels by the registry reply and the option handshake.
DEVICE_REGISTRY_CODE = env_str("QUILLO_REGISTRY_CODE", "Tq4mWz7Kpa")
# Direct peers whose X-Forwarded-For header is believed for a terminal's address.
TRUSTED_PROXIES = tuple(env_list("QUILLO_TRUSTED_PROXIES", ["127.0.0.1", "::1"]))
# Largest file a terminal may post back with a GetFile or Shell result.
MAX_DEVICE_FILE_BYTES = env_int("QUILLO_MAX_DEVICE_FILE_BYTES", 16 * 1024 * 1024)

DEFAULT_COMPANY_ID = "00000000-0000-0000-0000-000000000001"
DEFAULT_DEVICE_ALIAS = os.environ.get("QUILLO_DEFAULT_DEVICE_ALIAS", "auto_add")
DISABLED_PINS = frozenset({"0"})
# Hand the transaction-count recheck to the background task runner.
ACTIVE_CELERY = env_bool("QUILLO_ACTIVE_CELERY", False)
CACHE_PHOTO = env_bool("QUILLO_CACHE_PHOTO", False)
USER_PHOTO_CACHE = "user_photo_{pin}"
MAX_CACHE_VALUE = 1048576
IPAddressByDevice = 1
EMPLOYEE_AUTO_CREATE = env_bool("QUILLO_EMPLOYEE_AUTO_CREATE", True)
ATT_OPTIONS = {}
MAX_PHOTO_BYTES = env_int("QUILLO_MAX_PHOTO_BYTES", 4 * 1024 * 1024)
DATA_UPLOAD_MAX_MEMORY_SIZE = env_int("DJANGO_MAX_BODY", 32 * 1024 * 1024)

# Multi-company mode is switched on by the mere presence of CLOUD_VERSION.
if "DJANGO_CLOUD_VERSION" in os.environ:
    try:
        CLOUD_VERSION = int(os.environ["DJANGO_CLOUD_VERSION"])
    except ValueError:
        raise ImproperlyConfigured("DJANGO_CLOUD_VERSION must be an integer, got %r"
                                   % os.environ["DJANGO_CLOUD_VERSION"]) from None

# ------------------------------------------------------------------ celery
CELERY_BROKER_URL = env_str("CELERY_BROKER_URL", "memory://")
CELERY_RESULT_BACKEND = env_str("CELERY_RESULT_BACKEND") or None
# Eager by default (embedded server, tests): the task runs inside the request.
CELERY_TASK_ALWAYS_EAGER = True if TESTING else env_bool("CELERY_TASK_ALWAYS_EAGER", True)
CELERY_TASK_SERIALIZER = "json"
CELERY_RESULT_SERIALIZER = "json"
CELERY_ACCEPT_CONTENT = ["json"]
CELERY_TIMEZONE = TIME_ZONE
CELERY_ENABLE_UTC = False

# ----------------------------------------------------------------- logging
LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {
        "plain": {"format": "%(asctime)s %(levelname)s %(name)s: %(message)s"},
    },
    "filters": {
        # A refused or not-found request is one line; real errors keep their traceback.
        # Django logs a request it takes for suspicious on a logger of each kind,
        # "django.security.<its exception's name>", and a logger's filter does not see the lines
        # of the loggers below it: each kind is named below.
        "refusal_without_traceback": {"()": "mysite.serving.request_log.DropRefusalTraceback"},
        # A login answered "429" unchecked is counted once a minute per address instead
        # (mysite.login_checks).
        "not_each_too_many_requests": {"()": "mysite.serving.request_log.NotEachTooManyRequests"},
    },
    "handlers": {
        "stderr": {"class": "logging.StreamHandler", "stream": "ext://sys.stderr", "formatter": "plain"},
    },
    "loggers": {
        "django.request": {"filters": ["refusal_without_traceback", "not_each_too_many_requests"]},
        **{"django.security." + kind: {"filters": ["refusal_without_traceback"]} for kind in (
            "DisallowedHost", "DisallowedModelAdminLookup", "DisallowedModelAdminToField", "DisallowedRedirect",
            "InvalidSessionKey", "RequestDataTooBig", "SuspiciousFileOperation", "SuspiciousMultipartForm",
            "SuspiciousOperation", "SuspiciousSession", "TooManyFieldsSent", "TooManyFilesSent")},
    },
    "root": {"handlers": ["stderr"], "level": os.environ.get("QUILLO_LOG_LEVEL", "INFO")},
}
