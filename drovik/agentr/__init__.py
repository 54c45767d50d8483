"""The host agent's (AgentR) side as task code sees it: the joint RPC client
(`client`), its settings (`config`), errors, record types and the agent's
utilities. The agent daemon itself is not part of this program."""

import importlib

_MODULES = ("client", "config", "errors", "types", "utils")


def __getattr__(name):
    if name in _MODULES:
        module = importlib.import_module(__name__ + "." + name)
        globals()[name] = module
        return module
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
