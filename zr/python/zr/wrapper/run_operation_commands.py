"""Running operations: `run_operation` prepares and builds a spec, may rewrite a
sort or a reduce into another chain of operations, starts each operation with
retries while the cluster's limit of concurrent operations is exceeded
(optionally inside an envelope transaction), and waits for it when synchronous.
The `run_*` functions fill a builder and call it."""

import zr.logger as logger
from zr.common import ZR_NULL_TRANSACTION_ID, ZrError

from .batch_helpers import batch_apply
from .common import forbidden_inside_job
from .config import get_command_param, get_config
from .driver import get_api_version, make_formatted_request
from .errors import ZrConcurrentOperationsLimitExceeded, ZrMasterDisconnectedError
from .exceptions_catcher import KeyboardInterruptsCatcher
from .kpath import TablePath
from .operation_commands import Operation
from .retries import Retrier
from .spec_builders import (
    EraseSpecBuilder,
    JoinReduceSpecBuilder,
    MapReduceSpecBuilder,
    MapSpecBuilder,
    MergeSpecBuilder,
    RemoteCopySpecBuilder,
    ReduceSpecBuilder,
    SortSpecBuilder,
)
from .table_helpers import (
    _are_default_empty_table,
    _prepare_job_io,
    _prepare_operation_files,
    _prepare_table_writer,
    _remove_tables,
)
from .transaction import Transaction

ENVELOPE_TRANSACTION_TITLE = "Python wrapper: envelope transaction of operation"


def _job_io(job_io, table_writer, client):
    return _prepare_job_io(job_io, _prepare_table_writer(table_writer, client))


@forbidden_inside_job
def run_erase(table, spec=None, sync=True, client=None):
    """Erases the rows of a table (or of its ranges)."""
    builder = EraseSpecBuilder().table_path(table).spec(spec)
    return run_operation(builder, sync=sync, enable_optimizations=True, client=client)


@forbidden_inside_job
def run_merge(
    source_table,
    destination_table,
    mode=None,
    sync=True,
    job_io=None,
    table_writer=None,
    job_count=None,
    spec=None,
    client=None,
):
    """Merges the sources into the destination ("auto", "ordered", "sorted" or "unordered")."""
    builder = (
        MergeSpecBuilder()
        .input_table_paths(source_table)
        .output_table_path(destination_table)
        .mode(mode)
        .job_io(_job_io(job_io, table_writer, client))
        .job_count(job_count)
        .spec(spec)
    )
    return run_operation(builder, sync=sync, enable_optimizations=True, client=client)


@forbidden_inside_job
def run_sort(source_table, destination_table=None, sort_by=None, sync=True, job_io=None, table_writer=None, spec=None, client=None):
    """Sorts the sources (in place when there is no destination) by `sort_by`."""
    job_io = _job_io(job_io, table_writer, client)
    builder = (
        SortSpecBuilder()
        .input_table_paths(source_table)
        .output_table_path(destination_table)
        .sort_by(sort_by)
        .partition_job_io(job_io)
        .sort_job_io(job_io)
        .merge_job_io(job_io)
        .spec(spec)
    )
    return run_operation(builder, sync=sync, enable_optimizations=True, client=client)


def _user_job(builder, command, format, input_format, output_format, local_files, zr_files, memory_limit):
    return (
        builder.command(command)
        .format(format)
        .input_format(input_format)
        .output_format(output_format)
        .file_paths(_prepare_operation_files(local_files, zr_files))
        .memory_limit(memory_limit)
    )


@forbidden_inside_job
def run_map_reduce(
    mapper,
    reducer,
    source_table,
    destination_table,
    format=None,
    map_input_format=None,
    map_output_format=None,
    reduce_input_format=None,
    reduce_output_format=None,
    sync=True,
    job_io=None,
    table_writer=None,
    spec=None,
    map_local_files=None,
    map_zr_files=None,
    reduce_local_files=None,
    reduce_zr_files=None,
    mapper_memory_limit=None,
    reducer_memory_limit=None,
    sort_by=None,
    reduce_by=None,
    reduce_combiner=None,
    reduce_combiner_input_format=None,
    reduce_combiner_output_format=None,
    reduce_combiner_local_files=None,
    reduce_combiner_zr_files=None,
    reduce_combiner_memory_limit=None,
    stderr_table=None,
    client=None,
):
    """A map (optional), a sort and a reduce in one operation."""
    job_io = _job_io(job_io, table_writer, client)
    builder = (
        MapReduceSpecBuilder()
        .input_table_paths(source_table)
        .output_table_paths(destination_table)
        .stderr_table_path(stderr_table)
        .map_job_io(job_io)
        .reduce_job_io(job_io)
        .sort_job_io(job_io)
        .sort_by(sort_by)
        .reduce_by(reduce_by)
        .spec(spec)
    )
    if mapper is not None:
        builder = _user_job(
            builder.begin_mapper(), mapper, format, map_input_format, map_output_format, map_local_files,
            map_zr_files, mapper_memory_limit,
        ).end_mapper()
    if reducer is not None:
        builder = _user_job(
            builder.begin_reducer(), reducer, format, reduce_input_format, reduce_output_format, reduce_local_files,
            reduce_zr_files, reducer_memory_limit,
        ).end_reducer()
    if reduce_combiner is not None:
        builder = _user_job(
            builder.begin_reduce_combiner(), reduce_combiner, format, reduce_combiner_input_format,
            reduce_combiner_output_format, reduce_combiner_local_files, reduce_combiner_zr_files,
            reduce_combiner_memory_limit,
        ).end_reduce_combiner()
    return run_operation(builder, sync=sync, enable_optimizations=True, client=client)


def run_map(
    binary,
    source_table,
    destination_table=None,
    local_files=None,
    zr_files=None,
    format=None,
    input_format=None,
    output_format=None,
    sync=True,
    job_io=None,
    table_writer=None,
    job_count=None,
    memory_limit=None,
    spec=None,
    ordered=None,
    stderr_table=None,
    client=None,
):
    """Runs `binary` (a command or a Python callable) over the sources' rows."""
    builder = (
        MapSpecBuilder()
        .input_table_paths(source_table)
        .output_table_paths(destination_table)
        .stderr_table_path(stderr_table)
        .ordered(ordered)
        .job_count(job_count)
        .job_io(_job_io(job_io, table_writer, client))
        .spec(spec)
    )
    builder = _user_job(
        builder.begin_mapper(), binary, format, input_format, output_format, local_files, zr_files, memory_limit
    ).end_mapper()
    return run_operation(builder, sync=sync, enable_optimizations=True, client=client)


def run_reduce(
    binary,
    source_table,
    destination_table=None,
    local_files=None,
    zr_files=None,
    format=None,
    input_format=None,
    output_format=None,
    sync=True,
    job_io=None,
    table_writer=None,
    job_count=None,
    memory_limit=None,
    spec=None,
    sort_by=None,
    reduce_by=None,
    join_by=None,
    stderr_table=None,
    enable_key_guarantee=None,
    client=None,
):
    """Runs `binary` over the sources' rows grouped by `reduce_by`."""
    builder = (
        ReduceSpecBuilder()
        .input_table_paths(source_table)
        .output_table_paths(destination_table)
        .stderr_table_path(stderr_table)
        .job_count(job_count)
        .job_io(_job_io(job_io, table_writer, client))
        .sort_by(sort_by)
        .reduce_by(reduce_by)
        .join_by(join_by)
        .enable_key_guarantee(enable_key_guarantee)
        .spec(spec)
    )
    builder = _user_job(
        builder.begin_reducer(), binary, format, input_format, output_format, local_files, zr_files, memory_limit
    ).end_reducer()
    return run_operation(builder, sync=sync, enable_optimizations=True, client=client)


def run_join_reduce(
    binary,
    source_table,
    destination_table,
    local_files=None,
    zr_files=None,
    format=None,
    input_format=None,
    output_format=None,
    sync=True,
    job_io=None,
    table_writer=None,
    job_count=None,
    memory_limit=None,
    spec=None,
    sort_by=None,
    reduce_by=None,
    join_by=None,
    stderr_table=None,
    client=None,
):
    """A reduce of primary tables joined with foreign ones by `join_by` (sort_by and
    reduce_by are accepted and ignored)."""
    builder = (
        JoinReduceSpecBuilder()
        .input_table_paths(source_table)
        .output_table_paths(destination_table)
        .stderr_table_path(stderr_table)
        .job_count(job_count)
        .job_io(_job_io(job_io, table_writer, client))
        .join_by(join_by)
        .spec(spec)
    )
    builder = _user_job(
        builder.begin_reducer(), binary, format, input_format, output_format, local_files, zr_files, memory_limit
    ).end_reducer()
    return run_operation(builder, sync=sync, enable_optimizations=True, client=client)


def run_remote_copy(
    source_table,
    destination_table,
    cluster_name=None,
    network_name=None,
    cluster_connection=None,
    copy_attributes=None,
    spec=None,
    sync=True,
    client=None,
):
    """Copies tables of another cluster into this one."""
    builder = (
        RemoteCopySpecBuilder()
        .input_table_paths(source_table)
        .output_table_path(destination_table)
        .cluster_name(cluster_name)
        .network_name(network_name)
        .cluster_connection(cluster_connection)
        .copy_attributes(copy_attributes)
        .spec(spec)
    )
    return run_operation(builder, sync=sync, enable_optimizations=True, client=client)


# The plan: steps of (operation type, spec, finalisation actions).


class _Step(object):
    def __init__(self, operation_type, spec, finalization_actions=None):
        self.operation_type = operation_type
        self.spec = spec
        self.finalization_actions = list(finalization_actions or [])


def _sorted_by_of(tables, client):
    from .cedar_commands import get_attribute

    return batch_apply(
        lambda table, client: get_attribute(table, "sorted_by", default=[], client=client), tables, client=client
    )


def _sort_optimizer(step, spec_builder, client):
    config = get_config(client)
    if not config["kamr_mode"]["run_merge_instead_of_sort_if_input_tables_are_sorted"]:
        return [step]
    tables = spec_builder.get_input_table_paths()
    sort_by = list(step.spec.get("sort_by", []))
    if not all(list(sorted_by) == sort_by for sorted_by in _sorted_by_of(tables, client)):
        return [step]
    public = set(name for name in dir(MergeSpecBuilder) if not name.startswith("_"))
    merge = MergeSpecBuilder(spec=dict((key, value) for key, value in step.spec.items() if key in public))
    merge.mode("sorted")
    return [_Step("merge", merge.build(client=client), step.finalization_actions)]


def _is_properly_sorted(sorted_by, sort_by):
    from .common import is_prefix

    return bool(sorted_by) and is_prefix(list(sort_by), list(sorted_by))


def _reduce_optimizer(step, spec_builder, client):
    from .cedar_commands import remove
    from .table_commands import create_temp_table

    config = get_config(client)
    if not config["kamr_mode"]["run_map_reduce_if_source_is_not_sorted"]:
        return [step]
    spec = step.spec
    if "join_by" in spec:
        raise ZrError("Reduce cannot fallback to map_reduce operation since join_by is specified")
    sort_by = list(spec.get("sort_by", []))
    tables = spec_builder.get_input_table_paths()
    if all(_is_properly_sorted(sorted_by, sort_by) for sorted_by in _sorted_by_of(tables, client)):
        return [step]
    outputs = spec_builder.get_output_table_paths()
    if any("sorted_by" in TablePath(table).attributes for table in outputs):
        temp = create_temp_table(client=client)
        sort_builder = SortSpecBuilder().input_table_paths(list(tables)).output_table_path(temp).sort_by(sort_by)
        sort_builder.prepare(client=client)
        sort_step = _Step("sort", sort_builder.build(client=client))
        steps = _sort_optimizer(sort_step, sort_builder, client)
        spec = dict(spec)
        spec["input_table_paths"] = [TablePath(temp, client=client).to_kson_type()]
        step = _Step("reduce", spec, step.finalization_actions + [lambda state: remove(temp, force=True, client=client)])
        return steps + [step]
    spec = dict(spec)
    if "partition_count" not in spec and "job_count" in spec:
        spec["partition_count"] = spec["job_count"]
    # The reducer's job I/O (its key switches among them) is the reduce stage's.
    if "job_io" in spec:
        spec["reduce_job_io"] = spec.pop("job_io")
    return [_Step("map_reduce", spec, step.finalization_actions)]


class _StartOperationRetrier(Retrier):
    def __init__(self, operation_type, spec, retry_actions, client):
        config = get_config(client)
        super(_StartOperationRetrier, self).__init__(
            retry_config=config["start_operation_retries"],
            timeout=config["start_operation_request_timeout"],
            exceptions=(ZrConcurrentOperationsLimitExceeded, ZrMasterDisconnectedError),
        )
        self.operation_type = operation_type
        self.spec = spec
        self.retry_actions = retry_actions
        self.client = client

    def action(self):
        is_v4 = get_api_version(self.client) == "v4"
        command = "start_operation" if is_v4 else "start_op"
        answer = make_formatted_request(
            command,
            {"operation_type": self.operation_type, "spec": self.spec},
            None,
            timeout=get_config(self.client)["start_operation_request_timeout"],
            client=self.client,
        )
        return answer["operation_id"] if is_v4 else answer

    def backoff_action(self, attempt, backoff):
        import time

        for action in self.retry_actions:
            action()
        error = getattr(self, "_last_error", None)
        details = ""
        if isinstance(error, ZrConcurrentOperationsLimitExceeded):
            details = " " + str(error)
        logger.warning(
            "Failed to start operation since concurrent operation limit exceeded. "
            "Sleep for %.2lf seconds before next (%d) retry.%s",
            backoff,
            attempt,
            details,
        )
        time.sleep(backoff)

    def except_action(self, exception, attempt):
        self._last_error = exception


def _envelope(client):
    """The transaction an attached run (or a run that pings its ancestors) works in."""
    config = get_config(client)
    transaction_id = get_command_param("transaction_id", client)
    if not config["detached"]:
        return Transaction(attributes={"title": ENVELOPE_TRANSACTION_TITLE}, client=client)
    if get_command_param("ping_ancestor_transactions", client) and transaction_id not in (None, ZR_NULL_TRANSACTION_ID):
        return Transaction(transaction_id=transaction_id, ping=True, client=client)
    return None


def _start_step(step, sync, retry_actions, client):
    import sys

    envelope = _envelope(client)
    if envelope is None:
        return _start_and_wait(step, step.finalization_actions, sync, retry_actions, client)

    envelope.__enter__()
    left = [False]

    def leave(exc_info):
        # Leaving with an exception aborts the transaction, normally commits it.
        if not left[0]:
            left[0] = True
            envelope.__exit__(*exc_info)

    def wrap(action):
        def wrapped(state):
            leave((None, None, None))
            action(state)

        return wrapped

    actions = [wrap(action) for action in step.finalization_actions] or [lambda state: leave((None, None, None))]
    catcher = KeyboardInterruptsCatcher(
        lambda: leave((KeyboardInterrupt, KeyboardInterrupt(), None)),
        enable=get_config(client)["operation_tracker"]["abort_on_sigint"],
    )
    try:
        with catcher:
            return _start_and_wait(step, actions, sync, retry_actions, client)
    except BaseException:
        leave(sys.exc_info())
        raise


def _start_and_wait(step, finalization_actions, sync, retry_actions, client):
    operation_id = _StartOperationRetrier(step.operation_type, step.spec, retry_actions, client).run()
    operation = Operation(operation_id, type=step.operation_type, finalization_actions=finalization_actions, client=client)
    if operation.url:
        logger.info("Operation started: %s", operation.url)
    else:
        logger.info("Operation started: %s", operation.id)
    if sync:
        operation.wait()
    return operation


@forbidden_inside_job
def run_operation(spec_builder, sync=True, enable_optimizations=False, client=None):
    """Starts the operation the builder describes; returns the last started
    `Operation` (None when nothing was started)."""
    config = get_config(client)
    if spec_builder._prepared_spec is None:
        spec_builder.prepare(client=client)
    if (
        enable_optimizations
        and config["kamr_mode"]["treat_unexisting_as_empty"]
        and _are_default_empty_table(spec_builder.get_input_table_paths())
    ):
        _remove_tables(spec_builder.get_output_table_paths(), client=client)
        return None

    spec = spec_builder.build(client=client)
    steps = [_Step(spec_builder.operation_type, spec)]
    if enable_optimizations:
        if spec_builder.operation_type == "sort":
            steps = _sort_optimizer(steps[0], spec_builder, client)
        elif spec_builder.operation_type == "reduce":
            steps = _reduce_optimizer(steps[0], spec_builder, client)
    steps[-1].finalization_actions.append(spec_builder.get_finalizer(spec, client=client))
    retry_actions = [spec_builder.get_toucher(client=client)]

    if len(steps) > 1 and not sync:
        raise ZrError(
            "Operation has been organized as a chain of several operations. "
            "Using sync=False is not possible in this situation."
        )
    operation = None
    for index, step in enumerate(steps):
        try:
            operation = _start_step(step, sync, retry_actions, client)
        except BaseException:
            for later in steps[index + 1 :]:
                for action in later.finalization_actions:
                    action(None)
            raise
    return operation

