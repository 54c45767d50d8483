"""`ZrClient` checked against the API functions: a method whose signature
differs from its function's leaves `ZrClient` None, so that a stale class is
never used silently."""

from . import client_api
from .client_helpers import are_signatures_equal, copy_config, create_class_method


def check_client_class(cls, api=client_api):
    """`cls` when each API function's method matches it, else None."""
    if cls is None:
        return None
    for name in api.all_names:
        method = getattr(cls, name, None)
        if method is None or not are_signatures_equal(method, create_class_method(getattr(api, name))):
            return None
    return cls


from .client_impl import ZrClient as _GeneratedClient  # noqa: E402

ZrClient = check_client_class(_GeneratedClient)
Zr = ZrClient


def create_client_with_command_params(client=None, **kwargs):
    """A new client over a copy of the given (or global) configuration whose command
    parameters are exactly `kwargs`."""
    new_client = _GeneratedClient(config=copy_config(client))
    new_client.COMMAND_PARAMS = kwargs
    return new_client
