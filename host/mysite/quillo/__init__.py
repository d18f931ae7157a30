"""The terminal app. Only the constant sets and the terminal cache keys, which need
neither the app registry nor the settings at import, are imported here, so the
package can be imported before the app registry is ready."""
from . import cache_key, const  # noqa: F401
