"""Timing counters of legacy tasks, kept in the task's context under "__TASK_STAT"."""

import contextlib
import threading
import time

STAT_KEY = "__TASK_STAT"
_lock = threading.Lock()


def make_default_stat():
    return {"time": 0, "qty": 0}


def _task():
    from drovik.sdk2 import legacy
    return legacy.current_task


def update_stat_field(field_name, action, default_value=None):
    """Applies `action` to the counter `field_name` of the current legacy task."""
    task = _task()
    if task is None:
        return
    with _lock:
        stats = task.ctx.setdefault(STAT_KEY, {})
        if field_name not in stats:
            stats[field_name] = make_default_stat() if default_value is None else default_value
        action(stats[field_name])


@contextlib.contextmanager
def measure_time(field_name):
    """Context manager: adds the block's duration (seconds) and one run to the counter `field_name` of the
    current legacy task; does nothing without one."""
    started = time.time()
    try:
        yield
    finally:
        duration = time.time() - started

        def add(stat):
            stat["time"] += duration
            stat["qty"] += 1
        update_stat_field(field_name, add)
