"""The client class: one method per API function, made from the function's
signature when this module is imported."""

from . import client_api
from .client_helpers import create_class_method, initialize_client
from .client_state import ClientState


class ZrClient(ClientState):
    """A client with its own configuration and state; every API function is a
    method of it. `config` is merged over the defaults; `proxy` and `token`, when
    given, win over the values inside `config`. The environment is not applied."""

    def __init__(self, proxy=None, token=None, config=None):
        ClientState.__init__(self)
        initialize_client(self, proxy, token, config)


for _name in client_api.all_names:
    setattr(ZrClient, _name, create_class_method(getattr(client_api, _name)))
del _name
