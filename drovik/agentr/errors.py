"""Errors of the host agent; they reach task code through the joint RPC as these classes."""

from drovik.common.joint.errors import SilentException


class ARException(Exception):
    """Base of the agent's errors."""


class WorkerFailed(ARException):
    """A worker process returned a non-zero code."""


class TaskInProgress(ARException):
    """Ease mode was requested while tasks still run."""


class NoTaskSession(ARException, SilentException):
    """A task-session method was called on a connection without a task session."""


class UserDismissed(ARException):
    """A dismissed user cannot be validated."""


class InvalidResource(ARException):
    """Resource metadata missing or its state invalid."""


class InvalidData(ARException):
    """Resource data files missing or corrupted."""


class InvalidImage(InvalidData):
    """An image is invalid."""


class InvalidBindMount(WorkerFailed):
    """Invalid source or target directories."""


class ResourceNotAvailable(ARException):
    """A resource is available at no source."""


class NoSpaceLeft(ARException):
    """No space to store a resource."""


class MaintenanceLimitExceeded(ARException):
    """A self-maintenance limit was exceeded."""


class PushClientUnavailable(ARException):
    """No configuration of the statistics push client."""


class InvalidPlatform(ARException):
    """The function is not supported on this platform."""


class CopierError(ARException):
    """An unspecified error of the cluster suite's copier."""


class XcodeError(ARException):
    """An Xcode installation error."""


class AgentrRestart(ARException):
    """Statistics signal of an agent restart only."""


class ContainerNotFound(ARException):
    """No such container."""


class UmountError(ARException):
    """An unmount failed."""

    def __init__(self, *args, **kwargs):
        self.lxc = kwargs.pop("lxc", None)
        super(UmountError, self).__init__(*args, **kwargs)
