"""The client wrapper over the proxy's HTTP interface. Names are exported
lazily: the module that defines a name is imported on first use."""

import importlib

from . import version_check  # noqa: F401

_EXPORTS = {
    "errors": [
        "ZrError",
        "ZrResponseError",
        "ZrHttpResponseError",
        "ZrOperationFailedError",
        "ZrRequestRateLimitExceeded",
        "ZrRequestQueueSizeLimitExceeded",
        "ZrRpcUnavailable",
        "ZrConcurrentOperationsLimitExceeded",
        "ZrMasterDisconnectedError",
        "ZrRequestTimedOut",
        "ZrNoSuchTransaction",
        "ZrAccountLimitExceeded",
        "ZrMasterCommunicationError",
        "ZrChunkUnavailable",
        "ZrCedarTransactionLockConflict",
        "ZrConcurrentTransactionLockConflict",
        "ZrTabletTransactionLockConflict",
        "ZrNoSuchService",
        "ZrTabletIsInIntermediateState",
        "ZrNoSuchTablet",
        "ZrTabletNotMounted",
        "ZrNoSuchCell",
        "ZrTransportError",
        "ZrAllTargetNodesFailed",
        "ZrRetriableArchiveError",
        "ZrResolveError",
        "ZrRowIsBlocked",
        "ZrBlockedRowWaitTimeout",
        "ZrProxyUnavailable",
        "ZrIncorrectResponse",
        "ZrTokenError",
        "ZrRetriableError",
        "ZrTransactionPingError",
    ],
    "format": [
        "Format",
        "KsonFormat",
        "JsonFormat",
        "DsvFormat",
        "KamrFormat",
        "KamredDsvFormat",
        "SchemafulDsvFormat",
        "BriskFormat",
        "StructuredBriskFormat",
        "create_format",
        "dumps_row",
        "loads_row",
        "ZrFormatError",
        "create_table_switch",
    ],
    "kpath": ["KPath", "TablePath", "FilePath", "kpath_join", "kpath_dirname", "kpath_split", "escape_kpath_literal"],
    "string_iter_io": ["StringIterIO"],
    "schema": ["zr_dataclass", "OutputRow"],
    "brisk": ["convert_to_brisk_schema"],
    "retries": ["get_retriable_errors"],
    "common": ["get_version", "is_inside_job", "escape_c"],
    "http_helpers": ["_cleanup_http_session", "get_user_name"],
    "tokens": ["_get_token"],
    "client": ["ZrClient", "Zr", "create_client_with_command_params"],
    "cedar_commands": [
        "get", "set", "list", "exists", "remove", "create", "mkdir", "copy", "move", "link", "concatenate",
        "externalize", "internalize", "get_attribute", "has_attribute", "set_attribute", "remove_attribute",
        "get_type", "find_free_subpath", "search", "create_revision_parameter", "remove_with_empty_dirs",
    ],
    "transaction": ["Transaction", "PingTransaction", "get_current_transaction_id"],
    "transaction_commands": ["start_transaction", "abort_transaction", "commit_transaction", "ping_transaction"],
    "lock_commands": ["lock", "unlock"],
    "acl_commands": ["check_permission", "add_member", "remove_member", "AclBuilder"],
    "etc_commands": [
        "execute_batch", "generate_timestamp", "get_supported_features", "transfer_account_resources",
        "transfer_pool_resources", "TempTable",
    ],
    "batch_helpers": ["create_batch_client", "batch_apply"],
    "batch_execution": ["ZrBatchRequestFailedError"],
    "table_commands": [
        "create_table", "create_temp_table", "read_table", "write_table", "read_table_structured",
        "write_table_structured", "read_blob_table", "row_count", "is_sorted", "is_empty", "alter_table",
        "get_table_columnar_statistics", "copy_table", "move_table", "get_sorted_by",
    ],
    "run_operation_commands": [
        "run_operation", "run_map", "run_reduce", "run_map_reduce", "run_join_reduce", "run_sort", "run_merge",
        "run_erase", "run_remote_copy",
    ],
    "operation_commands": [
        "Operation", "OperationState", "format_operation_stderrs", "get_operation", "get_operation_state",
        "get_operation_attributes", "list_operations", "iterate_operations", "abort_operation", "complete_operation",
        "suspend_operation", "resume_operation", "update_operation_parameters",
    ],
    "operations_tracker": ["OperationsTracker", "OperationsTrackerPool"],
    "spec_builders": [
        "JobIOSpecBuilder", "PartitionJobIOSpecBuilder", "SortJobIOSpecBuilder", "MergeJobIOSpecBuilder",
        "ReduceJobIOSpecBuilder", "MapJobIOSpecBuilder", "UserJobSpecBuilder", "MapperSpecBuilder",
        "ReducerSpecBuilder", "ReduceCombinerSpecBuilder", "TaskSpecBuilder", "SpecBuilder", "MapSpecBuilder",
        "ReduceSpecBuilder", "JoinReduceSpecBuilder", "MapReduceSpecBuilder", "MergeSpecBuilder", "SortSpecBuilder",
        "RemoteCopySpecBuilder", "EraseSpecBuilder", "VanillaSpecBuilder",
    ],
    "prepare_operation": ["TypedJob"],
    "py_wrapper": [
        "aggregator", "reduce_aggregator", "raw", "raw_io", "with_context", "with_brisk_schemas", "with_formats",
        "enable_python_job_processing_for_standalone_binary",
    ],
    "user_statistics": ["write_statistics"],
    "dynamic_table_commands": [
        "select_rows", "insert_rows", "delete_rows", "lookup_rows", "lock_rows", "explain_query", "mount_table",
        "unmount_table", "remount_table", "freeze_table", "unfreeze_table", "reshard_table", "reshard_table_automatic",
        "balance_tablet_cells", "trim_rows", "alter_table_replica", "get_tablet_infos", "get_tablet_errors",
        "SYNC_LAST_COMMITED_TIMESTAMP", "ASYNC_LAST_COMMITED_TIMESTAMP",
    ],
    "job_commands": [
        "get_job", "list_jobs", "abort_job", "get_job_spec", "get_job_stderr", "get_job_input", "get_job_input_paths",
        "get_job_fail_context", "dump_job_context", "run_job_shell",
    ],
    "download_core_dump": ["download_core_dump"],
    "vant_share": ["vant_share"],
    "spark": ["start_spark_cluster", "find_spark_cluster"],
    "grantwise_client": ["ZrGrantwiseClient", "make_grantwise_client"],
    "file_commands": [
        "LocalFile", "read_file", "write_file", "smart_upload_file", "put_file_to_cache", "get_file_from_cache",
    ],
    "transform": ["transform"],
    "shuffle": ["shuffle_table"],
    "random_sample": ["sample_rows_from_table"],
    "run_command_with_lock": ["run_command_with_lock"],
    "kamr_mode": ["set_kamr_mode", "set_kamr_prefix"],
    "kamr_record": ["Record", "SimpleRecord", "SubkeyedRecord"],
    "local_mode": ["is_local_mode"],
}
_MODULES = ("schema", "config", "default_config")

_NAME_TO_MODULE = dict((name, module) for module, names in _EXPORTS.items() for name in names)
_NAME_TO_MODULE["_get_proxy_url"] = "http_helpers"
_NAME_TO_MODULE["_make_http_request_with_retries"] = "http_helpers"
_ATTRIBUTE_OF = {
    "_get_token": "get_token",
    "_get_proxy_url": "get_proxy_url",
    "_make_http_request_with_retries": "make_request_with_retries",
}


def __getattr__(name):
    if name in ("VERSION", "__version__"):
        from .common import get_version

        return get_version()
    if name in _MODULES or name == "update_config":
        if name == "update_config":
            return importlib.import_module(".config", __name__).update_config
        return importlib.import_module("." + name, __name__)
    module_name = _NAME_TO_MODULE.get(name)
    if module_name is None:
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
    module = importlib.import_module("." + module_name, __name__)
    if name in ("ZrError", "ZrResponseError"):
        import zr.common

        return getattr(zr.common, name)
    return getattr(module, _ATTRIBUTE_OF.get(name, name))


def __dir__():
    return sorted(set(globals()) | set(_NAME_TO_MODULE) | set(_MODULES))


def initialize_python_job_processing():
    """Hands a job started from this executable to the job-side runner."""
    from . import py_wrapper

    return py_wrapper.initialize_python_job_processing()
