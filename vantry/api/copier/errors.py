"""Errors of the copier API."""

from kernel.util.errors import VantryBaseError

__all__ = ["CopierError", "ApiError", "ApiConnectionError", "FilesystemError", "Timeout", "ResourceError",
           "ResourceNotAvailable", "ResourceNotAllowedByNetwork", "ResourceDownloadError"]


class CopierError(VantryBaseError):
    """Base of all copier errors; also destination problems."""

    def __init__(self, message=None, *args, **kwargs):
        VantryBaseError.__init__(self, *args, message="" if message is None else message, **kwargs)


class ApiError(CopierError):
    """The API is used wrongly."""


class ApiConnectionError(ApiError):
    """The connection between the API and the copier service fails."""


class FilesystemError(CopierError, IOError):
    """Files and paths are wrong."""


class Timeout(CopierError):
    """An operation timed out."""


class UnshareableResource(CopierError):
    """The copier cannot make a resource of the given files."""


class ResourceError(CopierError):
    """Base of resource errors."""


class ResourceNotAvailable(ResourceError):
    """No server shares the resource."""


class ResourceNotAllowedByNetwork(ResourceError):
    """Sharers exist, but none on the required network."""


class ResourceDownloadError(ResourceError):
    """Errors occurred during a download."""


class NotRegisteredJob(CopierError):
    """Obsolete; never raised."""
