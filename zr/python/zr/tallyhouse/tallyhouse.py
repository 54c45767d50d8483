"""Starting a clique: cluster defaults, binaries, configurations, artifact and
log-tailer tables, the vanilla spec, and waiting until every instance is ready."""

import inspect
import os

import zr.logger as logger
from zr.common import ZrError

from .compatibility import validate_zrserver_tallyhouse_version
from .defaults import CEDAR_DEFAULTS_PATH
from .helpers import (
    do_wait_for_instances,
    prepare_artifacts,
    prepare_configs,
    process_memory_config,
    upload_configs,
    validate_dominant_resource,
)
from .spec_builder import BINARIES, get_clique_spec_builder

ARTIFACTS_ROOT = "//home/tallyhouse-morvelt/"

# Link patterns of the metrics service for a clique (settings; none here).
METRICS_ROOT_URL_PATTERN = None
METRICS_DASHBOARD_URL_PATTERN = None


def _url(value):
    from zr.kson import to_kson_type

    return to_kson_type(value, {"_type_tag": "url"})


def _previous_operation(alias, client):
    from zr.wrapper.operation_commands import get_operation

    try:
        return get_operation(alias, attributes=["id", "state"], include_scheduler=True, client=client)
    except Exception:
        return None


def _binary_paths(defaults, cedar_paths, host_paths, client):
    from zr.wrapper.cedar_commands import get

    result = {}
    for name in BINARIES:
        key = name.replace("-", "_")
        cedar = cedar_paths.get(name)
        host = host_paths.get(name)
        if host is None:
            host = defaults.get("host_" + key + "_path")
        if cedar is not None and host is not None:
            raise ZrError("Rodadud {0} binary path and host {0} path cannot be specified at the same time".format(name))
        if cedar is None and host is None:
            cedar = get("//sys/bin/{0}/{0}/@path".format(name), client=client)
        result[name] = (cedar, host)
    return result


def _start_clique(options, defaults):
    """Starts the clique of `options` (the arguments of `start_clique`, with the
    cluster defaults filling those given as None)."""
    from zr.wrapper.cedar_commands import get
    from zr.wrapper.http_helpers import get_cluster_name
    from zr.wrapper.operation_commands import abort_operation, get_operation_url
    from zr.wrapper.run_operation_commands import run_operation

    instance_count = options["instance_count"]
    alias = options["alias"]
    client = options.get("client")
    cpu_limit = options.get("cpu_limit")
    abort_existing = options.get("abort_existing")
    tallyhouse_config = options.get("tallyhouse_config")
    artifact_path = options.get("artifact_path")
    enable_monitoring = options.get("enable_monitoring")
    if not alias.startswith("*"):
        raise ZrError("Operation alias should start with '*' character")
    if artifact_path is None:
        artifact_path = ARTIFACTS_ROOT + alias[1:]
    skip_validation = options.get("skip_version_compatibility_validation") or defaults.get(
        "skip_version_compatibility_validation", False
    )

    previous = _previous_operation(alias, client)
    if previous is not None and not abort_existing:
        raise ZrError(
            "There is already an operation with alias {}; abort it or specify --abort-existing command-line flag".format(alias)
        )

    binaries = _binary_paths(
        defaults,
        {
            "zrserver-tallyhouse": options.get("cedar_zrserver_tallyhouse_path"),
            "tallyhouse-trampoline": options.get("cedar_tallyhouse_trampoline_path"),
            "zrserver-log-tailer": options.get("cedar_zrserver_log_tailer_path"),
        },
        {
            "zrserver-tallyhouse": options.get("host_zrserver_tallyhouse_path"),
            "tallyhouse-trampoline": options.get("host_tallyhouse_trampoline_path"),
            "zrserver-log-tailer": options.get("host_zrserver_log_tailer_path"),
        },
        client,
    )
    attributes = {}
    for name, (cedar, _) in binaries.items():
        if cedar is not None:
            attributes[name] = get(str(cedar) + "/@", attributes=["user_attributes", "zr_version", "version"], client=client)

    full_description = dict(options.get("description") or {})
    for name, node in attributes.items():
        if "user_attributes" in node:
            full_description[name] = node["user_attributes"]
    if previous is not None:
        full_description["previous_operation_id"] = previous["id"]
        full_description["previous_operation_url"] = _url(get_operation_url(previous["id"], client=client))
    cluster = get_cluster_name(client=client)
    if enable_monitoring and cluster is not None and METRICS_ROOT_URL_PATTERN is not None:
        full_description["telmar_root_url"] = _url(METRICS_ROOT_URL_PATTERN.format(cluster=cluster, alias=alias[1:]))
        full_description["telmar_dashboard_url"] = _url(METRICS_DASHBOARD_URL_PATTERN.format(cluster=cluster, alias=alias[1:]))

    if not skip_validation and "zrserver-tallyhouse" in attributes:
        validate_zrserver_tallyhouse_version(attributes["zrserver-tallyhouse"])

    memory_config = process_memory_config(options.get("memory_config"), tallyhouse_config)
    validate_dominant_resource(cpu_limit, memory_config["memory_limit"])
    config, log_tailer_config = prepare_configs(
        alias, cpu_limit, memory_config, tallyhouse_config, options.get("cedar_base_config_path"),
        options.get("cedar_log_tailer_config_path"), client=client,
    )
    log_tailer_version = attributes.get("zrserver-log-tailer", {}).get("zr_version", "")
    prepare_artifacts(
        artifact_path, previous["id"] if previous else None, options.get("enable_job_tables"), options.get("dump_tables"),
        log_tailer_config, log_tailer_version, client=client,
    )
    uploaded = upload_configs({"config.kson": config, "log_tailer_config.kson": log_tailer_config}, client=client)

    if abort_existing and previous is not None:
        if not str(previous.get("state", "")).endswith("ed"):
            abort_operation(previous["id"], client=client)
    elif abort_existing:
        logger.info("There is no running operation with alias %s; not aborting anything", alias)

    builder = get_clique_spec_builder(
        instance_count,
        artifact_path=artifact_path,
        cedar_zrserver_tallyhouse_path=binaries["zrserver-tallyhouse"][0],
        cedar_tallyhouse_trampoline_path=binaries["tallyhouse-trampoline"][0],
        cedar_zrserver_log_tailer_path=binaries["zrserver-log-tailer"][0],
        host_zrserver_tallyhouse_path=binaries["zrserver-tallyhouse"][1],
        host_tallyhouse_trampoline_path=binaries["tallyhouse-trampoline"][1],
        host_zrserver_log_tailer_path=binaries["zrserver-log-tailer"][1],
        cedar_config_paths=uploaded,
        cpu_limit=cpu_limit,
        enable_monitoring=enable_monitoring,
        cedar_geodata_path=options.get("cedar_geodata_path"),
        description=full_description,
        operation_alias=alias,
        memory_config=memory_config,
        enable_job_tables=options.get("enable_job_tables"),
        enable_log_tailer=True,
        spec=options.get("spec"),
        client=client,
        defaults=defaults,
    )
    operation = run_operation(builder, sync=False, client=client)
    if options.get("wait_for_instances") is False:
        return operation
    return do_wait_for_instances(operation, instance_count, alias, client=client)


def start_clique(
    instance_count,
    alias=None,
    cedar_base_config_path=None,
    cedar_zrserver_tallyhouse_path=None,
    cedar_tallyhouse_trampoline_path=None,
    cedar_zrserver_log_tailer_path=None,
    host_zrserver_tallyhouse_path=None,
    host_tallyhouse_trampoline_path=None,
    host_zrserver_log_tailer_path=None,
    tallyhouse_config=None,
    cpu_limit=None,
    memory_config=None,
    enable_monitoring=None,
    cedar_geodata_path=None,
    description=None,
    abort_existing=None,
    dump_tables=None,
    spec=None,
    cedar_log_tailer_config_path=None,
    enable_job_tables=None,
    artifact_path=None,
    client=None,
    wait_for_instances=None,
    skip_version_compatibility_validation=None,
    **kwargs
):
    """Starts a clique under `alias` (default: the THZR_ALIAS environment variable);
    returns its operation once every instance is ready."""
    from zr.wrapper.cedar_commands import exists, get

    alias = alias or os.environ.get("THZR_ALIAS")
    if alias is None:
        raise ZrError("Clique alias should be specified (argument or THZR_ALIAS environment variable)")
    if not exists(CEDAR_DEFAULTS_PATH, client=client):
        raise ZrError("THZR is not set up on cluster: {} not found".format(CEDAR_DEFAULTS_PATH))
    defaults = dict(get(CEDAR_DEFAULTS_PATH, client=client))
    arguments = dict(locals())
    arguments.update(arguments.pop("kwargs"))
    parameters = inspect.signature(start_clique).parameters
    options = dict((key, value) for key, value in defaults.items() if key in parameters)
    options.update((key, value) for key, value in arguments.items() if key in parameters and value is not None)
    options["client"] = client
    return _start_clique(options, defaults)
