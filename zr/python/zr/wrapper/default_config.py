"""The option tree with its defaults, and how the environment, a configuration file
and patches override it. Times are in milliseconds unless a span is named."""

import copy
import datetime
import os
import sys

from zr.common import ZrError, update_inplace

from . import mappings

DEFAULT_WRITE_CHUNK_SIZE = 128 * 1024 * 1024

# The deployment's domain suffix of short proxy names and the cluster's
# copy-service manager: settings with no built-in value.
DEFAULT_PROXY_SUFFIX = None
DEFAULT_VANTRY_MANAGER_URL = None

DEFAULT_CONFIG_PATH = "/etc/zrclient.conf"
USER_CONFIG_PATH = "~/.zr/config"


def retries_config(**kwargs):
    """A retry policy's option tree with the given fields set (nested maps merged)."""
    config = mappings.VerifiedDict(
        {
            "count": None,
            "enable": True,
            "backoff": {
                "policy": None,
                "constant_time": None,
                "exponential_policy": {
                    "start_timeout": None,
                    "base": None,
                    "max_timeout": None,
                    "decay_factor_bound": None,
                },
            },
            "total_timeout": None,
            "additional_retriable_error_codes": [],
        }
    )
    for key, value in kwargs.items():
        if isinstance(value, dict) and key in config:
            config[key] = _merge_verified(config[key], value)
        else:
            config[key] = value
    return config


def _merge_verified(target, patch):
    for key, value in patch.items():
        if isinstance(value, dict) and isinstance(target.get(key), mappings.VerifiedDict):
            _merge_verified(target[key], value)
        else:
            target[key] = value
    return target


def _exponential(count, start, base, max_timeout, total_timeout, **extra):
    config = retries_config(
        count=count,
        enable=True,
        backoff={
            "policy": "exponential",
            "exponential_policy": {
                "start_timeout": start,
                "base": base,
                "max_timeout": max_timeout,
                "decay_factor_bound": 0.3,
            },
        },
        total_timeout=total_timeout,
    )
    if extra:
        config.update_template_dict(extra)
    return config


def _minutes(value):
    return datetime.timedelta(minutes=value)


def _make_default_config():
    return {
        "backend": None,
        "proxy": {
            "url": None,
            "default_suffix": DEFAULT_PROXY_SUFFIX,
            "accept_encoding": None,
            "content_encoding": None,
            "retries": _exponential(None, 2000, 2, 20000, _minutes(2)),
            "connect_timeout": 5000,
            "request_timeout": 20000,
            "heavy_request_timeout": 60000,
            "skip_backoff_if_connect_timed_out": True,
            "operation_state_discovery_retry_count": 100,
            "request_backoff_time": None,
            "force_ipv4": False,
            "force_ipv6": False,
            "header_format": None,
            "force_tracing": False,
            "enable_proxy_discovery": True,
            "number_of_top_proxies_for_random_choice": 5,
            "proxy_discovery_url": "hosts",
            "proxy_ban_timeout": 120000,
            "operation_link_pattern": "http://{proxy}/{cluster_path}?page=operation&mode=detail&id={id}&tab=details",
            "check_response_format": True,
            "commands_with_framing": ["read_table", "get_table_columnar_statistics", "get_job_input", "list_jobs"],
        },
        "enable_token": True,
        "check_token": False,
        "cache_token": True,
        "token": None,
        "token_path": None,
        "allow_receive_token_by_current_ssh_session": True,
        "oauth_client_id": None,
        "oauth_client_secret": None,
        "brenn_auth": None,
        "api_version": None,
        "default_api_version_for_http": "v4",
        "default_api_version_for_rpc": "v4",
        "enable_passing_request_id_to_driver": False,
        "driver_user_name": None,
        "driver_config": None,
        "driver_logging_config": None,
        "enable_driver_logging_to_stderr": None,
        "driver_address_resolver_config": None,
        "driver_config_path": None,
        "allow_fallback_to_native_driver": True,
        "config_path": None,
        "config_format": "kson",
        "tabular_data_format": None,
        "structured_data_format": None,
        "force_using_kson_for_formatted_requests": False,
        "create_table_attributes": None,
        "default_value_of_raw_option": False,
        "read_buffer_size": 8 * 1024 * 1024,
        "max_row_count_for_local_sampling": 100,
        "clear_local_temp_files": True,
        "local_temp_directory": None,
        "remote_temp_files_directory": None,
        "remote_temp_tables_directory": "//tmp/zr_wrapper/table_storage",
        "remote_temp_tables_bucket_count": 200,
        "temp_expiration_timeout": 7 * 24 * 60 * 60 * 1000,
        "file_cache": {"replication_factor": 10},
        "use_legacy_file_cache": None,
        "spec_defaults": {},
        "spec_overrides": {},
        "user_job_spec_defaults": {},
        "table_writer": {},
        "memory_limit": None,
        "pool": None,
        "detached": True,
        "prefix": None,
        "start_operation_request_timeout": 60000,
        "operation_info_commands_timeout": 60000,
        "enable_operations_api": True,
        "is_local_mode": None,
        "allow_http_requests_to_zr_from_job": False,
        "started_by_command_length_limit": 4096,
        "enable_request_logging": False,
        "enable_logging_for_params_changes": False,
        "argcomplete_verbose": False,
        "ignore_root_path_resolve_error_in_search": False,
        "enable_batch_mode_for_search": False,
        "max_batch_size": 100,
        "tablets_ready_timeout": 60000,
        "tablets_check_interval": 100,
        "vantry_manager_url": DEFAULT_VANTRY_MANAGER_URL,
        "operation_tracker": {
            "poll_period": 5000,
            "stderr_logging_level": "INFO",
            "progress_logging_level": "INFO",
            "ignore_stderr_if_download_failed": True,
            "abort_on_sigint": True,
            "log_job_statistics": False,
            "stderr_download_threading_enable": True,
            "stderr_download_thread_count": 10,
            "stderr_download_timeout": 60000,
            "enable_logging_failed_operation": True,
            "stderr_encoding": "utf-8",
        },
        "auto_merge_output": {"action": "log", "min_chunk_count": 1000, "max_chunk_size": 32 * 1024 * 1024},
        "transform_options": {
            "chunk_count_to_compute_compression_ratio": 1,
            "desired_chunk_size": 2 * 1024**3,
            "max_data_size_per_job": 16 * 1024**3,
        },
        "mount_sandbox_in_tmpfs": {"enable": False, "additional_tmpfs_size": 0},
        "pickling": {
            "search_extensions": None,
            "module_filter": None,
            "force_using_py_instead_of_pyc": False,
            "create_init_file_for_package_modules": True,
            "additional_files_to_archive": None,
            "create_modules_archive_function": None,
            "find_module_file_error_logging_level": "WARNING",
            "framework": "dill",
            "load_additional_dill_types": False,
            "check_python_version": False,
            "use_local_python_in_jobs": None,
            "enable_local_files_usage_in_job": None,
            "python_binary": None,
            "safe_stream_mode": True,
            "stdout_fd_protection": "redirect_to_stderr",
            "enable_tmpfs_archive": True,
            "add_tmpfs_archive_size_to_memory_limit": True,
            "enable_job_statistics": True,
            "dynamic_libraries": {"enable_auto_collection": False, "library_filter": None},
            "ignore_kson_bindings_for_incompatible_platforms": True,
            "use_function_name_as_title": True,
            "enable_modules_compatibility_filter": False,
            "modules_archive_compression_level": 6,
            "modules_archive_compression_codec": "gzip",
            "modules_chunk_size": 100 * 1024 * 1024,
            "modules_bypass_artifacts_cache": None,
        },
        "kamr_mode": dict(
            (name, False)
            for name in (
                "always_set_executable_flag_on_files",
                "use_kamr_style_destination_fds",
                "treat_unexisting_as_empty",
                "delete_empty_tables",
                "use_kamr_sort_reduce_columns",
                "replace_tables_on_copy_and_move",
                "create_recursive",
                "throw_on_missing_destination",
                "run_map_reduce_if_source_is_not_sorted",
                "use_non_strict_upper_key",
                "check_input_fully_consumed",
                "abort_transactions_with_remove",
                "use_kamr_style_prefix",
                "create_tables_outside_of_transaction",
                "use_kamr_defaults",
                "ignore_empty_tables_in_mapreduce_list",
                "create_schema_on_tables",
                "run_merge_instead_of_sort_if_input_tables_are_sorted",
            )
        ),
        "transaction_timeout": 30000,
        "transaction_sleep_period": 100,
        "transaction_use_signal_if_ping_failed": None,
        "ping_failed_mode": None,
        "ping_failed_function": None,
        "read_parallel": {"max_thread_count": 10, "data_size_per_thread": 8 * 1024 * 1024, "enable": False},
        "write_parallel": {
            "max_thread_count": None,
            "enable": None,
            "memory_limit": 512 * 1024 * 1024,
            "unordered": False,
            "concatenate_size": 100,
            "use_tmp_dir_for_intermediate_data": True,
        },
        "write_progress_bar": {"enable": None},
        "read_progress_bar": {"enable": False},
        "dynamic_table_retries": _exponential(None, 5000, 1.5, 120000, _minutes(10)),
        "get_operation_retries": _exponential(None, 5000, 1.5, 120000, _minutes(10)),
        "read_retries": _exponential(
            30,
            2000,
            2,
            60000,
            None,
            allow_multiple_ranges=True,
            create_transaction_and_take_snapshot_lock=True,
            change_proxy_period=None,
            use_locked_node_id=True,
        ),
        "write_retries": _exponential(
            6, 30000, 2, 120000, None, chunk_size=None, transaction_id=None, rows_chunk_size=100
        ),
        "start_operation_retries": _exponential(None, 3000, 2, 60000, datetime.timedelta(hours=5)),
        "concatenate_retries": _exponential(None, 20000, 2, 120000, _minutes(10)),
        "batch_requests_retries": retries_config(
            enable=True, backoff={"policy": "rounded_up_to_request_timeout"}, total_timeout=_minutes(10)
        ),
    }


FREE_FORM_KEYS = ["spec_defaults", "spec_overrides", "table_writer", "user_job_spec_defaults"]


def transform_value(value, original_value):
    """The value an option takes when set: a text for a boolean option raises TypeError; a KSON entity
    (#) means None."""
    if original_value is False or original_value is True:
        if isinstance(value, str):
            raise TypeError("Value must be boolean instead of string")
    from zr.kson import KsonEntity

    if isinstance(value, KsonEntity):
        return None
    return value


def get_default_config():
    """A fresh option tree with the defaults; setting an unknown option raises, but for the free-form
    sections."""
    return mappings.VerifiedDict(
        copy.deepcopy(_make_default_config()), keys_to_ignore=FREE_FORM_KEYS, transform_func=transform_value
    )


SHORTCUTS = {
    "PROXY": "proxy/url",
    "PROXY_SUFFIX": "proxy/default_suffix",
    "TOKEN": "token",
    "TOKEN_PATH": "token_path",
    "USE_TOKEN": "enable_token",
    "CHECK_TOKEN": "check_token",
    "ACCEPT_ENCODING": "proxy/accept_encoding",
    "CONTENT_ENCODING": "proxy/content_encoding",
    "FORCE_IPV4": "proxy/force_ipv4",
    "FORCE_IPV6": "proxy/force_ipv6",
    "VERSION": "api_version",
    "DRIVER_CONFIG": "driver_config",
    "DRIVER_CONFIG_PATH": "driver_config_path",
    "USE_HOSTS": "proxy/enable_proxy_discovery",
    "HOSTS": "proxy/proxy_discovery_url",
    "ALWAYS_SET_EXECUTABLE_FLAG_TO_FILE": "kamr_mode/always_set_executable_flag_on_files",
    "USE_MAPREDUCE_STYLE_DESTINATION_FDS": "kamr_mode/use_kamr_style_destination_fds",
    "TREAT_UNEXISTING_AS_EMPTY": "kamr_mode/treat_unexisting_as_empty",
    "DELETE_EMPTY_TABLES": "kamr_mode/delete_empty_tables",
    "USE_KAMR_SORT_REDUCE_COLUMNS": "kamr_mode/use_kamr_sort_reduce_columns",
    "REPLACE_TABLES_WHILE_COPY_OR_MOVE": "kamr_mode/replace_tables_on_copy_and_move",
    "CREATE_RECURSIVE": "kamr_mode/create_recursive",
    "THROW_ON_EMPTY_DST_LIST": "kamr_mode/throw_on_missing_destination",
    "RUN_MAP_REDUCE_IF_SOURCE_IS_NOT_SORTED": "kamr_mode/run_map_reduce_if_source_is_not_sorted",
    "USE_NON_STRICT_UPPER_KEY": "kamr_mode/use_non_strict_upper_key",
    "CHECK_INPUT_FULLY_CONSUMED": "kamr_mode/check_input_fully_consumed",
    "FORCE_DROP_DST": "kamr_mode/abort_transactions_with_remove",
    "USE_KAMR_STYLE_PREFIX": "kamr_mode/use_kamr_style_prefix",
    "OPERATION_STATE_UPDATE_PERIOD": "operation_tracker/poll_period",
    "STDERR_LOGGING_LEVEL": "operation_tracker/stderr_logging_level",
    "IGNORE_STDERR_IF_DOWNLOAD_FAILED": "operation_tracker/ignore_stderr_if_download_failed",
    "KEYBOARD_ABORT": "operation_tracker/abort_on_sigint",
    "FILE_STORAGE": "remote_temp_files_directory",
    "LOCAL_TMP_DIR": "local_temp_directory",
    "TEMP_TABLES_STORAGE": "remote_temp_tables_directory",
    "TEMP_DIR": "remote_temp_tables_directory",
    "PREFIX": "prefix",
    "POOL": "pool",
    "MEMORY_LIMIT": "memory_limit",
    "SPEC": "spec_defaults",
    "TABLE_WRITER": "table_writer",
    "RETRY_READ": "read_retries/enable",
    "USE_RETRIES_DURING_WRITE": "write_retries/enable",
    "USE_RETRIES_DURING_UPLOAD": "write_retries/enable",
    "CHUNK_SIZE": "write_retries/chunk_size",
    "DETACHED": "detached",
    "TABULAR_DATA_FORMAT": "tabular_data_format",
    "CONFIG_PATH": "config_path",
    "CONFIG_FORMAT": "config_format",
    "ARGCOMPLETE_VERBOSE": "argcomplete_verbose",
    "USE_KAMR_DEFAULTS": "kamr_mode/use_kamr_defaults",
    "IGNORE_EMPTY_TABLES_IN_MAPREDUCE_LIST": "kamr_mode/ignore_empty_tables_in_mapreduce_list",
}


def _get_path(config, path):
    node = config
    parts = path.split("/")
    for part in parts[:-1]:
        node = node[part]
    return node, parts[-1]


def _apply_type(name, value, current):
    from zr.json_wrapper import loads as json_loads
    from zr.kson import json_to_kson, loads as kson_loads

    def fail():
        return ZrError(
            "Incorrect value of option '{0}': failed to apply type {1} to '{2}' of type {3}".format(
                name, type(current), value, type(value)
            )
        )

    if name == "driver_config":
        return kson_loads(value.encode("utf-8"), always_create_attributes=False)
    if isinstance(current, bool):
        # Shortcut variables keep their 0/1 rule.
        try:
            number = int(value)
        except ValueError:
            raise fail()
        if number not in (0, 1):
            raise fail()
        return bool(number)
    if current is None:
        return value
    if isinstance(current, dict):
        if not value:
            return {}
        try:
            return json_to_kson(json_loads(value))
        except ValueError:
            raise fail()
    try:
        return type(current)(value)
    except (TypeError, ValueError):
        raise fail()


def _read_config_file(config):
    from zr import json_wrapper
    from zr.kson import load as kson_load

    path = config["config_path"]
    if path is None:
        path = DEFAULT_CONFIG_PATH
        home = os.path.expanduser("~")
        user_path = os.path.expanduser(USER_CONFIG_PATH)
        if home != "~" and os.path.isfile(user_path):
            path = user_path
        if not os.path.isfile(path):
            return
    config_format = config["config_format"]
    if config_format not in ("kson", "json"):
        raise ZrError("Incorrect config_format '%s'" % config_format)
    try:
        with open(path, "rb") as stream:
            if config_format == "kson":
                patch = kson_load(stream, always_create_attributes=False)
            else:
                patch = json_wrapper.load(stream)
        update_inplace(config, patch)
    except Exception:
        print("Failed to parse ZR config from " + path, file=sys.stderr)
        raise


def update_config_from_env(config):
    """Applies the environment to `config`, later steps winning: the patches of ZR_CONFIG_PATCHES (a KSON
    list; the first patch wins over the later ones), then the configuration file (ZR_CONFIG_PATH in
    ZR_CONFIG_FORMAT, else ~/.zr/config, else /etc/zrclient.conf when present), then the ZR_<OPTION>
    variables of single options. A patch or file that cannot be parsed or applied raises, after a message
    on stderr. Returns `config`."""
    from zr.kson import loads as kson_loads

    patches = os.environ.get("ZR_CONFIG_PATCHES")
    if patches:
        try:
            patch_list = kson_loads(patches.encode("utf-8"), kson_type="list_fragment", always_create_attributes=False)
        except Exception:
            print("Failed to parse ZR config patches from 'ZR_CONFIG_PATCHES' environment variable", file=sys.stderr)
            raise
        try:
            # The native reader hands a list fragment out as an iterator.
            for patch in reversed(list(patch_list)):
                update_inplace(config, patch)
        except Exception:
            print("Failed to apply config from 'ZR_CONFIG_PATCHES' environment variable", file=sys.stderr)
            raise

    for name, key in (("CONFIG_PATH", "config_path"), ("CONFIG_FORMAT", "config_format")):
        value = os.environ.get("ZR_" + name)
        if value is not None:
            config[key] = value

    _read_config_file(config)

    for name, path in SHORTCUTS.items():
        value = os.environ.get("ZR_" + name)
        if value is None:
            continue
        node, key = _get_path(config, path)
        node[key] = _apply_type(path, value, node[key])
    return config


def get_config_from_env():
    """The default option tree with the environment applied (`update_config_from_env`)."""
    return update_config_from_env(get_default_config())
