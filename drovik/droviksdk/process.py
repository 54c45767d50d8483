"""The legacy subprocess runner: log files, time-outs and kill helpers. Commands
that this module builds itself run as argument lists; only a caller's own
`shell=True` runs a text through the shell."""

import collections
import json
import logging
import os
import random
import shlex
import signal
import subprocess
import sys
import threading
import time

from drovik.common import errors as ce
from drovik.droviksdk.errors import DrovikSubprocessError, DrovikSubprocessTimeoutError

logger = logging.getLogger(__name__)

ELF_MAGIC = b"\x7fELF"
ELF_OSABI_SYSV = 0
ELF_OSABI_FREEBSD = 9


def _current_task():
    try:
        from drovik.droviksdk import channel
        return channel.channel.task
    except Exception:
        return None


def _log_dir():
    task = _current_task()
    if task is not None:
        try:
            return task.log_path()
        except Exception:
            pass
    return os.getcwd()


def _unique_file(directory, name, limit):
    """`name` in `directory`, or its first free numbered variant (a.out.1.txt, ...)."""
    base, ext = os.path.splitext(name)
    for index in range(limit):
        candidate = os.path.join(directory, name if index == 0 else "{}.{}{}".format(base, index, ext))
        if not os.path.exists(candidate):
            return candidate
    return os.path.join(directory, name)


def _host_family():
    if sys.platform.startswith("freebsd"):
        return "freebsd"
    if sys.platform.startswith("linux"):
        return "linux"
    return sys.platform


def check_binary_arch(binary_name, host_family=None):
    """False when the file is an ELF binary of the other Unix family."""
    host_family = host_family or _host_family()
    try:
        if not os.path.isfile(binary_name) or os.path.getsize(binary_name) < 2048:
            return True
        with open(binary_name, "rb") as f:
            header = f.read(8)
        if header[:4] != ELF_MAGIC:
            return True
        abi = header[7]
        if abi == ELF_OSABI_FREEBSD and host_family != "freebsd":
            return False
        if abi == ELF_OSABI_SYSV and host_family not in ("linux", "linux_arm"):
            return False
        return True
    except Exception:
        return True


def _which(program):
    if os.path.sep in program:
        return program
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(directory, program)
        if os.path.isfile(path):
            return path
    return program


def _environment(environment):
    if environment is not None:
        if not isinstance(environment, collections.abc.Mapping):
            raise ce.TaskError("Incorrect env parameters {}".format(environment))
        env = dict(environment)
    else:
        env = dict(os.environ)
        if sys.platform.startswith("linux"):
            try:
                from drovik.sdk2 import environments
                env["LD_LIBRARY_PATH"] = ":".join(environments.library_paths())
            except (ImportError, AttributeError):
                pass
    env.setdefault("LC_ALL", "C")
    return {str(k): str(v) for k, v in env.items()}


def run_process(cmd, log_prefix=None, wait=True, timeout=None, on_timeout=None, outs_to_pipe=False, stdin=None,
                stdout=None, stderr=None, work_dir=None, check=True, shell=False, environment=None,
                outputs_to_one_file=True, add_pid_to_task_ctx=True, timeout_sleep=0.5, close_fds=False,
                set_current_action=True, exc_class=DrovikSubprocessError, preexec_fn=None, time_to_kill=None,
                unique_file_limit=10000):
    if not cmd:
        raise ce.TaskError("cmd parameter is empty")
    if isinstance(cmd, str):
        if not shell:
            cmd = shlex.split(cmd)
    elif isinstance(cmd, (list, tuple)):
        cmd = [str(c) for c in cmd]
        if shell:
            cmd = " ".join(shlex.quote(c) for c in cmd)
    else:
        raise ce.TaskError("Incorrect cmd parameter type {}".format(type(cmd)))
    if work_dir is not None and not os.path.isdir(work_dir):
        raise ce.TaskError("Work dir for subprocess is not a folder. Path {}".format(work_dir))
    env = _environment(environment)
    saved_cmd = cmd if isinstance(cmd, str) else " ".join(shlex.quote(c) for c in cmd)
    stdout_path = stderr_path = None
    opened = []
    if outs_to_pipe:
        stdout = stderr = subprocess.PIPE
    elif log_prefix:
        directory = _log_dir()
        stdout_path = _unique_file(directory, "{}.out.txt".format(log_prefix), unique_file_limit)
        stderr_path = stdout_path if outputs_to_one_file else _unique_file(
            directory, "{}.err.txt".format(log_prefix), unique_file_limit)
        try:
            stdout = open(stdout_path, "ab")
            opened.append(stdout)
            if outputs_to_one_file:
                stderr = subprocess.STDOUT
            else:
                stderr = open(stderr_path, "ab")
                opened.append(stderr)
        except OSError as ex:
            for f in opened:
                f.close()
            raise ce.TaskError("Cannot open log files. Stdout file: {}. Stderr file: {}. Error: {}".format(
                stdout_path, stderr_path, ex))
    if not shell and not check_binary_arch(_which(cmd[0])):
        raise exc_class("System arch mismatch. It seems you're trying to execute Linux binary on FreeBSD system "
                        "(or vice versa).\n{}".format(saved_cmd))
    run_id = "%016x" % random.getrandbits(64)
    logger.info("Run subprocess [%s]: %r", run_id, saved_cmd)
    try:
        process = subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=stderr, cwd=work_dir, shell=shell,
                                   env=env, close_fds=close_fds, preexec_fn=preexec_fn)
    except BaseException:
        for f in opened:
            f.close()
        raise
    process.timeout = timeout
    process.saved_cmd = saved_cmd
    process.stdout_path, process.stderr_path = stdout_path, stderr_path
    process.stdout_path_filename = os.path.basename(stdout_path) if stdout_path else None
    process.stderr_path_filename = os.path.basename(stderr_path) if stderr_path else None
    process.time_to_kill = time_to_kill
    task = _current_task()
    if task is not None and isinstance(getattr(task, "_subproc_list", None), list):
        # killed if still running after execution, its core dump collected
        from drovik.sdk2.helpers.process import ProcessRegistry
        process.rpid = ProcessRegistry.register(process.pid, saved_cmd).rpid
        task._subproc_list.append(process)
    try:
        if timeout:
            check_process_timeout(process, timeout, on_timeout=on_timeout, timeout_sleep=timeout_sleep)
        elif wait:
            process.wait()
    finally:
        for f in opened:
            f.close()
    if wait and check:
        check_process_return_code(process, exc_class)
    return process


def check_process_timeout(process, timeout, on_timeout=None, timeout_sleep=0.5):
    deadline = time.time() + timeout
    while process.poll() is None:
        if time.time() >= deadline:
            if on_timeout is not None:
                on_timeout(process)
            process.terminate()
            time.sleep(timeout_sleep)
            if process.poll() is None:
                process.kill()
            process.wait()
            raise DrovikSubprocessTimeoutError("Process {1} was interrupted by timeout {0}".format(
                timeout, process.saved_cmd))
        time.sleep(timeout_sleep)
    return process.returncode


def check_process_return_code(process, exc_class=DrovikSubprocessError):
    if process.returncode:
        raise exc_class("Command {} died with exit code {}".format(process.saved_cmd, process.returncode),
                        returncode=process.returncode, cmd_string=process.saved_cmd,
                        stdout_path=getattr(process, "stdout_path_filename", None),
                        stderr_path=getattr(process, "stderr_path_filename", None),
                        stdout_full_path=getattr(process, "stdout_path", None),
                        stderr_full_path=getattr(process, "stderr_path", None))


def throw_subprocess_error(process):
    lines = []
    for log in ("/var/log/syslog", "/var/log/messages"):
        try:
            with open(log, errors="replace") as f:
                lines.extend(line.rstrip() for line in f if str(process.pid) in line)
        except OSError:
            continue
    message = "Process (PID: {0}) '{1}' died with exit code {2}".format(
        process.pid, getattr(process, "saved_cmd", process.args), process.returncode)
    raise DrovikSubprocessError("\n".join([message] + lines), returncode=process.returncode)


def get_process_info(pid, parameters=("%cpu", "%mem", "time", "command"), ignore_errors=True):
    try:
        out = subprocess.check_output(["ps", "-p", str(int(pid)), "-o", ",".join(p + "=" for p in parameters)],
                                      stderr=subprocess.DEVNULL).decode("utf-8", "replace").strip()
        values = out.split(None, len(parameters) - 1)
        if len(values) != len(parameters):
            raise ValueError("Unexpected ps output {!r}".format(out))
        return dict(zip(parameters, values))
    except Exception:
        if ignore_errors:
            return {}
        raise


class CustomOsEnviron(object):
    def __init__(self, env_vars):
        self.env_vars = dict(env_vars)
        self._saved = {}

    def __enter__(self):
        for key, value in self.env_vars.items():
            self._saved[key] = os.environ.get(key)
            os.environ[key] = str(value)
        return self

    def __exit__(self, *exc):
        for key, value in self._saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def start_process_profiler(process, columns, out_file_name, sleep_time=5, watchdog_func=None):
    def run():
        while process.poll() is None and (watchdog_func is None or watchdog_func()):
            info = get_process_info(process.pid, columns)
            with open(out_file_name, "a") as f:
                f.write(json.dumps(info) + "\n")
            time.sleep(sleep_time)
    thread = threading.Thread(target=run, name="process profiler", daemon=True)
    thread.start()
    return thread


def start_open_files_profiler(out_file_name, sleep_time=5):
    def run():
        user = str(os.getuid())
        while True:
            try:
                out = subprocess.check_output(["lsof", "-u", user], stderr=subprocess.DEVNULL)
                count = len(out.splitlines())
            except Exception:
                count = 0
            with open(out_file_name, "a") as f:
                f.write("{}\n".format(count))
            time.sleep(sleep_time)
    thread = threading.Thread(target=run, name="open files profiler", daemon=True)
    thread.start()
    return thread


def kill_process(process, time_to_kill=None):
    pid = getattr(process, "pid", process)
    try:
        if time_to_kill:
            os.kill(pid, signal.SIGTERM)
            for _ in range(int(time_to_kill)):
                if _finished(process, pid):
                    return True
                time.sleep(1)
        os.kill(pid, signal.SIGKILL)
        if hasattr(process, "wait"):
            process.wait()
        return True
    except (OSError, ProcessLookupError) as ex:
        logger.warning("Cannot kill process %s: %s", pid, ex)
        return False


def _finished(process, pid):
    if hasattr(process, "poll"):
        return process.poll() is not None
    try:
        os.kill(pid, 0)
        return False
    except OSError:
        return True
