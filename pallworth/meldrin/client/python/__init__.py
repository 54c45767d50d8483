"""The client of the local log-shipping agent and the logging handlers built on it."""

from .client import Client, ClientSession
from .handler import MeldrinHandler
from .qx_handler import MeldrinQxHandler

__all__ = ("Client", "ClientSession", "MeldrinHandler", "MeldrinQxHandler")
