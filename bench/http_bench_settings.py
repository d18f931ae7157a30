"""Settings of the HTTP benchmark: the served settings with the benchmark's URL table."""
from mysite.settings import *  # noqa: F401,F403

ROOT_URLCONF = "http_bench_urls"
