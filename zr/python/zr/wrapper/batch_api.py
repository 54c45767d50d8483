"""The commands a batch client records instead of sending."""

import importlib

_API = [
    ("cedar_commands", [
        "set", "get", "list", "exists", "remove", "externalize", "internalize", "mkdir", "copy", "move", "link",
        "get_type", "create", "has_attribute", "get_attribute", "set_attribute", "remove_attribute",
    ]),
    ("acl_commands", ["check_permission", "add_member", "remove_member"]),
    ("etc_commands", ["generate_timestamp", "transfer_account_resources", "transfer_pool_resources"]),
    ("lock_commands", ["lock", "unlock"]),
    ("transaction_commands", ["start_transaction", "abort_transaction", "commit_transaction", "ping_transaction"]),
    ("file_commands", ["LocalFile", "put_file_to_cache", "get_file_from_cache"]),
    ("table_commands", [
        "create_table", "row_count", "is_sorted", "is_empty", "alter_table", "get_table_columnar_statistics",
    ]),
    ("dynamic_table_commands", [
        "mount_table", "unmount_table", "remount_table", "freeze_table", "unfreeze_table", "reshard_table",
        "reshard_table_automatic", "balance_tablet_cells", "trim_rows", "alter_table_replica", "get_tablet_infos",
        "get_tablet_errors",
    ]),
    ("operation_commands", [
        "suspend_operation", "resume_operation", "get_operation_attributes", "update_operation_parameters",
        "get_operation", "list_operations",
    ]),
    ("job_commands", ["get_job", "list_jobs", "abort_job"]),
]

all_names = []
for _module_name, _names in _API:
    _module = importlib.import_module("." + _module_name, __package__)
    for _name in _names:
        globals()[_name] = getattr(_module, _name)
        all_names.append(_name)
del _module_name, _names, _module, _name
