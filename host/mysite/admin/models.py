"""Status values shared with the operator side."""

# Status of a record that must no longer be sent to terminals.
STATUS_INVALID = 999
