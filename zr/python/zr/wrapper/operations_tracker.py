"""Watching many operations at once: one background thread polls their states in
batches per cluster; `wait_all` waits for every one and raises one error for
the failed ones. `OperationsTrackerPool` also starts operations from a queue of
spec builders, keeping at most `pool_size` of them running.

    with OperationsTracker() as tracker:
        tracker.add(run_map(..., sync=False))
        tracker.add_by_id(operation_id)
"""

import collections
import sys
import threading
import time

import zr.logger as logger
from zr.common import ZrError, ZrResponseError

from .batch_helpers import create_batch_client
from .client_helpers import copy_config
from .config import get_config
from .operation_commands import Operation, OperationState, get_operation_attributes
from .spec_builders import SpecBuilder

SpecTask = collections.namedtuple("SpecTask", ["spec_builder", "client", "enable_optimizations"])


def _copy_client(client):
    from .client_impl import ZrClient

    return ZrClient(config=copy_config(client))


class _OperationsTrackingThread(threading.Thread):
    def __init__(self, poll_period, print_progress, batch_size):
        super(_OperationsTrackingThread, self).__init__(name="OperationsTracker", daemon=True)
        self._queue = collections.deque()
        self._lock = threading.RLock()
        self.processing_operations_count = 0
        self.batch_size = batch_size
        self.poll_period = poll_period
        self.print_progress = print_progress
        self.errors = []
        self.exception = None
        self.finished = False
        self.should_abort_all = False
        self._native_warning_printed = False

    def add(self, operation):
        with self._lock:
            self._queue.append(operation)

    def get_operation_count(self):
        with self._lock:
            return len(self._queue) + self.processing_operations_count

    def abort_all(self):
        with self._lock:
            self.should_abort_all = True

    def take_errors(self):
        with self._lock:
            errors, self.errors = self.errors, []
            return errors

    def stop(self):
        self.finished = True

    def run(self):
        while not self.finished:
            try:
                self._check_operations()
            except Exception as error:
                logger.exception("Check operations failed")
                self.exception = error
                return
            with self._lock:
                count = len(self._queue) + 2 * self.processing_operations_count
            coefficient = 1.0 / max(1.0, count / float(self.batch_size))
            time.sleep(coefficient * self.poll_period / 1000.0)

    def _cluster_of(self, operation):
        from .config import get_backend_type

        client = operation.client
        if client is None or get_backend_type(client) != "http":
            if not self._native_warning_printed:
                logger.warning("Batch polling for native back-end is not supported")
                self._native_warning_printed = True
            return None
        return get_config(client)["proxy"]["url"]

    def _check_operations(self):
        with self._lock:
            if self.should_abort_all:
                while self._queue:
                    operation = self._queue.popleft()
                    operation.abort()
                    logger.info("Operation %s was aborted", operation.id)
                self.should_abort_all = False
            groups = collections.OrderedDict()
            taken = 0
            while self._queue and taken < self.batch_size:
                operation = self._queue.popleft()
                groups.setdefault(self._cluster_of(operation), []).append(operation)
                taken += 1
            self.processing_operations_count += taken

        states = {}
        for cluster, operations in groups.items():
            if cluster is None:
                for operation in operations:
                    try:
                        states[id(operation)] = operation.get_state()
                    except ZrError:
                        logger.exception("Failed to get operation state")
                continue
            logger.debug("Fetching states of operations in %s", cluster)
            try:
                batch_client = create_batch_client(client=_copy_client(operations[0].client))
                responses = [
                    get_operation_attributes(operation.id, fields=["state"], client=batch_client) for operation in operations
                ]
                batch_client.commit_batch()
                for operation, response in zip(operations, responses):
                    if response.is_ok():
                        states[id(operation)] = OperationState(response.get_result()["state"])
            except ZrError:
                logger.exception("Failed to get operation states")

        with self._lock:
            for operations in groups.values():
                for operation in operations:
                    self.processing_operations_count -= 1
                    state = states.get(id(operation))
                    if state is not None and self.print_progress:
                        operation.printer(state)
                    if state is not None and state.is_finished():
                        if state.is_unsuccessfully_finished():
                            self.errors.append(operation.get_error(state))
                        continue
                    self._queue.append(operation)


class _OperationsTrackingPoolThread(_OperationsTrackingThread):
    def __init__(self, pool_size, poll_period, print_progress, batch_size):
        super(_OperationsTrackingPoolThread, self).__init__(poll_period, print_progress, batch_size)
        self._spec_tasks = collections.deque()
        self.pool_size = pool_size
        self.should_clear_queue = False
        self.started_operations = []

    def add_spec_task(self, task):
        with self._lock:
            self._spec_tasks.append(task._replace(client=_copy_client(task.client)))

    def get_operation_count(self):
        with self._lock:
            return super(_OperationsTrackingPoolThread, self).get_operation_count() + len(self._spec_tasks)

    def abort_all(self):
        with self._lock:
            self.should_clear_queue = True
            self.should_abort_all = True

    def _check_operations(self):
        from .run_operation_commands import run_operation

        super(_OperationsTrackingPoolThread, self)._check_operations()
        with self._lock:
            if self.should_clear_queue:
                self._spec_tasks.clear()
                self.should_clear_queue = False
            tasks = []
            while self._spec_tasks and (
                self.pool_size is None or len(self._queue) + self.processing_operations_count + len(tasks) < self.pool_size
            ):
                tasks.append(self._spec_tasks.popleft())
            self.processing_operations_count += len(tasks)
        started = []
        try:
            for task in tasks:
                operation = run_operation(
                    task.spec_builder, sync=False, enable_optimizations=task.enable_optimizations, client=task.client
                )
                started.append(operation)
        finally:
            with self._lock:
                self.processing_operations_count -= len(tasks)
                for operation in started:
                    if operation is not None:
                        self._queue.append(operation)
                        self.started_operations.append(operation)


class OperationsTrackerBase(object):
    def __init__(self, poll_period=5000, abort_on_sigint=True, print_progress=True, batch_size=100):
        self.operations = {}
        self.abort_on_sigint = abort_on_sigint
        self.poll_period = poll_period
        self._stopped = False
        self._thread = self._make_thread(poll_period, print_progress, batch_size)
        self._thread.start()
        self._used_as_context_manager = False

    def _make_thread(self, poll_period, print_progress, batch_size):
        return _OperationsTrackingThread(poll_period, print_progress, batch_size)

    def _check_usable(self):
        if self._stopped:
            raise ZrError("OperationsTracker must not be used after the with-block")

    def _track(self, operation):
        if operation.id in self.operations:
            raise ZrError("Operation {0} is already tracked".format(operation.id))
        self.operations[operation.id] = operation
        self._thread.add(operation)

    def get_operation_count(self):
        """How many tracked operations have not finished."""
        return self._thread.get_operation_count()

    def wait_all(self, check_result=True, abort_exceptions=(KeyboardInterrupt,), keep_finished=False):
        """Waits until every tracked operation has finished; raises one error for
        the unsuccessful ones (with `check_result`)."""
        logger.info("Waiting for all operations to finish...")
        try:
            while self._thread.get_operation_count() > 0:
                time.sleep(self.poll_period / 1000.0)
                if self._thread.exception is not None:
                    raise self._thread.exception
                if not self._thread.is_alive():
                    raise ZrError("OperationsTracker tracking thread died unexpectedly")
        except abort_exceptions:
            if self.abort_on_sigint:
                self.abort_all()
            raise

        errors = self._thread.take_errors()
        for operation in list(self._tracked_operations()):
            try:
                operation.wait(check_result=False, print_progress=False)
            except Exception as error:
                logger.error("Failed to finalize operation %s: %s", operation.id, repr(error))
        if not keep_finished:
            self.operations.clear()
            if hasattr(self._thread, "started_operations"):
                del self._thread.started_operations[:]
        if check_result and errors:
            raise ZrError(
                "All tracked operations finished but {0} operations finished unsucessfully".format(len(errors)),
                inner_errors=errors,
            )

    def _tracked_operations(self):
        return list(self.operations.values())

    def abort_all(self):
        """Aborts every tracked operation and waits for them to end."""
        logger.info("Aborting all operations")
        if self._thread.get_operation_count() > 0:
            self._thread.abort_all()
        self.wait_all(check_result=False)

    def _stop(self):
        self._thread.stop()
        if not sys.is_finalizing():
            self._thread.join()
        self._stopped = True

    def __enter__(self):
        self._used_as_context_manager = True
        return self

    def __exit__(self, type, value, tb):
        try:
            if type is None:
                self.wait_all()
            else:
                logger.warning("Operations wait failed with error %s, aborting all operations in tracker...", repr(value))
                self.abort_all()
        finally:
            self._stop()

    def __del__(self):
        thread = getattr(self, "_thread", None)
        if thread is not None and not self._stopped:
            if not self._used_as_context_manager:
                logger.warning("%s is meant to be used as a context manager (with-statement)", type(self).__name__)
            thread.stop()


class OperationsTracker(OperationsTrackerBase):
    def add(self, operation):
        """Tracks an operation (None is ignored)."""
        if operation is None:
            return
        self._check_usable()
        if not isinstance(operation, Operation):
            raise ZrError("Valid Operation object should be passed to add method, not {0!r}".format(operation))
        if not operation.exists():
            raise ZrError("Operation {0} does not exist".format(operation.id))
        self._track(operation)

    def add_by_id(self, operation_id, client=None):
        """Tracks the operation `operation_id`; an unknown operation is skipped with a warning."""
        self._check_usable()
        try:
            operation = Operation(operation_id, client=client)
        except ZrResponseError as error:
            if error.is_resolve_error() or error.is_no_such_operation():
                logger.warning("Operation %s does not exist and is not added", operation_id)
                return
            raise
        self._track(operation)


class OperationsTrackerPool(OperationsTrackerBase):
    """Starts the operations of queued spec builders, at most `pool_size` at once."""

    def __init__(self, pool_size, enable_optimizations=True, client=None, **kwargs):
        self.pool_size = pool_size
        self.enable_optimizations = enable_optimizations
        self.client = client
        super(OperationsTrackerPool, self).__init__(**kwargs)

    def _make_thread(self, poll_period, print_progress, batch_size):
        return _OperationsTrackingPoolThread(self.pool_size, poll_period, print_progress, batch_size)

    def _task(self, spec_builder, enable_optimizations, client):
        return SpecTask(
            spec_builder,
            _copy_client(client if client is not None else self.client),
            self.enable_optimizations if enable_optimizations is None else enable_optimizations,
        )

    def add(self, spec_builder, enable_optimizations=None, client=None):
        """Queues the operation of `spec_builder` to be started when the pool has room, then tracked; another
        object raises ZrError."""
        self._check_usable()
        if not isinstance(spec_builder, SpecBuilder):
            raise ZrError("Spec builder is not valid")
        self._thread.add_spec_task(self._task(spec_builder, enable_optimizations, client))

    def map(self, spec_builders, enable_optimizations=None, client=None):
        """Queues the operations of all `spec_builders` (see `add`)."""
        self._check_usable()
        spec_builders = list(spec_builders)
        if not all(isinstance(builder, SpecBuilder) for builder in spec_builders):
            raise ZrError("Some of the spec builders are not valid")
        for builder in spec_builders:
            self._thread.add_spec_task(self._task(builder, enable_optimizations, client))

    def _tracked_operations(self):
        return list(self.operations.values()) + list(self._thread.started_operations)


