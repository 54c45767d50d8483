"""Steps of starting a clique: memory configuration, server and log-tailer
configurations, artifact tables, uploads and waiting for the instances."""

import os
import tempfile
import time

import zr.logger as logger
from zr.common import ZrError, update

MEMORY_KEYS = (
    "reader",
    "uncompressed_block_cache",
    "compressed_block_cache",
    "chunk_meta_cache",
    "tallyhouse",
    "footprint",
    "tallyhouse_watermark",
    "watchdog_oom_watermark",
    "log_tailer",
)
DESIRED_MEMORY_PER_CORE = 5 * 1024**3
CLIQUES_DIRECTORY = "//sys/tallyhouse/cliques"
UPLOAD_DIRECTORY = "//sys/tallyhouse/morvelt/tmp"


def process_memory_config(memory_config, tallyhouse_config=None):
    """The memory configuration with the server configuration's "memory" section
    merged over it and the derived sizes added."""
    if tallyhouse_config and "memory" in tallyhouse_config:
        memory_config = update(memory_config or {}, tallyhouse_config["memory"])
    if not memory_config:
        raise ZrError("Missing memory config; THZR defaults for the cluster seem to be obsolete")
    memory_config = dict(memory_config)
    for key in MEMORY_KEYS:
        if key not in memory_config:
            raise ZrError("Missing memory config key {}; THZR defaults for the cluster seem to be obsolete".format(key))
    memory_config["max_server_memory_usage"] = sum(
        memory_config[key]
        for key in ("reader", "uncompressed_block_cache", "compressed_block_cache", "tallyhouse", "footprint", "chunk_meta_cache")
    )
    memory_config["memory_limit"] = memory_config["max_server_memory_usage"] + memory_config["tallyhouse_watermark"]
    return memory_config


def validate_dominant_resource(cpu_limit, memory_limit):
    if cpu_limit and float(memory_limit) / cpu_limit > DESIRED_MEMORY_PER_CORE:
        logger.warning(
            "Memory per CPU core is higher than recommended: actual = {} > desired = {}; consider increasing CPU limit".format(
                float(memory_limit) / cpu_limit, DESIRED_MEMORY_PER_CORE
            )
        )


def _global_tags(alias):
    return {"global_tags": {"operation_alias": alias[1:]}} if alias else {}


def prepare_configs(alias, cpu_limit, memory_config, tallyhouse_config=None, base_config_path=None, log_tailer_base_config_path=None, client=None):
    """(server configuration, log-tailer configuration)."""
    from zr.wrapper.cedar_commands import get

    if cpu_limit is None:
        raise ZrError("Cpu limit should be set to prepare the Tallyhouse config")
    if memory_config is None:
        raise ZrError("Memory config should be set to prepare the Tallyhouse config")
    base = get(base_config_path, client=client) if base_config_path is not None else {}
    fixed = {
        "engine": {
            "settings": {
                "max_threads": cpu_limit,
                "max_memory_usage_for_all_queries": memory_config["tallyhouse"],
                "log_queries": 1,
                "queue_max_wait_ms": 30000,
            },
            "max_server_memory_usage": memory_config["max_server_memory_usage"],
        },
        "profile_manager": _global_tags(alias),
        "cluster_connection": {"block_cache": {"uncompressed_data": {"capacity": memory_config["uncompressed_block_cache"]}}},
        "discovery": {"directory": CLIQUES_DIRECTORY},
        "memory_watchdog": {"memory_limit": memory_config["memory_limit"]},
        "worker_thread_count": cpu_limit,
        "cpu_limit": cpu_limit,
        "zr": {
            "memory_watchdog": {"memory_limit": memory_config["memory_limit"]},
            "worker_thread_count": cpu_limit,
            "cpu_limit": cpu_limit,
        },
        "launcher": {"version": 1},
        "memory": memory_config,
    }
    cluster_connection = {"cluster_connection": get("//sys/@cluster_connection", client=client)}
    config = update(update(update(base, fixed), tallyhouse_config or {}), cluster_connection)
    log_tailer_base = get(log_tailer_base_config_path, client=client) if log_tailer_base_config_path is not None else {}
    log_tailer = update(update(log_tailer_base, {"profile_manager": _global_tags(alias)}), cluster_connection)
    return config, log_tailer


def prepare_artifacts(artifact_path, previous_operation_id, enable_job_tables, dump_tables, log_tailer_config, log_tailer_version, client=None):
    from zr.wrapper.cedar_commands import copy, create, exists

    from .log_tailer import prepare_log_tailer_tables

    create("map_node", artifact_path, recursive=True, ignore_existing=True, client=client)
    if enable_job_tables:
        if not dump_tables:
            logger.warning("Existing stderr and core tables in %s may be overwritten", artifact_path)
        for name in ("stderr_table", "core_table"):
            table = artifact_path + "/" + name
            if dump_tables and exists(table, client=client):
                suffix = previous_operation_id
                if suffix is None or exists(table + "." + suffix, client=client):
                    suffix = "%016x" % int.from_bytes(os.urandom(8), "big")
                copy(table, table + "." + suffix, client=client)
            create("table", table, ignore_existing=not dump_tables, force=dump_tables, client=client)
    for log_file in (log_tailer_config or {}).get("log_tailer", {}).get("log_files", []):
        prepare_log_tailer_tables(log_file, artifact_path, client, log_tailer_version=log_tailer_version)


def upload_configs(configs, client=None):
    """Uploads each configuration as pretty KSON; {job file name: uploaded path}."""
    import zr.kson as kson
    from zr.wrapper.client import ZrClient
    from zr.wrapper.client_helpers import copy_config
    from zr.wrapper.file_commands import smart_upload_file

    upload_client = ZrClient(config=copy_config(client))
    upload_client.config["remote_temp_files_directory"] = UPLOAD_DIRECTORY
    result = {}
    for file_name, config in configs.items():
        fd, path = tempfile.mkstemp(prefix="tallyhouse", suffix=".kson")
        try:
            with os.fdopen(fd, "wb") as stream:
                stream.write(kson.dumps(config, kson_format="pretty"))
            result[file_name] = smart_upload_file(path, client=upload_client)
        finally:
            os.remove(path)
    return result


def do_wait_for_instances(operation, instance_count, alias, client=None, period=1.0):
    from zr.wrapper.cedar_commands import exists, list

    while True:
        state = operation.get_state()
        if state.is_unsuccessfully_finished():
            raise operation.get_error(state)
        if state.is_running():
            directory = "{0}/{1}".format(CLIQUES_DIRECTORY, operation.id)
            ready = 0
            if exists(directory, client=client):
                for instance in list(directory, attributes=["locks"], client=client):
                    locks = (getattr(instance, "attributes", None) or {}).get("locks", [])
                    if any("lock" == lock.get("child_key") for lock in locks):
                        ready += 1
            if ready >= instance_count:
                logger.info("Clique started and ready for serving under alias %s", alias)
                return operation
        else:
            operation.printer(state)
        time.sleep(period)
