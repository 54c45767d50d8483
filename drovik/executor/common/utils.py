"""Utilities of the executor: its argument and result files, logging set-up."""

import json
import logging
import os
import pickle
import stat
import sys
import tempfile
import time

HOST_ID_OVERRIDE = None
ARGS_PATH = None          # where this executor's arguments came from
IPC_DIR_MODE = 0o700
IPC_FILE_MODE = 0o600
ARGS_WAIT = 5


class UnsafeArgumentFile(Exception):
    pass


def write_ipc_args(ipc_args, directory=None, path=None):
    """Writes the arguments for an executor into a new file that only this user
    can read: 0600, created exclusively inside a 0700 directory (at `path` when
    given). The executor deletes it as soon as it has opened it."""
    if path is not None:
        directory = os.path.dirname(os.path.abspath(path))
        parent = os.stat(directory)
        if parent.st_uid not in (os.geteuid(), 0) or parent.st_mode & 0o022:
            raise UnsafeArgumentFile("Directory of argument file {!r} is open to other users".format(path))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, IPC_FILE_MODE)
        with os.fdopen(fd, "wb") as f:
            pickle.dump(ipc_args, f, protocol=2)
        return path
    if directory is None:
        directory = tempfile.mkdtemp(prefix="executor_args_")
    else:
        os.makedirs(directory, mode=IPC_DIR_MODE, exist_ok=True)
    os.chmod(directory, IPC_DIR_MODE)
    fd, path = None, None
    for _ in range(100):
        path = os.path.join(directory, "args_{}.pickle".format(os.urandom(8).hex()))
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, IPC_FILE_MODE)
            break
        except FileExistsError:
            continue
    if fd is None:
        raise OSError("Cannot create an argument file in {}".format(directory))
    with os.fdopen(fd, "wb") as f:
        pickle.dump(ipc_args, f, protocol=2)
    return path


def _check_owner(st, what, path):
    if st.st_uid not in (os.geteuid(), 0):
        raise UnsafeArgumentFile("{} {!r} belongs to another user".format(what, path))


def _open_args_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise UnsafeArgumentFile("Argument file {!r} is not a regular file".format(path))
        _check_owner(st, "Argument file", path)
        if st.st_mode & 0o077:
            raise UnsafeArgumentFile("Argument file {!r} is open to other users".format(path))
        parent = os.stat(os.path.dirname(os.path.abspath(path)))
        _check_owner(parent, "Directory of argument file", path)
        if parent.st_mode & 0o022:
            raise UnsafeArgumentFile("Directory of argument file {!r} is writable by other users".format(path))
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def parse_ipc_args(remove_args_file=True, argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        raise Exception("Wrong executor args: {!r}".format(argv))
    path = argv[0]
    deadline = time.time() + ARGS_WAIT
    tick = 0.01
    while not os.path.exists(path):
        if time.time() >= deadline:
            raise Exception("{!r} does not exist".format(path))
        time.sleep(tick)
        tick = min(tick * 2, 1)
    global ARGS_PATH
    ARGS_PATH = os.path.abspath(path)
    with _open_args_file(path) as f:
        if remove_args_file:
            os.unlink(path)
        return pickle.load(f)


def save_result(result_filename, executor_ctx, logger=None, exit=os._exit):
    """Writes the result and ends the process at once: no exit handlers run, so
    threads of the task's code cannot keep the executor alive."""
    logger = logger or logging.getLogger()
    temporary = result_filename + "~"
    try:
        with open(temporary, "w") as f:
            json.dump(executor_ctx, f)
        os.chmod(temporary, 0o644)
        os.rename(temporary, result_filename)
        logger.info("Result saved")
    except Exception:
        logger.exception("Cannot write executor result to %r", result_filename)
        for handler in logging.getLogger().handlers:
            handler.flush()
        exit(1)
        return
    for handler in logging.getLogger().handlers:
        handler.flush()
    exit(0)


def container_info(ipc_args):
    data = ipc_args.get("container")
    if not data:
        return None
    from drovik.common.types.client import Container
    return Container(**data) if isinstance(data, dict) else Container(*data)


def agent_session(session_token, iteration, logger=None):
    """The host agent's session of the task."""
    from drovik.agentr.client import Session
    return Session(session_token, iteration, 0, logger)


def configure_logger(task_id, iteration, session_token):
    from drovik.common import config as _config
    from drovik.common import log as _log
    from drovik.common.types.task import TASK_LOG_FORMAT, LogName
    settings = _config.Registry()
    agentr = agent_session(session_token, (iteration or 0) + 1)
    root = logging.getLogger()
    for handler in list(root.handlers):
        root.removeHandler(handler)
    if task_id is not None and iteration is not None:
        logdir = agentr.logdir
        handler = _log.FileHandler(os.path.join(logdir, str(LogName.DEBUG)))
    else:
        logdir = settings.client.executor.log.root
        os.makedirs(logdir, exist_ok=True)
        handler = _log.GZipTimedRotatingFileHandler(os.path.join(logdir, settings.client.executor.log.name))
    handler.setFormatter(logging.Formatter(TASK_LOG_FORMAT))
    vault_filter = _log.VaultFilter()
    handler.vault_filter = vault_filter
    handler.addFilter(vault_filter)
    handler.addFilter(_log.TimeDeltaMeasurer())
    root.addHandler(handler)
    root.addHandler(_log.ExceptionSignalsSenderHandler())
    root.setLevel(logging.DEBUG)
    return agentr, root, logdir


def host_id():
    """This host's id; inside a container, the id of its host."""
    if HOST_ID_OVERRIDE:
        return HOST_ID_OVERRIDE
    from drovik.common import config as _config
    return _config.Registry().this.id


def get_executor_pid():
    return os.getpid() if sys.platform.startswith("win") else None
