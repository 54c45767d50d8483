"""The vanilla spec of a clique."""

import zr.logger as logger
from zr.common import ZrError, update

from .defaults import patch_defaults

MONITORING_PORT = 10142
LOG_TAILER_MONITORING_PORT = 10242
BINARIES = ("zrserver-tallyhouse", "tallyhouse-trampoline", "zrserver-log-tailer")


def _binary_command_path(cedar_path, host_path, name, file_paths):
    if cedar_path is not None:
        file_paths.append(_file(cedar_path, name))
        return "./" + name
    return host_path


def _file(path, name):
    from zr.wrapper.kpath import FilePath

    return FilePath(path, file_name=name)


@patch_defaults
def get_clique_spec_builder(
    instance_count,
    artifact_path=None,
    cedar_zrserver_tallyhouse_path=None,
    cedar_tallyhouse_trampoline_path=None,
    cedar_zrserver_log_tailer_path=None,
    host_zrserver_tallyhouse_path=None,
    host_tallyhouse_trampoline_path=None,
    host_zrserver_log_tailer_path=None,
    cedar_config_paths=None,
    max_failed_job_count=None,
    cpu_limit=None,
    enable_monitoring=None,
    cedar_geodata_path=None,
    core_dump_destination=None,
    description=None,
    operation_alias=None,
    memory_config=None,
    enable_job_tables=None,
    enable_log_tailer=None,
    trampoline_log_file=None,
    stderr_file=None,
    max_instance_count=None,
    spec=None,
    client=None,
    zrserver_readiness_timeout=None,
):
    """A `VanillaSpecBuilder` that runs `instance_count` instances of the server."""
    from zr.wrapper.spec_builders import VanillaSpecBuilder

    if not cedar_config_paths or "config.kson" not in cedar_config_paths:
        raise ZrError(
            "At least cedar tallyhouse server config.kson path should be specified as cedar_config_paths dictionary; "
            "consider using prepare_cedar_configs helper"
        )
    if max_instance_count is not None and instance_count > max_instance_count:
        raise ZrError(
            "Requested instance count exceeds maximum allowed instance count: {} > {}; if you indeed want to run clique "
            "of such size, consult with THZR support in support chat".format(instance_count, max_instance_count)
        )
    operation_spec = update(
        {
            "annotations": {"is_clique": True, "expose": True},
            "tasks": {
                "instances": {
                    "user_job_memory_digest_lower_bound": 1.0,
                    "restart_completed_jobs": True,
                    "interruption_signal": "SIGINT",
                }
            },
        },
        spec or {},
    )
    file_paths = [_file(path, name) for name, path in sorted(cedar_config_paths.items())]
    server = _binary_command_path(cedar_zrserver_tallyhouse_path, host_zrserver_tallyhouse_path, "zrserver-tallyhouse", file_paths)
    trampoline = _binary_command_path(cedar_tallyhouse_trampoline_path, host_tallyhouse_trampoline_path, "tallyhouse-trampoline", file_paths)
    command = [trampoline, server]
    if enable_monitoring:
        command += ["--monitoring-port", str(MONITORING_PORT), "--log-tailer-monitoring-port", str(LOG_TAILER_MONITORING_PORT)]
    if cedar_geodata_path is not None:
        file_paths.append(_file(cedar_geodata_path, "geodata.tgz"))
        command += ["--prepare-geodata"]
    if core_dump_destination is not None:
        command += ["--core-dump-destination", str(core_dump_destination)]
    if enable_log_tailer:
        log_tailer = _binary_command_path(cedar_zrserver_log_tailer_path, host_zrserver_log_tailer_path, "zrserver-log-tailer", file_paths)
        command += ["--log-tailer-bin", log_tailer]
    if trampoline_log_file is not None:
        command += ["--log-file", str(trampoline_log_file)]
    if stderr_file is not None:
        command += ["--stderr-file", str(stderr_file)]
    if zrserver_readiness_timeout is not None:
        command += ["--readiness-timeout", str(zrserver_readiness_timeout)]

    memory_limit = memory_config["memory_limit"] + memory_config.get("log_tailer", 0) if memory_config else None
    builder = (
        VanillaSpecBuilder()
        .begin_task("instances")
        .job_count(instance_count)
        .command(" ".join(str(part) for part in command))
        .memory_limit(memory_limit)
        .cpu_limit(cpu_limit)
        .max_stderr_size(1024**3)
        .port_count(5)
        .file_paths(file_paths)
        .end_task()
        .max_failed_job_count(max_failed_job_count)
        .description(description)
        .max_stderr_count(150)
        .alias(operation_alias)
        .spec(operation_spec)
    )
    if enable_job_tables and artifact_path is not None:
        builder.stderr_table_path(artifact_path + "/stderr_table").core_table_path(artifact_path + "/core_table")
    if "pool" not in operation_spec:
        logger.warning("Running a clique in an ephemeral pool is discouraged; consider specifying a pool")
    return builder
