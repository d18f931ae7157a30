"""The terminal app. Only the pure constant modules are imported here, so the
package can be imported before the app registry is ready."""
from . import cache_key, const  # noqa: F401
