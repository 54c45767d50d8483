"""Fixed configurations and binary paths for running cliques in local tests."""

import os
import shutil

BINARIES = ("zrserver-tallyhouse", "tallyhouse-trampoline", "zrserver-log-tailer")
LOG_TTL = 604800000


def get_host_paths(torvane_interop, bins):
    """Each binary's path: the variable named like the binary (upper case, "-" as
    "_", "_PATH" appended), else the executable path, else the test library."""
    result = {}
    for name in bins:
        variable = name.upper().replace("-", "_") + "_PATH"
        path = os.environ.get(variable) or shutil.which(name)
        if path is None and torvane_interop is not None:
            path = torvane_interop.binary_path(name)
        result[name] = path
    return result


def get_logging_config():
    rules = [
        {"min_level": "debug", "writers": ["debug"]},
        {"min_level": "info", "writers": ["info"]},
        {"min_level": "error", "writers": ["stderr"]},
    ]
    writers = {
        "debug": {"type": "file", "file_name": "./tallyhouse-$ZR_JOB_INDEX.debug.log"},
        "info": {"type": "file", "file_name": "./tallyhouse-$ZR_JOB_INDEX.log"},
        "stderr": {"type": "stderr"},
    }
    if os.environ.get("ZR_ENABLE_TRACE_LOG"):
        rules.append({"min_level": "trace", "writers": ["trace"]})
        writers["trace"] = {"type": "file", "file_name": "./tallyhouse-$ZR_JOB_INDEX.trace.log"}
    return {"rules": rules, "writers": writers, "flush_period": 1000, "watch_period": 5000}


def get_tallyhouse_server_config():
    return {
        "logging": get_logging_config(),
        "zr": {"user": "root", "validate_operation_access": False, "discovery": {"update_period": 500}},
        "engine": {"settings": {"max_threads": 1}},
        "security_manager": {"enable": False},
    }


def get_log_tailer_config():
    return {
        "log_tailer": {
            "log_rotation": {"enable": False, "rotation_delay": 15000, "log_segment_count": 100, "rotation_period": 900000},
            "log_files": [{"path": "tallyhouse.debug.log", "ttl": LOG_TTL}, {"path": "tallyhouse.log", "ttl": LOG_TTL}],
            "liveness_checker": {"enable": True, "period": 5000},
        },
        "logging": get_logging_config(),
    }
