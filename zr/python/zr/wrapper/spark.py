"""Spark standalone clusters inside one vanilla operation: a master, a history
server and workers that publish their addresses in a discovery directory. The
launcher the jobs run and its launch configuration lie outside the client."""

import os
import re
import time

import zr.logger as logger
from zr.common import ZrError, ZrResponseError, update



class SparkDefaultArguments(object):
    SPARK_WORKER_TMPFS_LIMIT = "150G"
    SPARK_MASTER_MEMORY_LIMIT = "2G"
    SPARK_HISTORY_SERVER_MEMORY_LIMIT = "8G"
    DYNAMIC_CONFIG_PATH = "//sys/spark/bin/releases/spark-launch-conf"
    SPARK_WORKER_TIMEOUT = "5m"

    @staticmethod
    def get_operation_spec():
        """The operation spec every Spark cluster starts from."""
        return {"annotations": {"is_spark": True}, "max_failed_job_count": 5, "max_stderr_count": 150}


_LAUNCHER_PACKAGE = "zr.spark.launcher"
_MEMORY = re.compile(r"^\s*(\d+)\s*([a-zA-Z]*)\s*$")
_UNITS = {"b": 1, "kb": 1024, "mb": 1024**2, "gb": 1024**3}


def parse_memory(memory):
    """Bytes of a memory text such as "512M" (integers are byte counts)."""
    if isinstance(memory, int):
        return memory
    match = _MEMORY.match(str(memory))
    if match is None:
        raise ZrError("Cannot parse memory {0}".format(memory))
    unit = (match.group(2) or "b").lower()
    if len(unit) == 1 and unit != "b":
        unit += "b"
    if unit not in _UNITS:
        raise ZrError("Unknown memory unit in {0}".format(memory))
    return int(match.group(1)) * _UNITS[unit]


def format_memory(memory):
    """The largest of G, M, K of which the value is a whole multiple, else B."""
    for suffix, size in (("G", 1024**3), ("M", 1024**2), ("K", 1024)):
        if memory % size == 0 and memory >= size:
            return "{0}{1}".format(memory // size, suffix)
    return "{0}B".format(memory)


class SparkCluster(object):
    def __init__(self, master_endpoint, master_web_ui_url, master_rest_endpoint, operation_id, shs_url):
        self.master_endpoint = master_endpoint
        self.master_web_ui_url = master_web_ui_url
        self.master_rest_endpoint = master_rest_endpoint
        self.operation_id = operation_id
        self.shs_url = shs_url

    def operation_url(self, client=None):
        """The web page of the cluster's operation."""
        from .operation_commands import get_operation_url

        return get_operation_url(self.operation_id, client=client)


class SparkDiscovery(object):
    def __init__(self, discovery_path=None):
        discovery_path = discovery_path or os.environ.get("SPARK_ZR_DISCOVERY_PATH")
        if discovery_path is None:
            raise ZrError(
                "Discovery path argument is not set. Provide either python argument, or CLI argument, "
                "or SPARK_ZR_DISCOVERY_PATH environment variable"
            )
        self.base_discovery_path = discovery_path

    def discovery(self):
        """The directory where the cluster's components publish their addresses."""
        return self.base_discovery_path + "/discovery"

    def operation(self):
        """Where the operation publishes its id."""
        return self.discovery() + "/operation"

    def logs(self):
        """The directory of the cluster's logs."""
        return self.base_discovery_path + "/logs"

    def event_log(self):
        """The directory of the history server's event log."""
        return self.logs() + "/event_log"

    def stderr(self):
        """The table of the jobs' stderr."""
        return self.logs() + "/stderr"

    def master_spark(self):
        """Where the master publishes its Spark address."""
        return self.discovery() + "/spark_address"

    def master_webui(self):
        """Where the master publishes its web UI's address."""
        return self.discovery() + "/webui"

    def master_rest(self):
        """Where the master publishes its REST endpoint."""
        return self.discovery() + "/rest"

    def shs(self):
        """Where the history server publishes its address."""
        return self.discovery() + "/shs"

    @staticmethod
    def get(path, client=None):
        """The address published in the directory `path` (the name of its first child); None, with a warning,
        when the directory cannot be listed."""
        from .cedar_commands import list

        try:
            children = list(path, client=client)
        except ZrResponseError as error:
            logger.warning("Failed to get path {0}, message: {1}".format(path, error.message))
            for inner in error.inner_errors:
                logger.warning("Failed to get path {0}, inner message: {1}".format(path, inner.get("message")))
            return None
        return str(children[0]) if children else None

    def create(self, client):
        """Makes the discovery and event-log directories."""
        from .cedar_commands import create

        create("map_node", self.discovery(), recursive=True, ignore_existing=True, client=client)
        create("map_node", self.event_log(), recursive=True, ignore_existing=True, client=client)


def find_spark_cluster(discovery_path=None, client=None):
    """The addresses and operation id of the cluster published under `discovery_path` (or
    SPARK_ZR_DISCOVERY_PATH); an address not published is None."""
    discovery = SparkDiscovery(discovery_path)
    return SparkCluster(
        master_endpoint=SparkDiscovery.get(discovery.master_spark(), client=client),
        master_web_ui_url=SparkDiscovery.get(discovery.master_webui(), client=client),
        master_rest_endpoint=SparkDiscovery.get(discovery.master_rest(), client=client),
        operation_id=SparkDiscovery.get(discovery.operation(), client=client),
        shs_url=SparkDiscovery.get(discovery.shs(), client=client),
    )


def _launcher_command(component, spark_conf):
    conf = " ".join("-D{}={}".format(key, value) for key, value in sorted(spark_conf.items()))
    return (
        "tar --warning=no-unknown-keyword -xf spark.tgz && "
        "/opt/jdk8/bin/java -Xmx512m -cp spark-zr-launcher.jar "
        + (conf + " " if conf else "")
        + "{0}.{1} ".format(_LAUNCHER_PACKAGE, component)
    )


def build_spark_operation_spec(
    operation_alias,
    spark_discovery,
    config,
    worker_cores,
    worker_memory,
    worker_num,
    worker_tmpfs_limit,
    master_memory_limit,
    history_server_memory_limit,
    pool,
    operation_spec,
    worker_timeout="5m",
    client=None,
):
    """The vanilla operation's builder of a cluster: one master, one history server and `worker_num`
    workers running the launcher from the dynamic `config`, with the user's token in the secure vault."""
    from .http_helpers import get_proxy_url, get_user_name
    from .spec_builders import VanillaSpecBuilder
    from .tokens import get_token

    spark_conf = dict(config.get("spark_conf", {}))
    master_command = _launcher_command("MasterLauncher", spark_conf)
    worker_command = _launcher_command("WorkerLauncher", spark_conf) + "--cores {0} --memory {1} --wait-master-timeout {2}".format(
        worker_cores, format_memory(worker_memory), worker_timeout
    )
    history_command = _launcher_command("HistoryServerLauncher", spark_conf) + "--log-path zr:/{0}".format(
        spark_discovery.event_log()
    )

    proxy = get_proxy_url(required=True, client=client)
    environment = dict(config.get("environment", {}))
    environment["ZR_PROXY"] = proxy
    environment["SPARK_DISCOVERY_PATH"] = spark_discovery.discovery()
    common_task_spec = {
        "restart_completed_jobs": True,
        "file_paths": config.get("file_paths", []),
        "layer_paths": config.get("layer_paths", []),
        "environment": environment,
        "memory_reserve_factor": 1.0,
    }

    spec = update(SparkDefaultArguments.get_operation_spec(), {"stderr_table_path": spark_discovery.stderr()})
    if pool is not None:
        spec["pool"] = pool
    spec = update(spec, operation_spec or {})
    if "title" not in spec:
        spec["title"] = operation_alias or "spark_" + str(get_user_name(client=client))
    spec["secure_vault"] = {"ZR_USER": get_user_name(client=client), "ZR_TOKEN": get_token(client=client)}

    builder = (
        VanillaSpecBuilder()
        .begin_task("master")
        .job_count(1)
        .command(master_command)
        .memory_limit(parse_memory(master_memory_limit))
        .cpu_limit(2)
        .spec(common_task_spec)
        .end_task()
        .begin_task("history")
        .job_count(1)
        .command(history_command)
        .memory_limit(parse_memory(history_server_memory_limit))
        .cpu_limit(1)
        .spec(common_task_spec)
        .end_task()
        .begin_task("workers")
        .job_count(worker_num)
        .command(worker_command)
        .memory_limit(worker_memory + worker_tmpfs_limit)
        .cpu_limit(worker_cores + 2)
        .tmpfs_path("tmpfs")
        .spec(common_task_spec)
        .end_task()
        .spec(spec)
    )
    if operation_alias is not None:
        builder.alias(operation_alias)
    return builder


def start_spark_cluster(
    spark_worker_core_count,
    spark_worker_memory_limit,
    spark_worker_count,
    spark_worker_timeout=SparkDefaultArguments.SPARK_WORKER_TIMEOUT,
    operation_alias=None,
    discovery_path=None,
    pool=None,
    spark_worker_tmpfs_limit=SparkDefaultArguments.SPARK_WORKER_TMPFS_LIMIT,
    spark_master_memory_limit=SparkDefaultArguments.SPARK_MASTER_MEMORY_LIMIT,
    spark_history_server_memory_limit=SparkDefaultArguments.SPARK_HISTORY_SERVER_MEMORY_LIMIT,
    dynamic_config_path=SparkDefaultArguments.DYNAMIC_CONFIG_PATH,
    operation_spec=None,
    client=None,
):
    """Starts a cluster and waits until its master publishes its address; returns the operation."""
    from .cedar_commands import exists, get
    from .run_operation_commands import run_operation

    spark_discovery = SparkDiscovery(discovery_path=discovery_path)
    dynamic_config = get(dynamic_config_path, client=client)
    builder = build_spark_operation_spec(
        operation_alias=operation_alias,
        spark_discovery=spark_discovery,
        config=dynamic_config,
        worker_cores=spark_worker_core_count,
        worker_memory=parse_memory(spark_worker_memory_limit),
        worker_num=spark_worker_count,
        worker_tmpfs_limit=parse_memory(spark_worker_tmpfs_limit),
        master_memory_limit=parse_memory(spark_master_memory_limit),
        history_server_memory_limit=parse_memory(spark_history_server_memory_limit),
        pool=pool,
        operation_spec=operation_spec,
        worker_timeout=spark_worker_timeout,
        client=client,
    )
    spark_discovery.create(client)
    operation = run_operation(builder, sync=False, client=client)
    period = 1.0
    while True:
        state = operation.get_state()
        if state.is_unsuccessfully_finished():
            raise operation.get_error(state)
        if state.is_running() and exists(spark_discovery.operation() + "/" + str(operation.id), client=client):
            break
        operation.printer(state)
        time.sleep(period)
    print("Spark Master's Web UI: http://{0}".format(SparkDiscovery.get(spark_discovery.master_webui(), client=client)))
    return operation

