"""Extension hooks of the terminal endpoints. The defaults do nothing."""

__all__ = ["processBackgroundServer", "processAuthServer", "line_to_log_ex", "nq_get_emp_cmd_ex"]


def processBackgroundServer(request, device):
    """Reply text for a verification request handed to a background server."""
    return "OK"


def processAuthServer(request, device):
    """Reply text for an authentication request handed to an auth server."""
    return "OK"


def line_to_log_ex(rec, line, emp, device):
    """Called after each stored real-time event."""
    return None


def nq_get_emp_cmd_ex(emp, device):
    """Extra command text appended when a person is sent to a terminal."""
    return ""
