"""The API functions that client objects offer as methods: each module and the
public names taken from it. `all_names` lists them in order."""

import importlib

_API = [
    ("cedar_commands", [
        "get", "set", "list", "exists", "remove", "create", "mkdir", "copy", "move", "link", "concatenate",
        "externalize", "internalize", "get_attribute", "has_attribute", "set_attribute", "remove_attribute",
        "get_type", "find_free_subpath", "search", "create_revision_parameter",
    ]),
    ("transaction", ["Transaction", "PingTransaction", "get_current_transaction_id"]),
    ("transaction_commands", ["start_transaction", "abort_transaction", "commit_transaction", "ping_transaction"]),
    ("lock_commands", ["lock", "unlock"]),
    ("acl_commands", ["check_permission", "add_member", "remove_member"]),
    ("etc_commands", [
        "execute_batch", "generate_timestamp", "get_supported_features", "transfer_account_resources",
        "transfer_pool_resources", "TempTable",
    ]),
    ("batch_helpers", ["create_batch_client", "batch_apply"]),
    ("kpath", ["TablePath"]),
    ("http_helpers", ["get_user_name"]),
    ("table_commands", [
        "create_table", "create_temp_table", "read_table", "write_table", "read_table_structured",
        "write_table_structured", "read_blob_table", "row_count", "is_sorted", "is_empty", "alter_table",
        "get_table_columnar_statistics",
    ]),
    ("file_commands", [
        "LocalFile", "read_file", "write_file", "smart_upload_file", "put_file_to_cache", "get_file_from_cache",
    ]),
    ("run_operation_commands", [
        "run_operation", "run_map", "run_reduce", "run_map_reduce", "run_join_reduce", "run_sort", "run_merge",
        "run_erase", "run_remote_copy",
    ]),
    ("operation_commands", [
        "get_operation", "get_operation_state", "get_operation_attributes", "list_operations", "iterate_operations",
        "abort_operation", "complete_operation", "suspend_operation", "resume_operation", "update_operation_parameters",
    ]),
    ("dynamic_table_commands", [
        "select_rows", "insert_rows", "delete_rows", "lookup_rows", "lock_rows", "explain_query", "mount_table",
        "unmount_table", "remount_table", "freeze_table", "unfreeze_table", "reshard_table", "reshard_table_automatic",
        "balance_tablet_cells", "trim_rows", "alter_table_replica", "get_tablet_infos", "get_tablet_errors",
    ]),
    ("transform", ["transform"]),
    ("shuffle", ["shuffle_table"]),
    ("random_sample", ["sample_rows_from_table"]),
    ("run_command_with_lock", ["run_command_with_lock"]),
    ("job_commands", [
        "get_job", "list_jobs", "abort_job", "get_job_spec", "get_job_stderr", "get_job_input", "get_job_input_paths",
        "dump_job_context", "run_job_shell",
    ]),
    ("download_core_dump", ["download_core_dump"]),
    ("vant_share", ["vant_share"]),
    ("spark", ["start_spark_cluster", "find_spark_cluster"]),
    ("grantwise_client", ["make_grantwise_client"]),
]

all_names = []
for _module_name, _names in _API:
    _module = importlib.import_module("." + _module_name, __package__)
    for _name in _names:
        globals()[_name] = getattr(_module, _name)
        all_names.append(_name)
del _module_name, _names, _module, _name
