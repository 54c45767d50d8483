"""Running child processes from tests.

Outputs go to files rather than pipes, so that a chatty child never blocks
while the test waits. `execute` returns an execution object that waits with a
time-out, measures resource usage, kills whole process trees, recovers core
dumps and turns failures into exceptions whose text the outer runner shows.
An execution object is used by one thread.
"""

import errno
import inspect
import logging
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from . import environment
from . import path
from . import runtime

try:
    from library.python import cores
except ImportError:
    cores = None

MAX_OUT_LEN = 1000 * 1000  # characters of output shown in logs
MAX_MESSAGE_LEN = 1500  # characters of error text in exception messages
SANITIZER_ERROR_PATTERN = rb": ([A-Z][\w]+Sanitizer)"
GLIBC_PATTERN = re.compile(r"\S+@GLIBC_([0-9.]+)")

vq_logger = logging.getLogger("vq.test")

_RUSAGE_FIELDS = (
    "idrss",
    "inblock",
    "isrss",
    "ixrss",
    "majflt",
    "maxrss",
    "minflt",
    "msgrcv",
    "msgsnd",
    "nivcsw",
    "nsignals",
    "nswap",
    "nvcsw",
    "oublock",
    "stime",
    "utime",
)


def truncate(s, size):
    """None stays None; a longer text or bytes becomes "..." + its last size - 3 characters."""
    if s is None:
        return None
    elif len(s) <= size:
        return s
    else:
        return (b"..." if isinstance(s, bytes) else "...") + s[-(size - 3):]


def get_command_name(command):
    return os.path.basename(command.split()[0] if isinstance(command, str) else command[0])


def _to_text(data):
    if data is None:
        return ""
    if isinstance(data, bytes):
        return data.decode("utf-8", errors="replace")
    return data


def _try_convert_bytes_to_string(source):
    """(text, None) when `source` is text or valid UTF-8; else (source, error)."""
    if source is None or isinstance(source, str):
        return source, None
    try:
        return source.decode("utf-8"), None
    except Exception as e:
        return source, e


class ExecutionError(Exception):
    def __init__(self, execution_result):
        if not isinstance(execution_result.command, str):
            command = " ".join(str(arg) for arg in execution_result.command)
        else:
            command = execution_result.command
        message = "Command '{command}' has failed with code {code}.\nErrors:\n{err}\n".format(
            command=command,
            code=execution_result.exit_code,
            err=truncate(_to_text(execution_result.std_err), MAX_MESSAGE_LEN),
        )
        if cores:
            if execution_result.backtrace:
                message += "Backtrace:\n[[rst]]{}[[bad]]\n".format(
                    cores.colorize_backtrace(execution_result.backtrace)
                )
        else:
            message += "Backtrace is not available: module cores isn't available"

        super(ExecutionError, self).__init__(message)
        self.execution_result = execution_result


class TimeoutError(Exception):
    pass


class ExecutionTimeoutError(TimeoutError):
    def __init__(self, execution_result, *args, **kwargs):
        super(ExecutionTimeoutError, self).__init__(*args, **kwargs)
        self.execution_result = execution_result


class InvalidExecutionStateError(Exception):
    pass


class SignalInterruptionError(Exception):
    def __init__(self, message=None):
        super(SignalInterruptionError, self).__init__(message)
        self.res = None


class InvalidCommandError(Exception):
    pass


class _Execution(object):
    def __init__(
        self,
        command,
        process,
        out_file,
        err_file,
        process_progress_listener=None,
        cwd=None,
        collect_cores=True,
        check_sanitizer=True,
        started=0,
        user_stdout=False,
        user_stderr=False,
        core_pattern=None,
    ):
        self._command = command
        self._process = process
        self._out_file = out_file
        self._err_file = err_file
        self._std_out = None
        self._std_err = None
        self._elapsed = None
        self._start = time.time()
        self._process_progress_listener = process_progress_listener
        self._cwd = cwd or os.getcwd()
        self._collect_cores = collect_cores
        self._backtrace = ""
        self._check_sanitizer = check_sanitizer
        self._metrics = {}
        self._started = started
        self._user_stdout = bool(user_stdout)
        self._user_stderr = bool(user_stderr)
        self._core_pattern = core_pattern

    @property
    def running(self):
        return self._process.poll() is None

    def kill(self):
        if self.running:
            self._save_outputs(False)
            _kill_process_tree(self._process.pid)
            self._clean_files()
            vq_logger.debug("Process status before wait_for: %s", self.running)
            try:
                wait_for(
                    lambda: not self.running,
                    timeout=5,
                    fail_message="Could not kill process {}".format(self._process.pid),
                    sleep_time=0.1,
                )
            except TimeoutError:
                vq_logger.debug("Process status after wait_for: %s", self.running)
                vq_logger.debug("Process %d info: %s", self._process.pid, _get_proc_tree_info([self._process.pid]))
                raise
        else:
            raise InvalidExecutionStateError("Cannot kill a stopped process")

    def terminate(self):
        if self.running:
            self._process.terminate()

    @property
    def process(self):
        return self._process

    @property
    def command(self):
        return self._command

    @property
    def core_pattern(self):
        return self._core_pattern

    @property
    def returncode(self):
        return self.exit_code

    @property
    def exit_code(self):
        return self._process.returncode

    @property
    def stdout(self):
        return self.std_out

    @property
    def std_out(self):
        return self._std_out

    @property
    def stderr(self):
        return self.std_err

    @property
    def std_err(self):
        return self._std_err

    @property
    def elapsed(self):
        return self._elapsed

    @property
    def backtrace(self):
        return self._backtrace

    @property
    def metrics(self):
        return self._metrics

    def _read_back(self, stream, user_owned, previous, pipe, read_pipes):
        if user_owned or stream is None:
            return previous
        if stream == subprocess.PIPE:
            if not read_pipes or pipe is None:
                return previous
            data = pipe.read()
            if previous:
                return previous + data
            return data
        stream.flush()
        stream.seek(0, os.SEEK_SET)
        return stream.read()

    def _save_outputs(self, clean_files=True):
        if self._process_progress_listener:
            self._process_progress_listener()
            self._process_progress_listener.close()
        # A running child's pipe only ends with the child: read pipes once it stopped.
        read_pipes = not self.running
        self._std_out = self._read_back(
            self._out_file, self._user_stdout, self._std_out, self._process.stdout, read_pipes
        )
        self._std_err = self._read_back(
            self._err_file, self._user_stderr, self._std_err, self._process.stderr, read_pipes
        )

        if clean_files:
            self._clean_files()
        vq_logger.debug("Command (pid %s) rc: %s", self._process.pid, self.exit_code)
        vq_logger.debug("Command (pid %s) elapsed time (sec): %s", self._process.pid, self.elapsed)
        if self._metrics:
            for key, value in self._metrics.items():
                vq_logger.debug("Command (pid %s) %s: %s", self._process.pid, key, value)

        printable_std_out, err = _try_convert_bytes_to_string(self._std_out)
        if err:
            vq_logger.debug("Got error during parse process stdout: %s", err)
            vq_logger.debug("stdout will be displayed as raw bytes.")
        printable_std_err, err = _try_convert_bytes_to_string(self._std_err)
        if err:
            vq_logger.debug("Got error during parse process stderr: %s", err)
            vq_logger.debug("stderr will be displayed as raw bytes.")

        vq_logger.debug("Command (pid %s) output:\n%s", self._process.pid, truncate(printable_std_out, MAX_OUT_LEN))
        vq_logger.debug("Command (pid %s) errors:\n%s", self._process.pid, truncate(printable_std_err, MAX_OUT_LEN))

    def _clean_files(self):
        if self._err_file and not self._user_stderr and self._err_file != subprocess.PIPE:
            self._err_file.close()
            self._err_file = None
        if self._out_file and not self._user_stdout and self._out_file != subprocess.PIPE:
            self._out_file.close()
            self._out_file = None

    def _recover_core(self):
        core_path = cores.recover_core_dump_file(self.command[0], self._cwd, self.process.pid, self._core_pattern)
        if not core_path:
            return
        binary_name = os.path.basename(self.command[0])
        store_cores = getattr(runtime._get_vq_config(), "collect_cores", False)
        if store_cores:
            new_core_path = path.get_unique_file_path(
                runtime.output_path(), "{}.{}.core".format(binary_name, self._process.pid)
            )
            # The core file may be overwritten by the next crash: keep a copy.
            vq_logger.debug("Coping core dump file from '%s' to the '%s'", core_path, new_core_path)
            shutil.copyfile(core_path, new_core_path)
            core_path = new_core_path

        bt_filename = None
        pbt_filename = None

        gdb = runtime.gdb_path()
        if gdb and os.path.exists(gdb):
            self._backtrace = cores.get_gdb_full_backtrace(self.command[0], core_path, gdb)
            bt_filename = path.get_unique_file_path(
                runtime.output_path(), "{}.{}.backtrace".format(binary_name, self._process.pid)
            )
            with open(bt_filename, "wb") as afile:
                backtrace = self._backtrace
                afile.write(backtrace.encode("utf-8") if isinstance(backtrace, str) else backtrace)
            pbt_filename = bt_filename + ".html"
            backtrace_to_html(bt_filename, pbt_filename)

        if store_cores:
            runtime._register_core(binary_name, self.command[0], core_path, bt_filename, pbt_filename)
        else:
            runtime._register_core(binary_name, None, None, bt_filename, pbt_filename)

    def wait(self, check_exit_code=True, timeout=None, on_timeout=None):
        def _wait():
            finished = None
            interrupted = False
            try:
                if hasattr(os, "wait4"):
                    try:
                        while True:
                            try:
                                _, status, rusage = os.wait4(self._process.pid, 0)
                                break
                            except InterruptedError:
                                continue
                        finished = time.time()
                        # The child is reaped here: the process object cannot learn its status itself.
                        self._process.returncode = os.waitstatus_to_exitcode(status)
                        for field in _RUSAGE_FIELDS:
                            self._metrics[field] = getattr(rusage, "ru_" + field)
                    except OSError as exc:
                        if exc.errno == errno.ECHILD:
                            vq_logger.debug(
                                "Process resource usage is not available as process finished before wait4 was called"
                            )
                        else:
                            raise
            except SignalInterruptionError:
                interrupted = True
                raise
            finally:
                if not interrupted:
                    # Settles the process object's state and exit code.
                    self._process.wait()

            if not finished:
                finished = time.time()
            self._metrics["wtime"] = round(finished - self._started, 3)

        try:
            if timeout:

                def process_is_finished():
                    return not self.running

                fail_message = "Command '%s' stopped by %d seconds timeout" % (self._command, timeout)
                try:
                    wait_for(
                        process_is_finished,
                        timeout,
                        fail_message,
                        sleep_time=0.1,
                        on_check_condition=self._process_progress_listener,
                    )
                except TimeoutError as e:
                    if on_timeout:
                        vq_logger.debug("Calling user specified on_timeout function")
                        try:
                            on_timeout(self, timeout)
                        except Exception:
                            vq_logger.exception("Exception while calling on_timeout")
                    raise ExecutionTimeoutError(self, str(e))

            _wait()
        except BaseException as e:
            _kill_process_tree(self._process.pid)
            _wait()
            vq_logger.debug("Command exception: %s", e)
            raise
        finally:
            self._elapsed = time.time() - self._start
            self._save_outputs()
            self.verify_no_coredumps()

        self._finalise(check_exit_code)

    def _finalise(self, check_exit_code):
        if check_exit_code and self.exit_code != 0:
            vq_logger.error(
                "Execution failed with exit code: %s\n\t,std_out:%s\n\tstd_err:%s\n",
                self.exit_code,
                truncate(self.std_out, MAX_OUT_LEN),
                truncate(self.std_err, MAX_OUT_LEN),
            )
            raise ExecutionError(self)

        self.verify_sanitize_errors()

    def verify_no_coredumps(self):
        """Recovers the core dump of a child killed by a signal."""
        if self.exit_code is not None and self.exit_code < 0 and self._collect_cores:
            if cores:
                try:
                    self._recover_core()
                except Exception:
                    vq_logger.exception("Exception while recovering core")
            else:
                vq_logger.warning("Core dump file recovering is skipped: module cores isn't available")

    def verify_sanitize_errors(self):
        """Fails when the child's error output holds a sanitizer report."""
        if not (self._std_err and self._check_sanitizer):
            return
        if not getattr(runtime._get_vq_config(), "sanitizer_extra_checks", False):
            return
        build_path = runtime.build_path()
        if self.command[0].startswith(build_path):
            std_err = self._std_err
            if isinstance(std_err, str):
                std_err = std_err.encode("utf-8", errors="replace")
            match = re.search(SANITIZER_ERROR_PATTERN, std_err)
            if match:
                vq_logger.error(
                    "%s sanitizer found errors:\n\tstd_err:%s\n",
                    match.group(1).decode("utf-8"),
                    truncate(self.std_err, MAX_OUT_LEN),
                )
                raise ExecutionError(self)
            else:
                vq_logger.debug("No sanitizer errors found")
        else:
            vq_logger.debug("'%s' doesn't belong to '%s' - no check for sanitize errors", self.command[0], build_path)


def on_timeout_gen_coredump(exec_obj, _):
    """An `on_timeout` for `execute` that makes the child dump core."""
    try:
        os.kill(exec_obj.process.pid, signal.SIGQUIT)
    except OSError:
        pass


def execute(
    command,
    check_exit_code=True,
    shell=False,
    timeout=None,
    cwd=None,
    env=None,
    stdin=None,
    stdout=None,
    stderr=None,
    creationflags=0,
    wait=True,
    process_progress_listener=None,
    close_fds=False,
    collect_cores=True,
    check_sanitizer=True,
    preexec_fn=None,
    on_timeout=None,
    executor=_Execution,
    core_pattern=None,
    popen_kwargs=None,
):
    """Runs `command` and returns its execution object, finished when `wait`.

    stdout / stderr: None (a new output file of the execution), a path, a
    pipe (subprocess.PIPE) or an open file of the caller.
    """
    if env is None:
        env = os.environ.copy()
    else:
        # Programs need some variables whatever the caller's environment.
        mandatory_env_name = "VQ_MANDATORY_ENV_VARS"
        mandatory_vars = env.get(mandatory_env_name, os.environ.get(mandatory_env_name)) or ""
        if mandatory_vars:
            env[mandatory_env_name] = mandatory_vars
            mandatory_system_vars = [var for var in mandatory_vars.split(":") if var]
        else:
            mandatory_system_vars = ["TMPDIR"]

        for var in mandatory_system_vars:
            if var not in env and var in os.environ:
                env[var] = os.environ[var]

    if not wait and timeout is not None:
        raise ValueError("Incompatible arguments 'timeout' and wait=False")

    if popen_kwargs is None:
        popen_kwargs = {}

    def get_out_stream(stream, default_name):
        # Returns (stream, whether the caller owns it).
        if stream is None:
            return _get_command_output_file(command, default_name), False
        if isinstance(stream, str):
            return open(stream, "wb+"), stream.startswith("/dev/")
        if stream == subprocess.PIPE:
            return stream, False
        return stream, True

    out_file, user_stdout = get_out_stream(stdout, "out")
    err_file, user_stderr = get_out_stream(stderr, "err")
    in_file = stdin

    if shell and isinstance(command, list):
        command = " ".join(command)

    if shell:
        collect_cores = False
        check_sanitizer = False
    else:
        if isinstance(command, (list, tuple)):
            executable = command[0] if command else None
        else:
            executable = command
        if not executable:
            raise InvalidCommandError("Target program is invalid: {}".format(command))
        elif os.path.isabs(executable):
            if not os.path.isfile(executable) and not os.path.isfile(executable + ".exe"):
                exists = os.path.exists(executable)
                stat = os.stat(executable) if exists else None
                raise InvalidCommandError(
                    "Target program is not a file: {} (exists: {} stat: {})".format(executable, exists, stat)
                )
            if not os.access(executable, os.X_OK) and not os.access(executable + ".exe", os.X_OK):
                raise InvalidCommandError("Target program is not executable: {}".format(executable))

    if check_sanitizer:
        env["LSAN_OPTIONS"] = environment.extend_env_var(env, "LSAN_OPTIONS", "exitcode=100")

    if stdin:
        name = "PIPE" if stdin == subprocess.PIPE else getattr(stdin, "name", stdin)
        vq_logger.debug("Executing '%s' with input '%s' in '%s'", command, name, cwd)
    else:
        vq_logger.debug("Executing '%s' in '%s'", command, cwd)

    started = time.time()
    process = subprocess.Popen(
        command,
        shell=shell,
        universal_newlines=True,
        stdout=out_file,
        stderr=err_file,
        stdin=in_file,
        cwd=cwd,
        env=env,
        creationflags=creationflags,
        close_fds=close_fds,
        preexec_fn=preexec_fn,
        **popen_kwargs
    )
    vq_logger.debug("Command pid: %s", process.pid)

    kwargs = {}
    try:
        if "core_pattern" in inspect.signature(executor).parameters:
            kwargs["core_pattern"] = core_pattern
    except (TypeError, ValueError):
        pass
    res = executor(
        command,
        process,
        out_file,
        err_file,
        process_progress_listener,
        cwd,
        collect_cores,
        check_sanitizer,
        started,
        user_stdout=user_stdout,
        user_stderr=user_stderr,
        **kwargs
    )
    if wait:
        res.wait(check_exit_code, timeout, on_timeout)
    return res


def _get_command_output_file(cmd, ext):
    parts = [get_command_name(cmd)]
    if "VQ_RETRY_INDEX" in os.environ:
        parts.append("retry{}".format(os.environ.get("VQ_RETRY_INDEX")))
    if int(os.environ.get("VQ_SPLIT_COUNT", "0")) > 1:
        parts.append("chunk{}".format(os.environ.get("VQ_SPLIT_INDEX", "0")))

    filename = ".".join(parts + [ext])
    try:
        output_dir = runtime.output_path()
    except NotImplementedError:
        output_dir = None
    if output_dir:
        # Under the runner the outputs stay with the test's other files.
        filename = path.get_unique_file_path(output_dir, filename)
        vq_logger.debug("Command %s will be placed to %s", ext, os.path.basename(filename))
        return open(filename, "wb+")
    return tempfile.NamedTemporaryFile(delete=False, suffix=filename)


def py_execute(
    command,
    check_exit_code=True,
    shell=False,
    timeout=None,
    cwd=None,
    env=None,
    stdin=None,
    stdout=None,
    stderr=None,
    creationflags=0,
    wait=True,
    process_progress_listener=None,
    close_fds=False,
):
    """`execute` of the test interpreter followed by `command`."""
    if isinstance(command, str):
        command = [command]
    command = [runtime.python_path()] + command
    if shell:
        command = " ".join(command)
    return execute(**locals())


def wait_for(check_function, timeout, fail_message="", sleep_time=1.0, on_check_condition=None):
    """Calls `check_function` until it gives a true result (returned) or
    `timeout` seconds have passed (TimeoutError)."""
    if sleep_time <= 0:
        raise ValueError("Incorrect sleep time value {}".format(sleep_time))
    if timeout < 0:
        raise ValueError("Incorrect timeout value {}".format(timeout))
    start = time.time()
    while start + timeout > time.time():
        if on_check_condition:
            on_check_condition()

        res = check_function()
        if res:
            return res
        time.sleep(sleep_time)

    message = "{} second(s) wait timeout has expired".format(timeout)
    if fail_message:
        message += ": {}".format(fail_message)
    raise TimeoutError(truncate(message, MAX_MESSAGE_LEN))


def _kill_process_tree(process_pid, target_pid_signal=None):
    if os.name == "nt":
        _run_subprocess(["taskkill", "/F", "/T", "/PID", str(process_pid)])
    else:
        _nix_kill_process_tree(process_pid, target_pid_signal)


def _run_subprocess(command):
    try:
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
    except Exception as e:
        return str(e)


def _get_proc_tree_info(pids):
    return _to_text(_run_subprocess(["/bin/ps", "-wufp"] + [str(p) for p in pids]))


def _get_binname(pid):
    try:
        out = subprocess.check_output(["ps", "-o", "comm=", "-p", str(pid)], stderr=subprocess.STDOUT)
        return os.path.basename(out.decode("utf-8", errors="replace").strip())
    except Exception as e:
        return "error({})".format(e)


def _nix_get_proc_children(pid):
    try:
        cmd = ["pgrep", "-P", str(pid)]
        return [int(p) for p in subprocess.check_output(cmd).split()]
    except Exception:
        return []


def _nix_kill_process_tree(pid, target_pid_signal=None):
    """Kills `pid` and its descendants. The process is stopped first so that
    it cannot start new children meanwhile."""
    vq_logger.debug("Killing process tree for pid {} (bin:'{}')".format(pid, _get_binname(pid)))

    def try_to_send_signal(pid, sig):
        try:
            os.kill(pid, sig)
            vq_logger.debug("Sent signal %d to the pid %d", sig, pid)
        except Exception as exc:
            vq_logger.debug(
                "Error while sending signal {sig} to pid {pid}: {error}".format(sig=sig, pid=pid, error=str(exc))
            )

    try_to_send_signal(pid, signal.SIGSTOP)

    for child_pid in _nix_get_proc_children(pid):
        try:
            _kill_process_tree(int(child_pid))
        except Exception as e:
            vq_logger.debug("Killing child pid {pid} failed: {error}".format(pid=child_pid, error=e))
            continue

    try_to_send_signal(pid, target_pid_signal or signal.SIGKILL)
    try_to_send_signal(pid, signal.SIGCONT)


def check_glibc_version(binary_path):
    """Asserts that the program needs no glibc symbol version above 2.11."""
    lines = execute([runtime.binary_path("readelf"), "-s", "-W", binary_path]).std_out
    if isinstance(lines, bytes):
        lines = lines.decode("utf-8", errors="replace")
    for line in lines.split("\n"):
        match = GLIBC_PATTERN.search(line)
        if not match:
            continue
        version = tuple(int(x) for x in match.group(1).split(".") if x)
        assert version <= (2, 11), line


def backtrace_to_html(bt_filename, output):
    """Writes an HTML rendering of a backtrace file."""
    try:
        from library.python import coredump_filter

        with open(output, "w") as afile:
            coredump_filter.filter_stackdump(bt_filename, stream=afile)
    except ImportError as e:
        vq_logger.debug("Failed to import coredump_filter: %s", e)
        with open(output, "w") as afile:
            afile.write("<html>Failed to import coredump_filter in USE_TORVANE_PYTHON=no mode</html>")
