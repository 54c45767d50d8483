"""Operations once started: the commands on them (abort, suspend, resume,
complete, get, list, update), their states, the `Operation` object that polls
its state with a growing interval and prints the progress, and the collection of
failed jobs' errors and stderrs into `ZrOperationFailedError`."""

import datetime
import functools
import logging
import threading
import time

import zr.logger as logger
from zr.common import ZrResponseError, format_error

from .batch_response import apply_function_to_result
from .common import set_param
from .config import get_config
from .driver import get_api_version, make_formatted_request, make_request
from .errors import ZrOperationFailedError, ZrRetriableArchiveError
from .retries import Retrier, get_retriable_errors

OPERATIONS_PATH = "//sys/operations"

# The web interface that shows operations of a cluster run in local mode.
LOCAL_MODE_WEB_INTERFACE_HOST = "zr-local-ui"

_FINISHED = ("aborted", "completed", "failed")
_UNSUCCESSFULLY_FINISHED = ("aborted", "failed")
_STARTING = ("starting", "orphaned", "waiting_for_agent", "initializing", "reviving", "reviving_jobs")


class OperationState(object):
    """A state name with predicates; equal to the plain text of its name."""

    def __init__(self, name):
        self.name = str(name)

    def is_finished(self):
        """Whether the operation ended: completed, failed or aborted."""
        return self.name in _FINISHED

    def is_unsuccessfully_finished(self):
        """Whether the operation failed or was aborted."""
        return self.name in _UNSUCCESSFULLY_FINISHED

    def is_running(self):
        return self.name == "running"

    def is_starting(self):
        """Whether the operation has not begun running yet (starting, initializing, reviving, waiting for an
        agent, ...)."""
        return self.name in _STARTING

    def __eq__(self, other):
        return self.name == str(other)

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return hash(self.name)

    def __str__(self):
        return self.name

    def __repr__(self):
        return self.name


class TimeWatcher(object):
    """Pauses that grow with the time already waited: min(max(total * coef, min), max)."""

    def __init__(self, min_interval, max_interval, slowdown_coef):
        self.min_interval = min_interval
        self.max_interval = max_interval
        self.slowdown_coef = slowdown_coef
        self.total_time = 0.0

    def get_sleep_time(self):
        """The next pause, in seconds."""
        return min(max(self.total_time * self.slowdown_coef, self.min_interval), self.max_interval)

    def wait(self):
        """Sleeps the next pause and counts it as waited."""
        pause = self.get_sleep_time()
        time.sleep(pause)
        self.total_time += pause


class OperationProgressFormatter(logging.Formatter):
    """Log lines whose time also shows the minutes since the operation started."""

    def __init__(self, format="%(asctime)-15s\t%(message)s", date_format=None, start_time=None):
        logging.Formatter.__init__(self, format, date_format)
        self._date_format = date_format
        self._start_time = start_time if start_time is not None else datetime.datetime.now()

    def formatTime(self, record, date_format=None):
        """The record's time and, without a date format of its own, the minutes since the operation started."""
        created = datetime.datetime.fromtimestamp(record.created)
        if self._date_format is not None:
            return created.strftime(self._date_format)
        minutes = int((created - self._start_time).total_seconds() // 60)
        return "{0} ({1:2} min)".format(logging.Formatter.formatTime(self, record), minutes)


def _is_v4(client):
    return get_api_version(client) == "v4"


def _operation_params(operation):
    operation = str(operation)
    if operation.startswith("*"):
        return {"operation_alias": operation}
    return {"operation_id": operation}


def _command(name, older_name, client):
    return name if _is_v4(client) else older_name


def abort_operation(operation, reason=None, client=None):
    """Aborts the operation (nothing is sent for a finished one)."""
    if get_operation_state(operation, client=client).is_finished():
        return
    params = _operation_params(operation)
    set_param(params, "abort_reason", reason)
    make_request(_command("abort_operation", "abort_op", client), params, client=client)


def suspend_operation(operation, abort_running_jobs=False, client=None):
    """Suspends the operation (aborting its running jobs with `abort_running_jobs`); an alias ("*name") may
    stand for the id."""
    params = _operation_params(operation)
    params["abort_running_jobs"] = abort_running_jobs
    return make_request(_command("suspend_operation", "suspend_op", client), params, client=client)


def resume_operation(operation, client=None):
    """Resumes a suspended operation."""
    return make_request(_command("resume_operation", "resume_op", client), _operation_params(operation), client=client)


def complete_operation(operation, client=None):
    """Completes the operation now (nothing is sent for a finished one)."""
    if get_operation_state(operation, client=client).is_finished():
        return
    make_request(_command("complete_operation", "complete_op", client), _operation_params(operation), client=client)


class _InfoRequestRetrier(Retrier):
    def __init__(self, command, params, format, client):
        config = get_config(client)
        super(_InfoRequestRetrier, self).__init__(
            retry_config=config["get_operation_retries"],
            timeout=config["operation_info_commands_timeout"],
            exceptions=get_retriable_errors() + (ZrRetriableArchiveError,),
        )
        self.command = command
        self.params = params
        self.format = format
        self.client = client

    def action(self):
        timeout = get_config(self.client)["operation_info_commands_timeout"]
        return make_formatted_request(self.command, self.params, self.format, timeout=timeout, client=self.client)

    def except_action(self, exception, attempt):
        logger.warning("Request %s failed with error %s", self.command, repr(exception))


def get_operation(operation_id=None, attributes=None, include_scheduler=None, format=None, client=None):
    """The operation's attributes (all, or the listed ones)."""
    params = _operation_params(operation_id)
    set_param(params, "attributes", attributes)
    set_param(params, "include_scheduler", include_scheduler)
    return _InfoRequestRetrier("get_operation", params, format, client).run()


def _time_text(value):
    if isinstance(value, datetime.datetime):
        from zr.common import datetime_to_string

        return datetime_to_string(value)
    return value


def list_operations(
    user=None,
    state=None,
    type=None,
    filter=None,
    pool_tree=None,
    pool=None,
    with_failed_jobs=None,
    from_time=None,
    to_time=None,
    cursor_time=None,
    cursor_direction=None,
    include_archive=None,
    include_counters=None,
    limit=None,
    enable_ui_mode=False,
    attributes=None,
    format=None,
    client=None,
):
    """One page of operations matching the filters."""
    params = {}
    set_param(params, "user", user)
    set_param(params, "state", state, str)
    set_param(params, "type", type)
    set_param(params, "filter", filter)
    set_param(params, "pool_tree", pool_tree)
    set_param(params, "pool", pool)
    set_param(params, "with_failed_jobs", with_failed_jobs)
    set_param(params, "from_time", from_time, _time_text)
    set_param(params, "to_time", to_time, _time_text)
    set_param(params, "cursor_time", cursor_time, _time_text)
    set_param(params, "cursor_direction", cursor_direction)
    set_param(params, "include_archive", include_archive)
    set_param(params, "include_counters", include_counters)
    set_param(params, "limit", limit)
    set_param(params, "attributes", attributes)
    if enable_ui_mode:
        params["enable_ui_mode"] = True
    return _InfoRequestRetrier("list_operations", params, format, client).run()


def iterate_operations(
    user=None,
    state=None,
    type=None,
    filter=None,
    pool_tree=None,
    pool=None,
    with_failed_jobs=None,
    from_time=None,
    to_time=None,
    cursor_direction="past",
    limit_per_request=100,
    include_archive=None,
    attributes=None,
    format=None,
    client=None,
):
    """Every operation matching the filters, page by page, newest first ("past")
    or oldest first ("future")."""
    from zr.common import date_string_to_datetime

    cursor_time = None
    while True:
        page = list_operations(
            user=user, state=state, type=type, filter=filter, pool_tree=pool_tree, pool=pool,
            with_failed_jobs=with_failed_jobs, from_time=from_time, to_time=to_time, cursor_time=cursor_time,
            cursor_direction=cursor_direction, include_archive=include_archive, include_counters=False,
            limit=limit_per_request, attributes=attributes, format=format, client=client,
        )
        operations = list(page["operations"])
        if not operations:
            return
        if cursor_direction == "future":
            operations.reverse()
        for operation in operations:
            yield operation
            cursor_time = operation["start_time"]
        # The next page starts one microsecond past the last start time seen, in the direction of
        # travel, so that no operation is listed twice; reaching the bound of the range ends the walk.
        end = to_time if cursor_direction == "future" else from_time
        if end is not None and _time_text(end) == cursor_time:
            return
        step = datetime.timedelta(microseconds=1)
        moved = date_string_to_datetime(cursor_time)
        cursor_time = _time_text(moved + step if cursor_direction == "future" else moved - step)


def update_operation_parameters(operation_id, parameters, client=None):
    """Changes runtime parameters of a running operation (pools, weights, ACL, ...)."""
    params = _operation_params(operation_id)
    params["parameters"] = parameters
    return make_request(_command("update_operation_parameters", "update_op_parameters", client), params, client=client)


def get_operation_attributes(operation, fields=None, client=None):
    """The operation's attributes (all, or `fields`): from the operations API, or from its node in the tree
    where that API is off."""
    if get_config(client)["enable_operations_api"]:
        return get_operation(operation, attributes=fields, client=client)
    from .cedar_commands import get

    return get(OPERATIONS_PATH + "/" + str(operation) + "/@", attributes=fields, client=client)


def get_operation_state(operation, client=None):
    """The operation's `OperationState`; the request is retried many more times
    than usual (a state is asked in a polling loop)."""
    config = get_config(client)
    retries = config["proxy"]["retries"]
    old_count = retries["count"]
    retries["count"] = config["proxy"]["operation_state_discovery_retry_count"]
    try:
        result = get_operation_attributes(operation, fields=["state"], client=client)
    finally:
        retries["count"] = old_count
    return apply_function_to_result(lambda attributes: OperationState(attributes["state"]), result)


def _counter_value(value):
    if isinstance(value, dict):
        if "total" in value:
            return value["total"]
        return sum(_counter_value(item) for item in value.values())
    return value


def get_operation_progress(operation, with_build_time=False, client=None):
    """The job counters of the operation ({} when it cannot be resolved)."""
    try:
        attributes = get_operation_attributes(operation, fields=["brief_progress"], client=client)
    except ZrResponseError as error:
        if error.is_resolve_error() or error.is_no_such_operation():
            return ({}, None) if with_build_time else {}
        raise
    brief = attributes.get("brief_progress", {}) or {}
    progress = dict((name, _counter_value(value)) for name, value in (brief.get("jobs") or {}).items())
    if with_build_time:
        return progress, brief.get("build_time")
    return progress


_ORDERED_COUNTERS = ("running", "completed", "pending", "failed", "aborted", "lost", "total")
_HIDDEN_WHEN_ZERO = ("suspended", "invalidated", "uncategorized")


def order_progress(progress):
    """(name, value) pairs in printing order."""
    result = [(name, progress[name]) for name in _ORDERED_COUNTERS if name in progress]
    for name, value in progress.items():
        if name in _ORDERED_COUNTERS or name == "completed_details":
            continue
        if name in _HIDDEN_WHEN_ZERO and value == 0:
            continue
        result.append((name, value))
    return result


def get_operation_url(operation, client=None):
    """The web page of the operation, or None without a proxy."""
    from .http_helpers import get_proxy_url
    from .local_mode import get_local_mode_proxy_address, is_local_mode

    proxy = get_proxy_url(required=False, client=client)
    if proxy is None:
        return None
    pattern = get_config(client)["proxy"]["operation_link_pattern"]
    local = is_local_mode(client)
    address = get_local_mode_proxy_address(client)
    if not local and address is None:
        return pattern.format(proxy=proxy, cluster_path="", id=operation)
    if address is not None and address.split(":")[0] != "localhost":
        return pattern.format(proxy=LOCAL_MODE_WEB_INTERFACE_HOST + "/" + address, cluster_path="", id=operation)
    return pattern.format(proxy=proxy, cluster_path="ui/", id=operation)


# Failed jobs and their stderrs.


def _decode_stderr(data, client):
    encoding = get_config(client)["operation_tracker"]["stderr_encoding"]
    return data.decode(encoding, "replace")


def _list_failed_jobs(operation, only_failed_jobs, client):
    if get_config(client)["enable_operations_api"]:
        from .job_commands import list_jobs

        options = {"job_state": "failed"} if only_failed_jobs else {"with_stderr": True}
        answer = list_jobs(
            operation, include_cedar=True, include_archive=True, include_runtime=False, client=client, **options
        )
        jobs = []
        for job in answer["jobs"]:
            if "error" not in job and "stderr_size" not in job:
                continue
            record = {"id": job["id"], "address": job.get("address")}
            if "error" in job:
                record["error"] = job["error"]
            jobs.append(record)
        return jobs
    from .cedar_commands import exists, list

    jobs_path = "{0}/{1}/jobs".format(OPERATIONS_PATH, operation)
    if not exists(jobs_path, client=client):
        return []
    jobs = []
    for job in list(jobs_path, attributes=["error", "address"], client=client):
        attributes = getattr(job, "attributes", {}) or {}
        if only_failed_jobs and "error" not in attributes:
            continue
        record = {"id": str(job), "address": attributes.get("address")}
        if "error" in attributes:
            record["error"] = attributes["error"]
        jobs.append(record)
    return jobs


def _download_stderr(operation, job, client):
    from .job_commands import get_job_stderr

    config = get_config(client)
    try:
        if config["enable_operations_api"]:
            return get_job_stderr(operation, job["id"], client=client).read()
        from .cedar_commands import exists
        from .file_commands import read_file

        path = "{0}/{1}/jobs/{2}/stderr".format(OPERATIONS_PATH, operation, job["id"])
        if not exists(path, client=client):
            return None
        return read_file(path, client=client).read()
    except ZrResponseError as error:
        if error.is_no_such_job() or error.is_resolve_error():
            return None
        if not config["operation_tracker"]["ignore_stderr_if_download_failed"]:
            raise
        logger.debug("Stderr download failed with error %s", repr(error))
    except get_retriable_errors() as error:
        if not config["operation_tracker"]["ignore_stderr_if_download_failed"]:
            raise
        logger.debug("Stderr download failed with error %s", repr(error))
    return None


def _job_record(operation, job, client):
    record = {"host": job.get("address")}
    if "error" in job:
        record["error"] = job["error"]
    data = _download_stderr(operation, job, client)
    if data is not None:
        record["stderr"] = _decode_stderr(data, client)
    return record


def get_jobs_with_error_or_stderr(operation, only_failed_jobs, client=None):
    """Records {"host", "error" (failed jobs), "stderr"} of the operation's jobs."""
    from .heavy_commands import make_thread_client

    config = get_config(client)
    jobs = _list_failed_jobs(operation, only_failed_jobs, client)
    tracker = config["operation_tracker"]
    if not tracker["stderr_download_threading_enable"] or len(jobs) <= 1:
        return [_job_record(operation, job, client) for job in jobs]

    result = []
    lock = threading.Lock()
    queue = list(jobs)
    done = threading.Event()

    def work():
        thread_client = make_thread_client(client)
        while True:
            with lock:
                if not queue or done.is_set():
                    return
                job = queue.pop(0)
            try:
                record = _job_record(operation, job, thread_client)
            except Exception as error:
                record = error
            with lock:
                result.append(record)
                if len(result) == len(jobs):
                    done.set()

    thread_count = min(tracker["stderr_download_thread_count"], len(jobs))
    for _ in range(thread_count):
        thread = threading.Thread(target=work, name="StderrDownloader", daemon=True)
        thread.start()
    if not done.wait(tracker["stderr_download_timeout"] / 1000.0):
        logger.info("Timed out while downloading jobs stderr messages")
    done.set()
    with lock:
        records = list(result)
    for record in records:
        if isinstance(record, BaseException):
            raise record
    return records


def format_operation_stderrs(jobs_with_stderr):
    """Each job's host, error and stderr, separated by empty lines."""
    output = []
    for record in jobs_with_stderr:
        output.append("Host: " + str(record.get("host")) + "\n")
        if "error" in record:
            output.append("Error:\n" + format_error(record["error"]) + "\n")
        if "stderr" in record:
            output.append(record["stderr"] + "\n")
        output.append("\n")
    return "".join(output)


def add_failed_operation_stderrs_to_error_message(func):
    """Decorator: a ZrOperationFailedError raised by the call carries its jobs' stderrs in its message too."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except ZrOperationFailedError as error:
            stderrs = error.attributes.get("stderrs")
            if stderrs:
                error.message = error.message + "\n" + format_operation_stderrs(stderrs)
            raise

    return wrapper


def get_operation_error(operation, client=None):
    """The error in the operation's result, or None when it has none (or the operation is not found)."""
    from zr.kson import kson_to_json

    try:
        result = get_operation_attributes(operation, fields=["result"], client=client).get("result")
    except ZrResponseError as error:
        if error.is_resolve_error():
            return None
        raise
    result = kson_to_json(result) if result is not None else {}
    error = result.get("error")
    if error is not None and error.get("code", 0) != 0:
        return error
    return None


class PrintOperationInfo(object):
    """Prints the changes of an operation's state and its progress."""

    def __init__(self, operation, client=None):
        self.operation = operation
        self.client = client
        self.state = None
        self.progress = None
        self.build_time = None
        self.level = logging._nameToLevel[get_config(client)["operation_tracker"]["progress_logging_level"]]
        start_time = get_operation_attributes(operation, fields=["start_time"], client=client).get("start_time")
        self.start_time = None
        if start_time:
            from zr.common import date_string_to_timestamp

            self.start_time = datetime.datetime.fromtimestamp(date_string_to_timestamp(start_time))

    def _log(self, message, *args):
        if not logger.LOGGER.isEnabledFor(self.level):
            return
        handlers = logger.LOGGER.handlers
        old = [handler.formatter for handler in handlers]
        logger.set_formatter(OperationProgressFormatter(start_time=self.start_time))
        try:
            logger.log(self.level, message, *args)
        finally:
            for handler, formatter in zip(handlers, old):
                handler.setFormatter(formatter)

    def __call__(self, state):
        if (self.state is None or self.state.is_starting()) and not state.is_starting():
            unrecognized = get_operation_attributes(self.operation, fields=["unrecognized_spec"], client=self.client).get(
                "unrecognized_spec"
            )
            if unrecognized:
                self._log("Unrecognized spec: %s", unrecognized)
        if state.is_running():
            progress, build_time = get_operation_progress(self.operation, with_build_time=True, client=self.client)
            newer = build_time is None or self.build_time is None or build_time > self.build_time
            if progress and newer and progress != self.progress:
                text = " ".join("{0}={1:<5}".format(name, value) for name, value in order_progress(progress))
                self._log("operation %s: %s", self.operation, text)
            self.progress = progress
            self.build_time = build_time
        elif state != self.state:
            self._log("operation %s %s", self.operation, state)
            if state.is_finished():
                self._print_alerts()
        self.state = state

    def _print_alerts(self):
        try:
            alerts = get_operation_attributes(self.operation, fields=["alerts"], client=self.client).get("alerts")
        except ZrResponseError as error:
            if error.is_resolve_error():
                return
            raise
        if alerts:
            self._log("%s: %s", "Alerts", alerts)


def _flatten_actions(actions):
    from zr.common import flatten

    return flatten(actions or [])


class Operation(object):
    """A started operation: its state, progress, stderrs, and waiting for its end."""

    def __init__(self, id, type=None, finalization_actions=None, abort_exceptions=(KeyboardInterrupt, TimeoutError), client=None):
        self.id = id
        self.type = type
        self.abort_exceptions = abort_exceptions
        self.finalization_actions = finalization_actions if finalization_actions is not None else []
        self.client = client
        self.printer = PrintOperationInfo(id, client=client)
        self.url = get_operation_url(id, client=client)

    def suspend(self):
        suspend_operation(self.id, client=self.client)

    def resume(self):
        resume_operation(self.id, client=self.client)

    def abort(self, reason=None):
        abort_operation(self.id, reason=reason, client=self.client)

    def complete(self):
        complete_operation(self.id, client=self.client)

    def get_state_monitor(self, time_watcher, action=lambda: None):
        """Yields the operation's state until it is finished, calling `action` before each poll and pausing as
        `time_watcher` says between them."""
        while True:
            action()
            state = self.get_state()
            yield state
            if state.is_finished():
                break
            time_watcher.wait()

    def get_attributes(self, fields=None):
        """The operation's attributes (all, or `fields`)."""
        return get_operation_attributes(self.id, fields=fields, client=self.client)

    def get_job_statistics(self):
        """The job statistics of the operation's progress; {} when the operation is not found."""
        try:
            progress = self.get_attributes(fields=["progress"]).get("progress", {})
        except ZrResponseError as error:
            if error.is_resolve_error():
                return {}
            raise
        return progress.get("job_statistics", {})

    def get_progress(self):
        """The job counters of the operation ({} when it cannot be resolved)."""
        return get_operation_progress(self.id, client=self.client)

    def get_state(self):
        return get_operation_state(self.id, client=self.client)

    def get_jobs_with_error_or_stderr(self, only_failed_jobs=False):
        """Records of the jobs that failed or wrote to stderr (only failed ones with `only_failed_jobs`)."""
        return get_jobs_with_error_or_stderr(self.id, only_failed_jobs, client=self.client)

    def get_stderrs(self, only_failed_jobs=False):
        """As `get_jobs_with_error_or_stderr`."""
        return self.get_jobs_with_error_or_stderr(only_failed_jobs=only_failed_jobs)

    def get_error(self, state=None):
        """The ZrOperationFailedError that describes the failed or aborted operation (its error and failed jobs),
        or None when it did not end so. `state` saves asking for it."""
        if state is None:
            state = self.get_state()
        if not OperationState(state).is_unsuccessfully_finished():
            return None
        error = get_operation_error(self.id, client=self.client)
        if error is None:
            # A failed operation whose result holds no error still failed.
            error = {"message": "Operation {0} {1} without an error in its result".format(self.id, state), "code": 1}
        stderrs = get_jobs_with_error_or_stderr(self.id, only_failed_jobs=True, client=self.client)
        return ZrOperationFailedError(id=self.id, state=str(state), error=error, stderrs=stderrs, url=self.url)

    def exists(self):
        """Whether the operation is known to the cluster."""
        try:
            self.get_attributes(fields=["state"])
        except ZrResponseError as error:
            if error.is_resolve_error() or error.is_no_such_operation():
                return False
            raise
        return True

    def _run_finalization_actions(self, state):
        for action in _flatten_actions(self.finalization_actions):
            action(state)

    def wait(self, check_result=True, print_progress=True, timeout=None):
        """Waits for the operation's end; raises `ZrOperationFailedError` when it
        failed or was aborted (with `check_result`)."""
        config = get_config(self.client)
        tracker = config["operation_tracker"]
        period = tracker["poll_period"] / 1000.0
        watcher = TimeWatcher(period / 5.0, period, 0.1)
        printer = self.printer if print_progress else (lambda state: None)
        start = time.time()

        def check_timeout():
            if timeout is not None and (time.time() - start) * 1000.0 > timeout:
                raise TimeoutError("Timed out while waiting for finishing operation")

        state = None
        try:
            for state in self.get_state_monitor(watcher, check_timeout):
                printer(state)
        except self.abort_exceptions:
            if tracker["abort_on_sigint"]:
                logger.warning("Aborting operation %s", self.id)
                for state in self.get_state_monitor(TimeWatcher(1.0, 1.0, 0.0), self.abort):
                    printer(state)
                self._run_finalization_actions(state)
            raise

        self._run_finalization_actions(state)

        if check_result and state.is_unsuccessfully_finished():
            error = self.get_error(state)
            if tracker["enable_logging_failed_operation"]:
                logger.warning("***** Failed operation information:\n%s", str(error))
                stderrs = error.attributes.get("stderrs")
                if stderrs:
                    logger.warning("One of the failed jobs:\n%s", format_operation_stderrs(stderrs[:1]))
            raise error

        if tracker["log_job_statistics"]:
            statistics = self.get_job_statistics()
            if statistics:
                import zr.kson as kson

                logger.info("Job statistics:\n" + kson.dumps(statistics, kson_format="pretty").decode("utf-8"))

        level = logging._nameToLevel[tracker["stderr_logging_level"]]
        if logger.LOGGER.isEnabledFor(level):
            stderrs = self.get_jobs_with_error_or_stderr(only_failed_jobs=False)
            if stderrs:
                logger.log(level, "\n" + format_operation_stderrs(stderrs))



