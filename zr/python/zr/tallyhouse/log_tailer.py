"""The dynamic tables into which the log tailer of a clique ships its log files."""

import zr.logger as logger

TABLET_COUNT = 100

_COMMON_COLUMNS = ["category", "message", "log_level", "thread_id", "fiber_id"]


def _schema(kind):
    def column(name, type="string", sort_order=None, expression=None):
        result = {"name": name, "type": type}
        if sort_order is not None:
            result["sort_order"] = sort_order
        if expression is not None:
            result["expression"] = expression
        return result

    if kind == "ordered_normally":
        return (
            [
                column("job_id_shard", "uint64", "ascending", "farm_hash(job_id) % 100"),
                column("timestamp", sort_order="ascending"),
                column("job_id", sort_order="ascending"),
                column("increment", "uint64", "ascending"),
            ]
            + [column(name) for name in _COMMON_COLUMNS + ["trace_id", "operation_id"]]
        )
    return (
        [
            column("trace_id_hash", "uint64", "ascending", "farm_hash(trace_id)"),
            column("trace_id", sort_order="ascending"),
            column("timestamp", sort_order="ascending"),
            column("job_id", sort_order="ascending"),
            column("increment", "uint64", "ascending"),
        ]
        + [column(name) for name in _COMMON_COLUMNS + ["operation_id"]]
    )


def _table_attributes(ttl, medium):
    return {
        "min_data_versions": 0,
        "max_data_versions": 1,
        "max_dynamic_store_pool_size": 268435456,
        "min_data_ttl": ttl,
        "max_data_ttl": ttl,
        "primary_medium": medium,
        "optimize_for": "scan",
        "backing_store_retention_time": 0,
        "auto_compaction_period": 86400000,
        "dynamic_store_overflow_threshold": 0.5,
        "merge_rows_on_flush": True,
        "atomicity": "none",
    }


def prepare_log_tailer_tables(log_file, artifact_path, client, attributes_patch=None, log_tailer_version=None, tablet_count=TABLET_COUNT):
    """Creates (or unmounts) the two tables of a log file, sets their attributes,
    reshards the one ordered normally and mounts both."""
    from zr.common import ZrError, update
    from zr.kson import KsonUint64

    from zr.wrapper.cedar_commands import create, exists, get, get_attribute, set
    from zr.wrapper.dynamic_table_commands import mount_table, reshard_table, unmount_table

    if "tables" in log_file:
        raise ZrError("Log file {0} already lists its tables".format(log_file.get("path")))
    name = log_file["path"].rsplit("/", 1)[-1]
    tables = {
        "ordered_normally": artifact_path + "/" + name,
        "ordered_by_trace_id": artifact_path + "/" + name + ".ordered_by_trace_id",
    }
    log_file["tables"] = [
        {"path": tables["ordered_normally"]},
        {"path": tables["ordered_by_trace_id"], "require_trace_id": True},
    ]
    if get(artifact_path + "/@", attributes=["disable_logging"], client=client).get("disable_logging", False):
        logger.warning("Logging is disabled for artifact directory %s", artifact_path)
        return log_file
    media = get("//sys/media", client=client) if exists("//sys/media", client=client) else {}
    medium = "ssd_blobs" if "ssd_blobs" in media else "default"
    for kind, path in tables.items():
        if not exists(path, client=client):
            create("table", path, attributes={"dynamic": True, "schema": _schema(kind)}, force=True, client=client)
        else:
            unmount_table(path, sync=True, client=client)
        attributes = update(_table_attributes(log_file.get("ttl"), medium), attributes_patch or {})
        if log_tailer_version is not None:
            attributes["log_tailer_version"] = log_tailer_version
        for key, value in attributes.items():
            set(path + "/@" + key, value, client=client)
        balancer = dict(get_attribute(path, "tablet_balancer_config", default={}, client=client))
        balancer.update({"min_tablet_size": 0, "desired_tablet_size": 10 * 1024**3, "max_tablet_size": 20 * 1024**3})
        set(path + "/@tablet_balancer_config", balancer, client=client)
        if kind == "ordered_normally":
            pivot_keys = [[]] + [[KsonUint64(index), None, None, None] for index in range(1, tablet_count)]
            reshard_table(path, pivot_keys=pivot_keys, sync=True, client=client)
        mount_table(path, sync=True, client=client)
    return log_file
