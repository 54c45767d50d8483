"""Overlay mounts and CPU turbo boost through the host agent (in a running task)."""

import logging
import os

from drovik.agentr import errors as agentr_errors
from drovik.sdk2.path import Path

logger = logging.getLogger(__name__)


def _session():
    from drovik.common import errors
    from drovik.sdk2.internal.task import TaskMeta
    from drovik.sdk2 import legacy
    task = TaskMeta._current[0] if TaskMeta._current else legacy.current_task
    if task is None:
        raise errors.TaskError("No task is running")
    return task.agentr


def _make_dirs(*paths):
    for path in paths:
        if path:
            os.makedirs(str(path), 0o755, exist_ok=True)


def mount_overlay(mount_point, lower_dirs, upper_dir="", work_dir=""):
    """Mounts an overlay; the upper and work directories must lie in the task's
    working directory or a mounted tmpfs."""
    if isinstance(lower_dirs, (list, tuple)):
        lower = [str(item) for item in lower_dirs]
    else:
        lower = str(lower_dirs)
    _make_dirs(mount_point, upper_dir, work_dir)
    return Path(_session().mount_overlay(str(mount_point), lower, str(upper_dir), str(work_dir)))


def umount(mount_point):
    """Unmounts `mount_point` through the host agent; outside a running task raises TaskError."""
    return _session().umount(str(mount_point))


def _turbo_boost(enable):
    try:
        _session().turbo_boost(enable)
        return True
    except agentr_errors.InvalidPlatform as ex:
        logger.warning("Impossible to %sable turbo boost: %s", "en" if enable else "dis", ex)
        return False


def enable_turbo_boost():
    """Asks the host agent to turn the CPU's turbo boost on; False (and a warning) where the platform cannot,
    True otherwise."""
    return _turbo_boost(True)


def disable_turbo_boost():
    """Asks the host agent to turn the CPU's turbo boost off; False (and a warning) where the platform cannot,
    True otherwise."""
    return _turbo_boost(False)
