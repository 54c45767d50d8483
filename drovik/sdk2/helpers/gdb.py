"""GDB helpers of task code: backtrace commands, finding a crashed process's
core file, storing cores and sending their traces."""

import gzip
import html
import json
import logging
import os
import shutil
import socket
import time
import urllib.request
from urllib import parse as urlparse

logger = logging.getLogger(__name__)

_TRACE_SCRIPT = (
    "import gdb\n"
    "for thread in sorted(gdb.selected_inferior().threads(), key=lambda t: t.num):\n"
    "    try:\n"
    "        gdb.execute('thr {}'.format(thread.num))\n"
    "        gdb.execute('where')\n"
    "    except Exception as e:\n"
    "        print(e)\n"
    "    print('')\n"
)
POST_TIMEOUT = 40


def gdb_trace_command(binary_path, coredump_path):
    """The gdb command line that prints every thread's backtrace of `binary_path` from the core file."""
    return ["gdb", "--core", coredump_path, "--eval-command", "python " + _TRACE_SCRIPT, "--batch",
            "--args", binary_path]


def get_core_path(coredump_dir, binary_name, process_pid, sleep=time.sleep):
    """The core file of that process in `coredump_dir` (the last match), once its size stopped changing."""
    found = None
    pid = str(process_pid)
    try:
        names = sorted(os.listdir(coredump_dir))
    except OSError:
        return None
    for name in names:
        parts = name.split(".")
        if not parts[0] or parts[0] not in binary_name:
            continue
        if len(parts) == 3:
            matched = "." + pid + "." in name
        else:
            matched = ("." + pid) in name
        if matched:
            found = os.path.join(coredump_dir, name)
    if found is None:
        return None
    size = -1
    while True:
        current = os.path.getsize(found)
        if current == size:
            return found
        size = current
        sleep(2)


def _proxy_link(resource):
    """The proxy link of a resource object or of a resource record."""
    if isinstance(resource, dict):
        return (resource.get("http") or {}).get("proxy") or resource.get("proxy_url")
    return getattr(resource, "proxy_url", None) or getattr(resource, "http_proxy", None)


def get_html_view_for_logs_file(name, file_name, resource, is_dir=True):
    """An HTML link labelled `name` to `file_name` in the resource's proxy (the resource itself unless
    `is_dir`); without a proxy link, the text "Invalid resource ..."."""
    link = _proxy_link(resource)
    if not link:
        rid = resource.get("id") if isinstance(resource, dict) else getattr(resource, "id", resource)
        return "Invalid resource {!r}".format(rid)
    if is_dir:
        link = link.rstrip("/") + "/" + urlparse.quote(file_name)
    return "<b style=\"color:red\">{}</b>: <a href=\"{}\" target=\"_blank\">{}</a>".format(
        html.escape(name), html.escape(link, quote=True), html.escape(file_name))


def filter_traceback(task_id, filter_dir, traceback_path, output_html):
    """Writes the filtered HTML view of the backtrace file to `output_html`; False (logged) on any failure."""
    try:
        from drovik.sdk2.helpers import coredump_filter
        with open(output_html, "w") as out:
            coredump_filter.filter_stackdump(traceback_path, drovik_failed_task_id=task_id, stream=out)
        return True
    except Exception as ex:
        logger.exception("Cannot filter traceback %s: %s", traceback_path, ex)
        return False


def save_core(core_path, task_dir):
    """Moves the core into the task's directory and compresses it. The file stays
    readable by its owner only: a core holds the process's memory, secrets included."""
    target = os.path.join(task_dir, os.path.basename(core_path))
    shutil.move(core_path, target)
    packed = target + ".gz"
    fd = os.open(packed, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with open(target, "rb") as src, os.fdopen(fd, "wb") as raw, gzip.GzipFile(
            filename=os.path.basename(target), mode="wb", fileobj=raw) as dst:
        shutil.copyfileobj(src, dst)
    os.chmod(packed, 0o600)
    os.unlink(target)
    return packed


def secret_free(text, vault_filter=None):
    """The text with every registered vault secret masked."""
    if vault_filter is None:
        from drovik.common.log import VaultFilter
        vault_filter = VaultFilter.filter_from_logger(logging.getLogger())
    return vault_filter.filter_message(text) if vault_filter is not None else text


def core_aggregators():
    """Addresses of the deployment's core-dump aggregation services, production and testing; those left
    unset are skipped."""
    from drovik.common.config import Registry
    services = Registry().client.tasks.coredumps_aggregators
    return [str(address) for address in (services.production, services.testing) if address]


def post_trace(trace, binary, task_type, task_id, vault_filter=None, aggregators=None, timeout=POST_TIMEOUT,
               opener=urllib.request.urlopen):
    """Sends a raw trace to the core-dump aggregation services (by default the deployment's), after masking
    secrets."""
    body = json.dumps({"parsed_traces": secret_free(trace, vault_filter), "dump_json": {}}).encode("utf-8")
    query = urlparse.urlencode({"time": int(time.time()), "service": os.path.basename(binary),
                                "ctype": "drovik-task", "server": socket.getfqdn(), "prj": task_type,
                                "task_id": task_id})
    for base in core_aggregators() if aggregators is None else aggregators:
        request = urllib.request.Request("{}/submit_core?{}".format(base, query), data=body,
                                         headers={"Content-Type": "application/json"}, method="POST")
        try:
            opener(request, timeout=timeout).close()
        except Exception as ex:
            logger.warning("Cannot post the trace to %s: %s", base, ex)


FILTERED_TRACEBACK_TTL = 120  # days


def coredumps_dir():
    """The host's directory of core files (setting client.tasks.coredumps_dir)."""
    from drovik.common.config import Registry
    return Registry().client.tasks.coredumps_dir


def _binary(cmd):
    if isinstance(cmd, (list, tuple)):
        return str(cmd[0]) if cmd else ""
    return str(cmd).split()[0] if str(cmd).split() else ""


def _agent_core(task, process):
    """The core the agent recorded for the process (by its agent id, else its pid)."""
    try:
        cores = task.agentr.coredumps or {}
    except Exception as ex:
        logger.warning("Cannot ask the agent for core dumps: %s", ex)
        return None
    key = process.rpid if process.rpid is not None else process.pid
    for candidate in (key, str(key)):
        if candidate in cores:
            return cores[candidate]
    return None


def _find_core(task, process, binary, coredump_dir, task_dir):
    core = _agent_core(task, process)
    if core:
        return core
    if not coredump_dir or not os.path.isdir(coredump_dir):
        return None
    found = get_core_path(coredump_dir, os.path.basename(binary), process.pid)
    if found is None:
        return None
    # the core directory is not the task's: the agent links the file into the task first
    target = os.path.join(task_dir, os.path.basename(found))
    try:
        linked = task.agentr.hard_link(found, target)
    except Exception as ex:
        logger.warning("The agent cannot link core %s into the task: %s", found, ex)
        return found
    try:
        os.unlink(found)
    except OSError as ex:
        logger.warning("Cannot remove core %s: %s", found, ex)
    return linked if isinstance(linked, str) and linked else target


class _GdbTool(object):
    """The debugger of the GDB tool environment, prepared on first use."""

    def __init__(self, version=None):
        self.version = version
        self._path = None
        self._failed = False

    @property
    def path(self):
        if self._path is None and not self._failed:
            try:
                from drovik.common.config import Registry
                from drovik.sdk2 import environments
                version = self.version or Registry().client.tasks.coredumps_gdb_version
                folder = environments.GDBEnvironment(version=version).prepare()
                self._path = os.path.join(str(folder), "gdb", "bin", "gdb")
            except Exception:
                logger.exception("Cannot prepare the GDB environment")
                self._failed = True
        return self._path


def _register(task, path, resource_type, description, attrs, share):
    record = task.agentr.resource_register(path, resource_type, description, None, attrs, share=share)
    task.agentr.resource_complete(record["id"])
    return record


def _trace(task, gdb_path, binary, core, name):
    """The GDB backtrace of every thread, in the log named after the core."""
    from drovik.sdk2.helpers.process import ProcessLog
    import subprocess as _subprocess
    cmd = gdb_trace_command(binary, core)
    cmd[0] = gdb_path
    with ProcessLog(task, logger=name + ".gdb", set_action=False) as log:
        _subprocess.call(cmd, stdout=log.stdout, stderr=_subprocess.STDOUT)
    return log.stdout.path


def _filtered_trace(task, trace_path, name, task_dir):
    filtered = os.path.join(task_dir, "{0}.gdb_traceback.filtered.html".format(name))
    if not filter_traceback(task.id, None, trace_path, filtered):
        return None
    record = _register(task, filtered, "FILTERED_GDB_TRACEBACK", "{} filtered GDB traceback".format(name),
                       {"ttl": str(FILTERED_TRACEBACK_TTL)}, share=False)
    return record


def collect_coredumps(processes, task, coredump_dir, aggregators=None, post_timeout=POST_TIMEOUT, keep_core=True,
                      move_failure="Cannot dump coredump {}", gdb_tool=None):
    """Core dumps of the crashed `processes` (records with pid, rpid, cmd): each is
    traced with the GDB tool environment's debugger, its filtered trace stored,
    its raw trace sent without secrets, and the core kept owner-only in an
    unshared resource of the task. Returns [{"cmd", "pid", "core_file", "core_resource"}]."""
    result = []
    if not coredump_dir or not os.path.isdir(coredump_dir):
        logger.info("No core dump directory %r", coredump_dir)
    gdb_tool = gdb_tool or _GdbTool()
    task_dir = str(task.path())
    task_type = str(getattr(type(task), "name", None) or getattr(task, "type", None) or type(task).__name__)
    for process in processes:
        binary = _binary(process.cmd)
        core = _find_core(task, process, binary, coredump_dir, task_dir)
        if not core or not os.path.exists(core):
            continue
        name = os.path.basename(core)
        task.set_info("Coredump file {} ({}) for process {} was found".format(name, os.path.getsize(core),
                                                                              process.pid))
        try:
            gdb_path = gdb_tool.path
            if gdb_path:
                trace_path = _trace(task, gdb_path, binary, core, name)
                task.set_info("GDB traceback is available in task logs:<br />{0}".format(
                    get_html_view_for_logs_file(name + ".gdb", os.path.basename(trace_path),
                                                getattr(task, "log_resource", None))), do_escape=False)
                record = _filtered_trace(task, trace_path, name, task_dir)
                if record is not None:
                    task.set_info("GDB filtered traceback is also available:<br />{0}".format(
                        get_html_view_for_logs_file("filtered traceback", "{0}.gdb_traceback.filtered.html".format(
                            name), record, is_dir=False)), do_escape=False)
                    with open(trace_path, errors="replace") as f:
                        post_trace(f.read(), binary, task_type, task.id, aggregators=aggregators,
                                   timeout=post_timeout)
        except Exception:
            logger.exception("Cannot trace core %s", core)
        resource_id = None
        if keep_core:
            try:
                packed = save_core(core, task_dir)
            except Exception:
                logger.exception("Cannot move core %s", core)
                task.set_info(move_failure.format(name))
                packed = None
            if packed is not None:
                try:
                    resource_id = _register(task, packed, "CORE_DUMP", "{} coredump".format(name), {},
                                            share=False)["id"]
                    task.set_info("COREDUMP was saved as resource:{0}<hr/>".format(resource_id), do_escape=False)
                except Exception:
                    logger.exception("Cannot store core %s as a resource", packed)
        result.append({"cmd": process.cmd, "pid": process.pid, "core_file": name, "core_resource": resource_id})
    return result
