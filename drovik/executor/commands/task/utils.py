"""Task helpers of the executor: saving a task, setting up the SDK."""

import logging

logger = logging.getLogger(__name__)


def _is_sdk2(task):
    from drovik.executor.commands.task.adapters import SDK2TaskAdapter
    return isinstance(task, SDK2TaskAdapter)


def update_agentr_meta(task):
    """The agent's cached record of the task gets its context and status."""
    agentr = task.agentr
    meta = dict(agentr.meta or {})
    if _is_sdk2(task):
        meta["context"] = task.task.Context.__getstate__()
    else:
        meta["context"] = dict(getattr(task, "ctx", {}) or {})
    meta["status"] = str(task.status)
    agentr.meta = meta


def update_task(task, final=True):
    if _is_sdk2(task):
        update_agentr_meta(task)
        if final:
            task.task.Context.save()
        return
    raise NotImplementedError("Tasks of the first SDK are saved by the server's task manager")


def task_set_info(task, info):
    if _is_sdk2(task):
        return task.task.set_info(info, do_escape=False)
    raise NotImplementedError("Tasks of the first SDK are updated by the server's task manager")


def initialize_sdk(vault_key, task):
    from drovik.sdk2.internal import vault as _vault
    if vault_key is not None and hasattr(_vault, "set_vault_key"):
        _vault.set_vault_key(vault_key)
    try:
        from drovik.sdk2 import legacy
        if hasattr(legacy, "set_current_task"):
            legacy.set_current_task(task)
    except ImportError:
        pass
