"""Running programs from task code with their output in the task's logs,
progress meters on the task's page, stages run once across restarts, and the
registry of started processes whose core dumps are collected afterwards."""

import collections
import html
import logging
import os
import random
import select
import subprocess as _subprocess
import threading
import time

from drovik.common import errors as ce

logger = logging.getLogger(__name__)


def _current_task():
    """The running task: one of the current SDK, else one of the legacy SDK."""
    from drovik.sdk2.internal.task import TaskMeta
    if TaskMeta._current:
        return TaskMeta._current[0]
    from drovik.sdk2 import legacy
    return legacy.current_task


def _vault_filter():
    from drovik.common.log import VaultFilter
    return VaultFilter.filter_from_logger(logging.getLogger())


class ProcessLog(object):
    """Output of child processes into a logger and, for a named log, into files
    of the task's log directory."""

    class CalledProcessError(_subprocess.CalledProcessError, ce.SubprocessError):
        def __init__(self, returncode, cmd, output=None, stderr=None, log_resource=None, files=()):
            _subprocess.CalledProcessError.__init__(self, returncode, cmd, output, stderr)
            self.log_resource = log_resource
            self.files = list(files)

        def get_task_info(self):
            """HTML for the task's info: the error, links to the process's log files in the task's log resource,
            vault secrets masked."""
            from drovik.sdk2.helpers import gdb
            parts = [str(self)]
            if self.log_resource is not None:
                names = self.files or ["common.log"]
                parts.extend(gdb.get_html_view_for_logs_file(os.path.basename(f), f, self.log_resource)
                             for f in names)
            text = "<br/>".join(parts) + "<hr>"
            vault = _vault_filter()
            return vault.filter_message(text, escape=True) if vault is not None else text

    class Pipe(object):
        def __init__(self, log, level, suffix):
            self.log = log
            self.level = level
            self.read_fd, self.write_fd = os.pipe()
            os.set_inheritable(self.read_fd, False)
            os.set_inheritable(self.write_fd, False)
            self.path = None
            self.file = None
            self.buffer = b""
            if log.name is not None:
                self.path = log._unique_path(suffix)
                self.file = open(self.path, "ab")

        def fileno(self):
            """The write end, for a child's stdout or stderr."""
            return self.write_fd

        def __bool__(self):
            return bool(self.path) and os.path.exists(self.path) and os.path.getsize(self.path) > 0

        def feed(self, data):
            """Logs the complete lines of `data` (and writes them to the log file); an unfinished line
            waits for more."""
            self.buffer += data
            *lines, self.buffer = self.buffer.split(b"\n")
            for line in lines:
                self._emit(line)

        def _emit(self, line):
            if self.file is not None:
                self.file.write(line + b"\n")
                self.file.flush()
            self.log.logger.log(self.level, "%s", line.decode("utf-8", "replace"))

        def finish(self):
            """Logs what is left of an unfinished line and closes the log file."""
            if self.buffer:
                self._emit(self.buffer)
                self.buffer = b""
            if self.file is not None:
                self.file.close()
                self.file = None

    def __init__(self, task=None, logger=None, set_action=True, stdout_level=logging.INFO,
                 stderr_level=logging.ERROR, formatter=None):
        self.explicit_task = task is not None
        self.task = task if task is not None else _current_task()
        self.set_action = set_action
        self.stdout_level = stdout_level
        self.stderr_level = stderr_level
        self.name = None
        if isinstance(logger, str):
            self.name = logger
            self.logger = logging.Logger("process." + logger, logging.INFO)
            self.logger.propagate = False
            for handler in logging.getLogger().handlers:
                self.logger.addHandler(handler)
        else:
            self.logger = logger or logging.getLogger("process")
        self._pipes = {}
        self._lock = threading.Lock()
        self._bridge = None

    def _directory(self):
        if self.task is not None:
            return str(self.task.log_path())
        if self.name and os.path.isabs(self.name):
            os.makedirs(self.name, exist_ok=True)
            return self.name
        return os.getcwd()

    def _unique_path(self, suffix):
        base = os.path.basename(self.name) if os.path.isabs(self.name or "") else self.name
        directory = self._directory()
        index = 0
        while True:
            name = "{}.{}{}.log".format(base, suffix, "" if index == 0 else ".{}".format(index))
            path = os.path.join(directory, name)
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
                return path
            except FileExistsError:
                index += 1

    def _pipe(self, kind):
        with self._lock:
            pipe = self._pipes.get(kind)
            if pipe is None:
                level = self.stdout_level if kind == "out" else self.stderr_level
                pipe = self._pipes[kind] = self.Pipe(self, level, kind)
                if self._bridge is None:
                    self._bridge = threading.Thread(target=self._run_bridge, name="ProcessLog bridge", daemon=True)
                    self._bridge.start()
            return pipe

    @property
    def stdout(self):
        """A pipe to pass as a child's stdout: its lines are logged at `stdout_level`, and with a named log
        written to "<name>.out.log" in the task's log directory."""
        return self._pipe("out")

    @property
    def stderr(self):
        """A pipe to pass as a child's stderr: its lines are logged at `stderr_level`, and with a named log
        written to "<name>.err.log" in the task's log directory."""
        return self._pipe("err")

    def _run_bridge(self):
        while True:
            with self._lock:
                readers = {p.read_fd: p for p in self._pipes.values() if p.read_fd is not None}
            if not readers:
                return
            try:
                ready, _, _ = select.select(list(readers), [], [], 1.0)
            except InterruptedError:
                continue
            for fd in ready:
                pipe = readers[fd]
                data = os.read(fd, 65536)
                if data:
                    pipe.feed(data)
                    continue
                pipe.finish()
                os.close(fd)
                with self._lock:
                    pipe.read_fd = None

    def close(self):
        """Closes the write ends and waits until every line written to the pipes is logged."""
        with self._lock:
            pipes = list(self._pipes.values())
        for pipe in pipes:
            if pipe.write_fd is not None:
                os.close(pipe.write_fd)
                pipe.write_fd = None
        if self._bridge is not None:
            self._bridge.join()

    def files(self):
        """Paths of the log files written so far."""
        return [p.path for p in self._pipes.values() if p.path]

    def _error(self, returncode, cmd):
        if self.name is not None and self.task is not None:
            base = str(self.task.log_path())
            return self.CalledProcessError(returncode, cmd, log_resource=getattr(self.task, "log_resource", None),
                                           files=[os.path.relpath(f, base) for f in self.files()])
        return _subprocess.CalledProcessError(returncode, cmd)

    def raise_for_status(self, p):
        """Waits for the process `p`; a non-zero exit raises CalledProcessError, which for a named log of a task
        links to its log files."""
        code = p.wait()
        if code:
            raise self._error(code, getattr(p, "args", None))

    def action(self, description):
        """A progress meter titled `description` for the task given to the log (and with `set_action`), else None."""
        if self.explicit_task and self.set_action:
            return ProgressMeter(description)
        return None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        self.close()
        if exc_type is not None and issubclass(exc_type, _subprocess.CalledProcessError) and \
                not isinstance(exc_val, self.CalledProcessError):
            raise self._error(exc_val.returncode, exc_val.cmd) from exc_val
        return False


class Process(collections.namedtuple("Process", ("pid", "rpid", "cmd"))):
    __slots__ = ()


class _RegistryMeta(type):
    def __enter__(cls):
        # registration happens in the SDK's Popen
        from drovik.sdk2.helpers import popen  # noqa: F401
        cls._local.enabled = True
        return cls

    def __exit__(cls, *exc):
        cls._local.enabled = False
        return False

    def __iter__(cls):
        with cls._lock:
            return iter(list(cls._processes))


class ProcessRegistry(metaclass=_RegistryMeta):
    _processes = []
    _lock = threading.Lock()
    _local = threading.local()

    @classmethod
    def enabled(cls):
        """Whether processes started on this thread are recorded (inside `with ProcessRegistry:`)."""
        return getattr(cls._local, "enabled", False)

    @classmethod
    def register(cls, pid, cmd):
        """Records a started process, with the agent's id for it when the agent knows it (for its core dumps);
        returns the record."""
        rpid = None
        task = _current_task()
        if task is not None and getattr(task, "agentr", None) is not None:
            try:
                rpid = task.agentr.register_process(pid)
            except Exception as ex:
                logger.warning("Cannot register process %s with the agent: %s", pid, ex)
        record = Process(pid, rpid, cmd)
        with cls._lock:
            cls._processes.append(record)
        return record

    @classmethod
    def finish(cls, collect=None):
        """Core dumps of the recorded processes; the records are forgotten.
        `collect`(processes) replaces the collection of the current SDK."""
        with cls._lock:
            processes, cls._processes[:] = list(cls._processes), []
        try:
            if collect is None:
                from drovik.sdk2.helpers import gdb
                task = _current_task()
                if task is None or not processes:
                    return []
                return gdb.collect_coredumps(processes, task, gdb.coredumps_dir())
            return collect(processes)
        except Exception:
            logger.exception("Cannot collect core dumps")
            return []


class ProgressMeter(object):
    UPDATE_PERIOD = 0.1
    UPDATABLE = ("message", "minval", "maxval")

    def __init__(self, message, minval=0, maxval=None, escape=True, formatter=str, clock=time.time):
        import datetime
        self.id = "%016x" % random.getrandbits(64)
        self.escape = escape
        self.message = html.escape(message) if escape else message
        self.minval = minval
        self.maxval = maxval
        self.value = minval
        self.formatter = formatter
        self.start_time = datetime.datetime.utcnow().isoformat() + "Z"
        self._clock = clock
        self._published = None
        self._task = None

    @property
    def current(self):
        """The meter as the agent shows it: message, start time, value and, with a maximum, the maximum and
        the percentage done."""
        from drovik.agentr.types import Action
        from drovik.common.math import progress
        if self.maxval is None:
            return Action(self.message, self.start_time, self.formatter(self.value), None, None)
        return Action(self.message, self.start_time, self.formatter(self.value), self.formatter(self.maxval),
                      progress(self.minval, self.value, self.maxval))

    def _publish(self, force=False):
        now = self._clock()
        if not force and self._published is not None and now - self._published < self.UPDATE_PERIOD:
            return
        self._published = now
        try:
            self._task.agentr.progress_meta.insert(self.id, tuple(self.current))
        except Exception as ex:
            logger.warning("Cannot publish progress: %s", ex)

    def __enter__(self):
        self._task = _current_task()
        if self._task is None:
            raise ce.TaskError("Progress meters work inside a task only")
        self._publish(force=True)
        return self

    def add(self, value):
        """Adds `value` to the meter and shows it (at most every `UPDATE_PERIOD` seconds)."""
        self.value += value
        self._publish()

    def update(self, **fields):
        """Changes `message`, `minval` or `maxval` (another field raises AttributeError) and shows the meter."""
        for name, value in fields.items():
            if name not in self.UPDATABLE:
                raise AttributeError("Field {!r} cannot be updated".format(name))
            setattr(self, name, html.escape(value) if name == "message" and self.escape else value)
        self._publish()

    def __exit__(self, *exc):
        try:
            self._task.agentr.progress_meta.delete(self.id)
        except Exception as ex:
            logger.warning("Cannot remove progress: %s", ex)
        return False


class NoTimeout(object):
    def _set(self, value):
        from drovik.sdk2.internal.common import rest_client
        rest_client().task.current.context.value.update({"key": "__no_timeout", "value": value})

    def __enter__(self):
        self._set(True)
        return self

    def __exit__(self, *exc):
        self._set(False)
        return False


class MemoizeStage(object):
    class _Skip(Exception):
        pass

    def __init__(self, task, name):
        self.task = task
        self.name = name
        self.max_runs = 1
        self.commit_on_entrance = True
        self.commit_on_wait = True

    def __call__(self, max_runs=1, commit_on_entrance=True, commit_on_wait=True):
        self.max_runs, self.commit_on_entrance, self.commit_on_wait = max_runs, commit_on_entrance, commit_on_wait
        return self

    def _key(self, kind):
        return "__stage_{}_{}_count__".format(self.name, kind)

    def _count(self, kind):
        value = getattr(self.task.Context, self._key(kind))
        return value if isinstance(value, int) else 0

    def _increment(self, kind):
        setattr(self.task.Context, self._key(kind), self._count(kind) + 1)
        if not self._own_session():
            return
        try:
            self.task.Context.save()
        except Exception as ex:
            logger.warning("Stage counter of '%s' kept locally: %s", self.name, ex)

    @staticmethod
    def _own_session():
        """Whether the service is reached with the task's own session."""
        from drovik.sdk2.internal.common import rest_client
        try:
            return bool(getattr(rest_client(), "task_token", None))
        except Exception:
            return False

    def __enter__(self):
        if self._count("exec") >= self.max_runs:
            logger.info("Skipping stage '%s'", self.name)
            self._increment("skip")
            # A `with` body cannot be skipped from __enter__: a trace function on the caller's frame
            # raises _Skip at the body's first line, and __exit__ swallows it. The global trace function
            # (a no-op) is set only so that the interpreter calls frame trace functions at all.
            import sys
            frame = sys._getframe(1)
            frame.f_trace = self._skip_body
            sys.settrace(lambda *args: None)
            return self
        if self.commit_on_entrance:
            self._increment("exec")
        return self

    def _skip_body(self, frame, event, arg):
        import sys
        sys.settrace(None)
        frame.f_trace = None
        raise self._Skip()

    def __exit__(self, exc_type, exc_val, exc_tb):
        if exc_type is self._Skip:
            return True
        if not self.commit_on_entrance:
            from drovik.sdk2.internal.wait import Wait
            if exc_type is None or (self.commit_on_wait and issubclass(exc_type, Wait)):
                self._increment("exec")
        return False


class MemoizeCreator(object):
    STAGE = MemoizeStage

    def __init__(self, task):
        self.task = task

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self.STAGE(self.task, name)

    __getitem__ = __getattr__


def set_parameter(name, parameter):
    """Defines a parameter under `name` in the class body that calls it."""
    import sys
    namespace = sys._getframe(1).f_locals
    namespace[name] = parameter
    return parameter


class SingleFileStorage(object):
    """A map kept as JSON in one file; one instance per path. Inside the program
    binary nothing is read: the file describes task code laid out on disk."""

    _instances = {}
    _instances_lock = threading.Lock()

    def __new__(cls, file_path, autoload=False):
        key = os.path.abspath(str(file_path))
        with cls._instances_lock:
            instance = cls._instances.get(key)
            if instance is None:
                instance = super(SingleFileStorage, cls).__new__(cls)
                instance.file_path = key
                instance._data = {}
                instance.loaded = False
                instance._lock = threading.RLock()
                cls._instances[key] = instance
        if autoload and not instance.loaded:
            instance.load()
        return instance

    def __init__(self, file_path, autoload=False):
        pass

    def load(self):
        """Reads the map from the file (an unreadable or missing file gives an empty map); inside the program
        binary reads nothing. Returns the storage."""
        import json
        from drovik.common.system import inside_the_binary
        if inside_the_binary():
            return self
        with self._lock:
            try:
                with open(self.file_path) as f:
                    data = json.load(f)
            except (IOError, OSError, ValueError) as ex:
                logger.debug("Storage %s not read: %s", self.file_path, ex)
                data = None
            self._data = data if isinstance(data, dict) else {}
            self.loaded = True
        return self

    def save(self):
        """Writes the map to the file (through a temporary file, replaced at once); returns the storage."""
        import json
        with self._lock:
            directory = os.path.dirname(self.file_path)
            os.makedirs(directory, exist_ok=True)
            temporary = "{}.{}.tmp".format(self.file_path, os.getpid())
            with open(temporary, "w") as out:
                json.dump(self._data, out, sort_keys=True)
            os.replace(temporary, self.file_path)
        return self

    def __getitem__(self, key):
        with self._lock:
            return self._data.get(key)

    def __setitem__(self, key, value):
        with self._lock:
            self._data[key] = value


def binary_resource_attrs(binary_path, logger=logging):
    """The resource attributes a tasks binary reports about itself ("content --self-info"); {} when it
    reports none."""
    import json
    env = {"K_PYTHON_ENTRY_POINT": "drovik.taskbox.binary:main"}
    proc = _subprocess.run([binary_path, "content", "--self-info"], env=env, stdout=_subprocess.PIPE,
                           stderr=_subprocess.PIPE)
    if proc.returncode or proc.stderr:
        logger.warning("Tasks binary %s answered %s: %s", binary_path, proc.returncode,
                       proc.stderr.decode("utf-8", "replace"))
    try:
        return json.loads(proc.stdout.decode("utf-8"))["resource_attributes"]
    except (ValueError, KeyError):
        return {}


def binary_resource(description, binary_path, arch=None, attrs=None):
    """A tasks-binary resource of the current task for the binary; the given
    attributes are completed by those the binary reports about itself."""
    from drovik.sdk2.internal.task import Task
    from drovik.sdk2.service_resources import DrovikTasksBinary
    values = dict(binary_resource_attrs(binary_path) or {})
    values.update(attrs or {})
    return DrovikTasksBinary(Task.current, description, binary_path, arch=arch, **values)
