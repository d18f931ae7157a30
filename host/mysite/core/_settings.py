"""Setting look-ups offered to the device code."""


def get_param_value(name, default=None, company_id=None):
    """A communication setting; same rules as get_comm_setting."""
    from mysite.quillo.comm.utils import get_comm_setting

    return get_comm_setting(name, default, company_id=company_id)
