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
    ("table_commands", ["create_table", "create_temp_table", "read_table", "write_table", "row_count", "is_empty"]),
    ("file_commands", [
        "LocalFile", "read_file", "write_file", "smart_upload_file", "put_file_to_cache", "get_file_from_cache",
    ]),
    ("transform", ["transform"]),
    ("shuffle", ["shuffle_table"]),
    ("random_sample", ["sample_rows_from_table"]),
    ("run_command_with_lock", ["run_command_with_lock"]),
]

all_names = []
for _module_name, _names in _API:
    _module = importlib.import_module("." + _module_name, __package__)
    for _name in _names:
        globals()[_name] = getattr(_module, _name)
        all_names.append(_name)
del _module_name, _names, _module, _name
