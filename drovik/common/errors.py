"""The service's exception hierarchy.

The class a task's code raises decides the status the task ends in (the
executor maps them): TaskError and its descendants end in EXCEPTION, TaskFailure
and its descendants in FAILURE, TaskStop in STOPPED, the Wait family puts the
task into a waiting status.
"""


class DrovikException(Exception):
    """Base of every service exception."""


class TemporaryError(DrovikException):
    """Temporary error."""


class UpdateConflict(DrovikException):
    """Possible race on a database entry update."""


class ReleaseError(DrovikException):
    """Error while releasing a task."""


class IncorrectStatus(DrovikException):
    """Incorrect task status."""


class AuthorizationError(DrovikException):
    """User not authorised."""


class TaskAccessError(DrovikException):
    """User lacks permission for an action on a task."""


class TaskError(DrovikException):
    """Task error; switches the task to EXCEPTION."""


class TaskFailure(DrovikException):
    """Task error; switches the task to FAILURE."""


class TaskStop(DrovikException):
    """Asks the runtime to switch the current task to STOPPED."""


class DataSizeError(DrovikException):
    """Data size exceeds a limit."""


class SubprocessError(TaskError):
    """Error running a subprocess from a task."""


class TaskContextError(TaskError):
    """Error in an operation on the task context."""


class Wait(DrovikException):
    """Base of the wait exceptions."""


class WaitTask(Wait):
    """Wait for task(s)."""


class WaitTime(Wait):
    """Wait for time."""


class NothingToWait(DrovikException):
    """There are no tasks to wait for."""


class TriggerAlreadyExists(DrovikException):
    """Such a trigger is already registered."""


class ViewError(DrovikException):
    """Error generating output for an HTTP request."""


class TaskNotEnqueued(TaskError):
    """A newly created task is not enqueued."""


class UnknownTaskType(TaskError):
    """Task type not registered."""


class UnknownResourceType(TaskError):
    """Resource type not registered."""


class InvalidResource(TaskError):
    """Resource is invalid."""


class VaultError(TaskFailure):
    """Error in an operation with the vault."""


class VaultNotFound(VaultError):
    """Vault item not found."""


class VaultAmbiguity(VaultError):
    """More than one item found."""


class VaultNotAllowed(VaultError):
    """Access to the vault item not allowed."""


class SemaphoreError(TaskError):
    """Error operating a semaphore."""


class TaskNotFound(TaskError):
    """Required task does not exist."""


class ResourceNotFound(TaskError):
    """Required resource does not exist."""


class InvalidRESTCall(TaskError):
    """REST calls are forbidden in this context."""


class DrovikEnvironmentError(TaskError):
    """Error while preparing an environment."""


class ResourceDuplicationError(TaskError):
    """A registered resource class duplicates an existing one."""
