"""Dynamic (tablet-served) tables: queries and row mutations, and tablet
management (mount, unmount, remount, freeze, unfreeze, reshard, automatic
resharding and cell balancing) with optional waiting for the target state."""

import io
import time

import zr.logger as logger
from zr.common import ZR_NULL_TRANSACTION_ID, ZrError

from .common import chunk_iter_list, chunk_iter_stream, is_master_transaction, set_param
from .config import get_backend_type, get_command_param, get_config, get_option
from .driver import make_formatted_request, make_request
from .errors import (
    ZrBlockedRowWaitTimeout,
    ZrNoSuchCell,
    ZrNoSuchService,
    ZrNoSuchTablet,
    ZrRowIsBlocked,
    ZrTabletIsInIntermediateState,
    ZrTabletNotMounted,
    ZrTabletTransactionLockConflict,
)
from .kpath import TablePath
from .retries import Retrier, get_retriable_errors

SYNC_LAST_COMMITED_TIMESTAMP = 0x3FFFFFFFFFFFFF01
ASYNC_LAST_COMMITED_TIMESTAMP = 0x3FFFFFFFFFFFFF04
TABLET_ACTION_KEEPALIVE_PERIOD = 55


def get_dynamic_table_retriable_errors():
    """The errors after which a dynamic table request is retried: the usual ones and the transient states
    of tablets, cells and locked rows."""
    return get_retriable_errors() + (
        ZrNoSuchService,
        ZrTabletIsInIntermediateState,
        ZrTabletTransactionLockConflict,
        ZrNoSuchTablet,
        ZrTabletNotMounted,
        ZrRowIsBlocked,
        ZrBlockedRowWaitTimeout,
        ZrNoSuchCell,
    )


class DynamicTableRequestRetrier(Retrier):
    def __init__(self, retry_config, command, params, data=None, return_content=True, client=None):
        request_timeout = get_config(client)["proxy"]["heavy_request_timeout"]
        super(DynamicTableRequestRetrier, self).__init__(
            retry_config=retry_config, timeout=request_timeout, exceptions=get_dynamic_table_retriable_errors()
        )
        self.command = command
        self.params = params
        self.data = data
        self.return_content = return_content
        self.client = client

    def action(self):
        """Sends the request once through a heavy proxy (the retrier, not the request, retries)."""
        return make_request(
            self.command,
            self.params,
            data=self.data,
            return_content=self.return_content,
            use_heavy_proxy=True,
            timeout=get_config(self.client)["proxy"]["heavy_request_timeout"],
            allow_retries=False,
            client=self.client,
        )

    def except_action(self, exception, attempt):
        """Logs the failed attempt."""
        logger.warning("Request %s failed with error %s", self.command, repr(exception))


def _check_transaction_type(client):
    transaction_id = get_command_param("transaction_id", client)
    if transaction_id in (None, ZR_NULL_TRANSACTION_ID):
        return
    if get_backend_type(client) != "http":
        return
    if is_master_transaction(transaction_id):
        raise ZrError("Dynamic table commands can not be performed under master transaction")


def _transaction_given(client):
    return get_command_param("transaction_id", client) not in (None, ZR_NULL_TRANSACTION_ID)


def _retry_config(enable, client):
    config = dict(get_config(client)["dynamic_table_retries"])
    config["enable"] = config["enable"] and enable
    return config


def _format_and_raw(format, raw, client):
    from .table_commands import _prepare_command_format

    if raw is None:
        raw = get_config(client)["default_value_of_raw_option"]
    return _prepare_command_format(format, raw, client), raw


def _serialize(input_stream, format, raw, client):
    """The whole body of a row command: rows in groups, raw input in pieces."""
    config = get_config(client)
    if raw:
        if isinstance(input_stream, (bytes, str)):
            data = input_stream.encode("ascii") if isinstance(input_stream, str) else input_stream
            return data
        if hasattr(input_stream, "read"):
            chunk_size = config["write_retries"]["chunk_size"] or 128 * 1024 * 1024
            return b"".join(chunk_iter_stream(input_stream, chunk_size))
        return b"".join(input_stream)
    return b"".join(
        format.dumps_rows(group) for group in chunk_iter_list(input_stream, config["write_retries"]["rows_chunk_size"])
    )


def _row_command(command, table, input_stream, format, raw, options, retry_enable, client, output=False):
    _check_transaction_type(client)
    format, raw = _format_and_raw(format, raw, client)
    params = {"path": TablePath(table, client=client), "input_format": format.to_kson_type()}
    if output:
        params["output_format"] = format.to_kson_type()
    for name, value in options.items():
        set_param(params, name, value)
    data = _serialize(input_stream, format, raw, client)
    result = DynamicTableRequestRetrier(
        _retry_config(retry_enable, client), command, params, data=data, client=client
    ).run()
    return format, raw, result


def insert_rows(table, input_stream, update=None, aggregate=None, atomicity=None, durability=None, require_sync_replica=None, format=None, raw=None, client=None):
    """Inserts (or with `update`, updates) rows of a dynamic table."""
    options = {
        "update": update,
        "aggregate": aggregate,
        "atomicity": atomicity,
        "durability": durability,
        "require_sync_replica": require_sync_replica,
    }
    retry = not aggregate and not _transaction_given(client)
    _row_command("insert_rows", table, input_stream, format, raw, options, retry, client)


def delete_rows(table, input_stream, atomicity=None, durability=None, format=None, raw=None, require_sync_replica=None, client=None):
    """Deletes the rows with the given keys."""
    options = {"atomicity": atomicity, "durability": durability, "require_sync_replica": require_sync_replica}
    _row_command("delete_rows", table, input_stream, format, raw, options, not _transaction_given(client), client)


def lock_rows(table, input_stream, locks=[], lock_type=None, durability=None, format=None, raw=None, client=None):
    """Locks the rows with the given keys (their listed lock groups)."""
    options = {"locks": locks, "lock_type": lock_type, "durability": durability}
    _row_command("lock_rows", table, input_stream, format, raw, options, not _transaction_given(client), client)


def _rows_of(data, format, raw):
    stream = io.BytesIO(data)
    return stream if raw else format.load_rows(stream)


def lookup_rows(
    table,
    input_stream,
    timestamp=None,
    column_names=None,
    keep_missing_rows=None,
    enable_partial_result=None,
    use_lookup_cache=None,
    format=None,
    raw=None,
    versioned=None,
    retention_timestamp=None,
    client=None,
):
    """The rows with the given keys."""
    options = {
        "timestamp": timestamp,
        "column_names": column_names,
        "keep_missing_rows": keep_missing_rows,
        "enable_partial_result": enable_partial_result,
        "use_lookup_cache": use_lookup_cache,
        "versioned": versioned,
        "retention_timestamp": retention_timestamp,
        "timeout": get_config(client)["proxy"]["heavy_request_timeout"],
    }
    format, raw, result = _row_command("lookup_rows", table, input_stream, format, raw, options, True, client, output=True)
    return _rows_of(result, format, raw)


_QUERY_OPTIONS = (
    "timestamp",
    "input_row_limit",
    "output_row_limit",
    "range_expansion_limit",
    "max_subqueries",
    "workload_descriptor",
    "allow_full_scan",
    "allow_join_without_index",
    "execution_pool",
    "retention_timestamp",
)


def _given(arguments, names):
    return dict((name, arguments[name]) for name in names)


def _query_params(query, options, format, client):
    params = {"query": query, "output_format": format.to_kson_type()}
    for name, value in options.items():
        set_param(params, name, value)
    return params


def select_rows(
    query,
    timestamp=None,
    input_row_limit=None,
    output_row_limit=None,
    range_expansion_limit=None,
    fail_on_incomplete_result=None,
    verbose_logging=None,
    enable_code_cache=None,
    max_subqueries=None,
    workload_descriptor=None,
    allow_full_scan=None,
    allow_join_without_index=None,
    format=None,
    raw=None,
    execution_pool=None,
    response_parameters=None,
    retention_timestamp=None,
    client=None,
):
    """The rows a query selects; with a `response_parameters` map the query's
    statistics are asked for and stored in it."""
    _check_transaction_type(client)
    format, raw = _format_and_raw(format, raw, client)
    options = _given(locals(), _QUERY_OPTIONS + ("fail_on_incomplete_result", "verbose_logging", "enable_code_cache"))
    options["timeout"] = get_config(client)["proxy"]["heavy_request_timeout"]
    options["enable_statistics"] = response_parameters is not None
    params = _query_params(query, options, format, client)
    response = DynamicTableRequestRetrier(
        _retry_config(True, client), "select_rows", params, return_content=False, client=client
    ).run()
    if response_parameters is not None:
        from .table_commands import _parse_response_parameters

        response_parameters.update(_parse_response_parameters(response.response_parameters) or {})
    return response if raw else format.load_rows(response)


def explain_query(
    query,
    timestamp=None,
    input_row_limit=None,
    output_row_limit=None,
    range_expansion_limit=None,
    max_subqueries=None,
    workload_descriptor=None,
    allow_full_scan=None,
    allow_join_without_index=None,
    format=None,
    raw=None,
    execution_pool=None,
    retention_timestamp=None,
    client=None,
):
    """How the query would run."""
    _check_transaction_type(client)
    format, raw = _format_and_raw(format, raw, client)
    options = _given(locals(), _QUERY_OPTIONS)
    params = _query_params(query, options, format, client)
    result = DynamicTableRequestRetrier(_retry_config(True, client), "explain_query", params, client=client).run()
    return _rows_of(result, format, raw)


# Tablets.


def _check_sync(sync, client):
    if sync and get_option("_client_type", client) == "batch":
        raise ZrError("Sync mode is not available with batch client")


def _tablet_params(path, first_tablet_index, last_tablet_index, client):
    params = {"path": TablePath(path, client=client)}
    set_param(params, "first_tablet_index", first_tablet_index)
    set_param(params, "last_tablet_index", last_tablet_index)
    return params


def _wait_for(condition, client):
    config = get_config(client)
    deadline = time.time() + config["tablets_ready_timeout"] / 1000.0
    while not condition():
        if time.time() > deadline:
            raise ZrError("Timed out while waiting for tablets")
        time.sleep(config["tablets_check_interval"] / 1000.0)


def _wait_for_tablets(path, state, first_tablet_index, last_tablet_index, client):
    from .cedar_commands import get

    path = str(TablePath(path, client=client))

    def ready():
        if first_tablet_index is None and last_tablet_index is None:
            return get(path + "/@tablet_state", client=client) == state
        if get(path + "/@tablet_state", client=client) == "transient":
            return False
        tablets = get(path + "/@tablets", client=client)
        first = first_tablet_index if first_tablet_index is not None else 0
        last = last_tablet_index if last_tablet_index is not None else get(path + "/@tablet_count", client=client) - 1
        return all(tablet["state"] == state for tablet in tablets[first : last + 1])

    _wait_for(ready, client)


def mount_table(path, first_tablet_index=None, last_tablet_index=None, cell_id=None, freeze=False, sync=False, target_cell_ids=None, client=None):
    """Mounts the table's tablets (or the range of them), frozen with `freeze`; with `sync` waits until they
    are mounted (or frozen). `sync` is refused in a batch (ZrError), as is a wait longer than the configured
    tablets_ready_timeout."""
    _check_sync(sync, client)
    params = _tablet_params(path, first_tablet_index, last_tablet_index, client)
    set_param(params, "cell_id", cell_id)
    set_param(params, "target_cell_ids", target_cell_ids)
    if freeze:
        params["freeze"] = freeze
    response = make_request("mount_table", params, client=client)
    if sync:
        _wait_for_tablets(path, "frozen" if freeze else "mounted", first_tablet_index, last_tablet_index, client)
    return response


def unmount_table(path, first_tablet_index=None, last_tablet_index=None, force=None, sync=False, client=None):
    """Unmounts the table's tablets (or the range of them); with `sync` waits until they are unmounted (see
    `mount_table`)."""
    _check_sync(sync, client)
    params = _tablet_params(path, first_tablet_index, last_tablet_index, client)
    set_param(params, "force", force)
    response = make_request("unmount_table", params, client=client)
    if sync:
        _wait_for_tablets(path, "unmounted", first_tablet_index, last_tablet_index, client)
    return response


def remount_table(path, first_tablet_index=None, last_tablet_index=None, client=None):
    """Makes the mounted tablets take the table's changed settings."""
    return make_request("remount_table", _tablet_params(path, first_tablet_index, last_tablet_index, client), client=client)


def freeze_table(path, first_tablet_index=None, last_tablet_index=None, sync=False, client=None):
    """Freezes the tablets (no more writes); with `sync` waits until they are frozen (see `mount_table`)."""
    _check_sync(sync, client)
    response = make_request("freeze_table", _tablet_params(path, first_tablet_index, last_tablet_index, client), client=client)
    if sync:
        _wait_for_tablets(path, "frozen", first_tablet_index, last_tablet_index, client)
    return response


def unfreeze_table(path, first_tablet_index=None, last_tablet_index=None, sync=False, client=None):
    """Unfreezes the tablets; with `sync` waits until they are mounted again (see `mount_table`)."""
    _check_sync(sync, client)
    response = make_request("unfreeze_table", _tablet_params(path, first_tablet_index, last_tablet_index, client), client=client)
    if sync:
        _wait_for_tablets(path, "mounted", first_tablet_index, last_tablet_index, client)
    return response


def reshard_table(
    path,
    pivot_keys=None,
    tablet_count=None,
    first_tablet_index=None,
    last_tablet_index=None,
    uniform=None,
    enable_slicing=None,
    slicing_accuracy=None,
    sync=False,
    client=None,
):
    """Splits the table (or the range of tablets) at `pivot_keys` or into `tablet_count` tablets; with `sync`
    waits until the table is no longer in a transient state (see `mount_table`)."""
    from .cedar_commands import get

    _check_sync(sync, client)
    params = _tablet_params(path, first_tablet_index, last_tablet_index, client)
    set_param(params, "pivot_keys", pivot_keys)
    set_param(params, "tablet_count", tablet_count)
    set_param(params, "uniform", uniform)
    set_param(params, "enable_slicing", enable_slicing)
    set_param(params, "slicing_accuracy", slicing_accuracy)
    response = make_request("reshard_table", params, client=client)
    if sync:
        state_path = str(TablePath(path, client=client)) + "/@tablet_state"
        _wait_for(lambda: get(state_path, client=client) != "transient", client)
    return response


def _wait_for_tablet_actions(action_ids, client):
    from .batch_helpers import create_batch_client

    if not action_ids:
        return
    logger.info("Waiting for %s tablet action(s)", len(action_ids))
    remaining = list(action_ids)
    total = len(action_ids)
    finished = 0
    deadline = time.time() + TABLET_ACTION_KEEPALIVE_PERIOD
    while remaining:
        batch_client = create_batch_client(client=client)
        responses = [batch_client.get("#{0}/@".format(action_id)) for action_id in remaining]
        batch_client.commit_batch()
        errors = [response.get_error() for response in responses if not response.is_ok()]
        if errors:
            raise ZrError("Waiting for tablet actions failed", inner_errors=errors)
        still = []
        for action_id, response in zip(remaining, responses):
            attributes = response.get_result()
            state = attributes.get("state")
            if state in ("completed", "failed"):
                finished += 1
                logger.info("Tablet action %s out of %s finished", finished, total)
                if state == "failed":
                    logger.warning('Tablet action %s failed with error "%s"', action_id, attributes.get("error"))
                    logger.warning("%s", attributes)
            else:
                still.append(action_id)
        remaining = still
        if not remaining:
            return
        if time.time() > deadline:
            raise ZrError("Tablet actions did not finish in time")
        time.sleep(1.0)


def reshard_table_automatic(path, sync=False, client=None):
    """Starts the tablet balancer's resharding of the table; returns the ids of its tablet actions, with
    `sync` once they have finished (ZrError when they take longer than 55 seconds or cannot be read)."""
    _check_sync(sync, client)
    params = {"path": TablePath(path, client=client), "keep_actions": sync}
    result = make_formatted_request("reshard_table_automatic", params, None, client=client)
    if sync:
        _wait_for_tablet_actions(result, client)
    return result


def balance_tablet_cells(bundle, tables=None, sync=False, client=None):
    """Starts moving tablets of `bundle` (only of `tables` when given) between its cells; returns the ids of
    its tablet actions, with `sync` once they have finished (as `reshard_table_automatic`)."""
    _check_sync(sync, client)
    params = {"bundle": bundle, "keep_actions": sync}
    set_param(params, "tables", tables)
    result = make_formatted_request("balance_tablet_cells", params, None, client=client)
    if sync:
        _wait_for_tablet_actions(result, client)
    return result


def trim_rows(path, tablet_index, trimmed_row_count, client=None):
    """Drops the first `trimmed_row_count` rows of the tablet of an ordered table."""
    params = {"path": TablePath(path, client=client), "tablet_index": tablet_index, "trimmed_row_count": trimmed_row_count}
    return make_request("trim_rows", params, client=client)


def alter_table_replica(replica_id, enabled=None, mode=None, client=None):
    """Enables or disables the replica and sets its mode ("sync" or "async"; another raises ZrError)."""
    if mode is not None and mode not in ("sync", "async"):
        raise ZrError("Invalid mode. Expected sync or async")
    params = {"replica_id": replica_id}
    set_param(params, "enabled", enabled)
    set_param(params, "mode", mode)
    return make_request("alter_table_replica", params, client=client)


def get_tablet_infos(path, tablet_indexes, format=None, client=None):
    """Information on the listed tablets of the table (row counts, barrier timestamps, ...)."""
    params = {"path": TablePath(path, client=client), "tablet_indexes": tablet_indexes}
    return make_formatted_request("get_tablet_infos", params, format, client=client)


def get_tablet_errors(path, limit=None, format=None, client=None):
    """The errors the table's tablets and replicas report (at most `limit` of them)."""
    params = {"path": TablePath(path, client=client)}
    set_param(params, "limit", limit)
    return make_formatted_request("get_tablet_errors", params, format, client=client)

