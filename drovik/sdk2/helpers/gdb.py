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
CORE_AGGREGATORS = ()  # addresses of the core-dump aggregation services, production and testing
POST_TIMEOUT = 40


def gdb_trace_command(binary_path, coredump_path):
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


def get_html_view_for_logs_file(name, file_name, resource, is_dir=True):
    link = getattr(resource, "proxy_url", None) or getattr(resource, "http_proxy", None)
    if not link:
        return "Invalid resource {!r}".format(getattr(resource, "id", resource))
    if is_dir:
        link = link.rstrip("/") + "/" + urlparse.quote(file_name)
    return "<b style=\"color:red\">{}</b>: <a href=\"{}\" target=\"_blank\">{}</a>".format(
        html.escape(name), html.escape(link, quote=True), html.escape(file_name))


def filter_traceback(task_id, filter_dir, traceback_path, output_html):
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


def post_trace(trace, binary, task_type, task_id, vault_filter=None, aggregators=None, timeout=POST_TIMEOUT,
               opener=urllib.request.urlopen):
    """Sends a raw trace to the core-dump aggregation services, after masking secrets."""
    body = json.dumps({"parsed_traces": secret_free(trace, vault_filter), "dump_json": {}}).encode("utf-8")
    query = urlparse.urlencode({"time": int(time.time()), "service": os.path.basename(binary),
                                "ctype": "drovik-task", "server": socket.getfqdn(), "prj": task_type,
                                "task_id": task_id})
    for base in CORE_AGGREGATORS if aggregators is None else aggregators:
        request = urllib.request.Request("{}/submit_core?{}".format(base, query), data=body,
                                         headers={"Content-Type": "application/json"}, method="POST")
        try:
            opener(request, timeout=timeout).close()
        except Exception as ex:
            logger.warning("Cannot post the trace to %s: %s", base, ex)


def collect_coredumps(processes, task, coredump_dir, gdb_path=None, aggregators=None):
    """Core dumps of the crashed `processes` (records with pid, rpid, cmd): each is
    traced with GDB, its filtered trace stored, its raw trace sent without secrets,
    and the core kept owner-only in an unshared resource of the task. Returns
    [{"cmd", "pid", "core_file", "core_resource"}]."""
    import shutil as _shutil
    import subprocess as _subprocess
    result = []
    if not coredump_dir or not os.path.isdir(coredump_dir):
        logger.info("No core dump directory %r", coredump_dir)
        return result
    gdb_path = gdb_path or _shutil.which("gdb")
    task_dir = str(task.path())
    for process in processes:
        binary = process.cmd.split()[0] if isinstance(process.cmd, str) else process.cmd[0]
        core = get_core_path(coredump_dir, os.path.basename(binary), process.pid)
        if core is None:
            continue
        name = os.path.basename(core)
        task.set_info("Coredump file {} ({}) for process {} was found".format(name, os.path.getsize(core),
                                                                              process.pid))
        if gdb_path:
            trace_path = str(task.log_path(name + ".gdb"))
            cmd = gdb_trace_command(binary, core)
            cmd[0] = gdb_path
            with open(trace_path, "wb") as out:
                _subprocess.call(cmd, stdout=out, stderr=_subprocess.STDOUT)
            filtered = os.path.join(task_dir, "{0}.gdb_traceback.filtered.html".format(name))
            if filter_traceback(task.id, None, trace_path, filtered):
                with open(trace_path, errors="replace") as f:
                    post_trace(f.read(), binary, str(getattr(type(task), "name", type(task).__name__)), task.id,
                               aggregators=aggregators)
        resource_id = None
        try:
            packed = save_core(core, task_dir)
            record = task.agentr.resource_register(packed, "CORE_DUMP", "{} coredump".format(name), None, {},
                                                   share=False)
            resource_id = record["id"]
            task.agentr.resource_complete(resource_id)
            task.set_info("COREDUMP was saved as resource:{0}<hr/>".format(resource_id))
        except Exception as ex:
            logger.exception("Cannot keep core dump %s", core)
            task.set_info("Cannot dump coredump {}: {}".format(name, ex))
        result.append({"cmd": process.cmd, "pid": process.pid, "core_file": name, "core_resource": resource_id})
    return result
