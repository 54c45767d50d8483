"""The process-wide configuration: this module is replaced in the module table by a
`Config` object that holds the option tree and the client state, so that every
function given `client=None` reads them from here."""

import os
import sys
import types

from zr.common import ZrError, _env_bool, update_inplace

from . import default_config
from .client_state import ClientState

DEFAULT_PICKLING_FRAMEWORK = "dill"


class Config(types.ModuleType, ClientState):
    def __init__(self, module):
        types.ModuleType.__init__(self, module.__name__)
        self.__dict__.update(module.__dict__)
        ClientState.__init__(self)
        self.config = default_config.get_default_config()
        self._update_from_env()

    def _update_from_env(self):
        default_config.update_config_from_env(self.config)
        self.COMMAND_PARAMS["trace"] = None
        if "ZR_TRACE" in os.environ:
            self.COMMAND_PARAMS["trace"] = _env_bool(os.environ["ZR_TRACE"])
        if "ZR_PING_ANCESTOR_TRANSACTIONS" in os.environ:
            self.COMMAND_PARAMS["ping_ancestor_transactions"] = _env_bool(os.environ["ZR_PING_ANCESTOR_TRANSACTIONS"])
        if "ZR_TRANSACTION" in os.environ:
            self.COMMAND_PARAMS["transaction_id"] = os.environ["ZR_TRANSACTION"]
        if self.COMMAND_PARAMS["trace"] is None:
            del self.COMMAND_PARAMS["trace"]

    def get_config(self, client):
        """The option tree of `client`, or the process-wide one for None."""
        if client is not None:
            return client.config
        return self.config

    def get_option(self, name, client):
        """The client-state field `name` of `client` (or of the process); AttributeError when it has none."""
        if client is not None:
            return getattr(client, name)
        return getattr(self, name)

    def set_option(self, name, value, client):
        """Sets the client-state field `name` of `client` (or of the process)."""
        if client is not None:
            setattr(client, name, value)
        else:
            setattr(self, name, value)

    def has_option(self, name, client):
        """Whether `client` (or the process) has the client-state field `name`."""
        if client is not None:
            return hasattr(client, name)
        return hasattr(self, name)

    def get_command_param(self, param_name, client):
        """The parameter `param_name` added to every command (transaction_id, trace, ...), or None."""
        return self.get_option("COMMAND_PARAMS", client).get(param_name)

    def set_command_param(self, param_name, value, client):
        """Adds `param_name` to the parameters of every command."""
        self.get_option("COMMAND_PARAMS", client)[param_name] = value

    def del_command_param(self, param_name, client):
        """Stops adding `param_name` to commands."""
        params = self.get_option("COMMAND_PARAMS", client)
        if param_name in params:
            del params[param_name]

    def get_client_state(self, client):
        """`client`, or the process-wide state for None."""
        return client if client is not None else self

    def get_backend_type(self, client):
        """"http", "native" or "rpc": as configured, else "http" with a proxy and "native" with a driver
        configuration; neither raises ZrError."""
        config = self.get_config(client)
        backend = config["backend"]
        if backend is None:
            if config["proxy"]["url"] is not None:
                backend = "http"
            elif config["driver_config"] is not None or config["driver_config_path"] is not None:
                backend = "native"
            else:
                raise ZrError(
                    "Cannot determine backend type: either driver config or proxy url should be specified."
                )
        return backend

    def update_config(self, patch):
        """Merges `patch` into the process-wide option tree."""
        update_inplace(self.config, patch)

    def set_proxy(self, value):
        """Sets the process-wide proxy address."""
        self.config["proxy"]["url"] = value

    def __getitem__(self, key):
        return self.config[key]

    def __setitem__(self, key, value):
        self.config[key] = value

    def _reload(self):
        self._update_from_env()


_KEY = "_zr_config_" + __name__

if _KEY in sys.modules:
    # A second import or a reload: keep the object, apply the environment again.
    sys.modules[__name__] = sys.modules[_KEY]
    sys.modules[_KEY]._reload()
else:
    sys.modules[_KEY] = sys.modules[__name__] = Config(sys.modules[__name__])
