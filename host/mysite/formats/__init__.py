"""Date and time formats of the admin pages, by language (settings.FORMAT_MODULE_PATH)."""
