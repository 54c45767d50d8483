"""Errors of the core service-manager client."""

from kernel.util.errors import VantryBaseError

__all__ = ["VantcoreError", "NotRunningError", "CallTimeout", "PathError", "ConfigNotReadyError",
           "AuthorizationError", "NamespaceError", "ServiceNotFoundError"]


class VantcoreError(VantryBaseError):
    """Base of all vantcore errors; takes an optional message."""

    def __init__(self, message=None, *args, **kwargs):
        VantryBaseError.__init__(self, *args, message="" if message is None else str(message), **kwargs)


class NotRunningError(VantcoreError):
    """The service manager is not running."""


class CallTimeout(VantcoreError):
    """An RPC call timed out."""


class PathError(VantcoreError):
    """The queried registry section does not exist."""


class ConfigNotReadyError(VantcoreError):
    """The registry file does not exist yet; try later."""


class AuthorizationError(VantcoreError):
    """The operation is not permitted to an unprivileged caller."""


class NamespaceError(VantcoreError):
    """The namespace does not exist."""


class ServiceNotFoundError(VantcoreError):
    """A requested service does not exist."""
