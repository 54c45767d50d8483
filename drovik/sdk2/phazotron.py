"""Helper scripts through which a task's child processes reach the host agent
and the executor, and the executor's helper-script socket protocol.

Request (one call per connection): three frames, each an unsigned 32-bit
big-endian length followed by the data: the method ("Class.method"), the
positional arguments (a JSON array) and the keyword arguments (a JSON object);
a method length of 0 asks the server to stop. Reply: one signed status byte
(0 success, 1 failure), then, until the server closes the stream, the JSON of
the result or the error text."""

import collections
import inspect
import json
import logging
import os
import socket
import struct
import sys
import threading

from drovik.common import system

logger = logging.getLogger(__name__)

TOKEN_FILENAME = ".session_token"
TOKEN_ENV_VAR = "DROVIK_TASK_SESSION_TOKEN"


def write_token_file(directory, token):
    """Puts the task session token beside the helper scripts, readable by its owner only."""
    path = os.path.join(directory, TOKEN_FILENAME)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0), 0o600)
    with os.fdopen(fd, "w") as out:
        os.fchmod(out.fileno(), 0o600)
        out.write(token)
    return path


_SCRIPT_PROLOGUE = '''#!{executable}
# -*- coding: utf-8 -*-
import json
import os
import sys

CODE_ROOT = {code_root!r}
sys.path[0:0] = ["/vantry/python"] + ([os.path.dirname(CODE_ROOT), CODE_ROOT] if CODE_ROOT else [])
os.environ[{config_env_var!r}] = {config_path!r}
SOCKNAME = {sockname!r}
SIZE_ST = {size_st!r}
RET_ST = {ret_st!r}


def session_token():
    token = os.environ.get({token_env!r})
    if token:
        return token
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), {token_file!r})
    try:
        with open(path) as source:
            token = source.read().strip()
    except EnvironmentError as ex:
        token = None
    if not token:
        sys.stderr.write("Task session token is unavailable: set {token_env} or provide " + path + "\\n")
        sys.exit(254)
    return token
'''

_SYNCHROPHAZOTRON_BODY = '''

def main(argv):
    from drovik.agentr import client
    session = client.Session(session_token(), {iteration!r}, 0)
    command = argv[1] if len(argv) > 1 else None
    if command == "-":
        data = json.load(sys.stdin)
        resource = session.resource_register(data["path"], data["type"], data["description"], data["arch"],
                                             data["attributes"])
        print(session.resource_complete(resource["id"])["id"])
        return 0
    if command == "mount_overlay":
        data = json.load(sys.stdin)
        lower_dirs = data["lower_dirs"]
        if not isinstance(lower_dirs, list):
            lower_dirs = [lower_dirs]
        upper_dir, work_dir = data.get("upper_dir", ""), data.get("work_dir", "")
        for path in (data["mount_point"], upper_dir, work_dir):
            if path:
                try:
                    os.makedirs(path, 0o755)
                except OSError:
                    if not os.path.isdir(path):
                        raise
        print(session.mount_overlay(data["mount_point"], lower_dirs, upper_dir, work_dir))
        return 0
    if command == "umount_overlay":
        session.umount(argv[2])
        return 0
    if command == "mount_image":
        dirname = argv[3] if len(argv) > 3 and argv[3] else None
        print(session.mount_image(argv[2], dirname))
        return 0
    try:
        resource_id = int(command)
    except (TypeError, ValueError) as ex:
        print("Error reading resource ID argument: " + str(ex))
        return 255
    print(session.resource_sync(resource_id))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
'''

_ORVAPHAZOTRON_SCRIPT = '''#!{executable}
# -*- coding: utf-8 -*-
import os
import sys


def main(argv):
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(directory, "svn")
        if directory and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            os.execv(candidate, [candidate] + argv[1:])
    print("svn binary not found")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
'''


class Phazotron(collections.namedtuple("Phazotron", ("script", "socket"))):
    """A helper script written by the executor's helper-script server, and that
    server's socket. Its text form is the script path."""

    __slots__ = ()
    SIZE_ST = ">I"
    RET_ST = ">b"
    SCRIPT_TMPL = None

    def __new__(cls, server):
        return super(Phazotron, cls).__new__(cls, server.script(cls), server.sockname)

    def __str__(self):
        return self.script

    @classmethod
    def script_name(cls):
        """File name of the class's helper script in the task's directory."""
        return cls.__name__.lower()

    @classmethod
    def render(cls, **fields):
        """The script text with the fields filled."""
        values = dict(fields)
        values.setdefault("size_st", cls.SIZE_ST)
        values.setdefault("ret_st", cls.RET_ST)
        values.setdefault("token_env", TOKEN_ENV_VAR)
        values.setdefault("token_file", TOKEN_FILENAME)
        return cls.SCRIPT_TMPL.format(**values)


class Synchrophazotron(Phazotron):
    """Resources and mounts through the task's agent session."""

    __slots__ = ()
    SCRIPT_TMPL = _SCRIPT_PROLOGUE + _SYNCHROPHAZOTRON_BODY

    @staticmethod
    def sync_resource(resource_id):
        """Syncs the resource to this host through an agent session of the task's token; returns what the agent
        answers (the resource's local path)."""
        from drovik.agentr import client
        from drovik.common.rest import Client
        token = getattr(Client._external_auth, "task_token", None)
        return client.Session(token, None, 0).resource_sync(resource_id)


class Orvaphazotron(Phazotron):
    """Runs the version-control client "svn" from the search path."""

    __slots__ = ()
    SCRIPT_TMPL = _ORVAPHAZOTRON_SCRIPT


# Client side of the socket protocol ---------------------------------------------------------------------------------

_SIZE = struct.Struct(Phazotron.SIZE_ST)
_RET = struct.Struct(Phazotron.RET_ST)


def _frame(data):
    return _SIZE.pack(len(data)) + data


def call(sockname, method, *args, **kwargs):
    """Calls "Class.method" through the helper-script server: (status, body text)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(sockname)
        try:
            sock.sendall(_frame(method.encode("utf-8")) + _frame(json.dumps(list(args)).encode("utf-8")) +
                         _frame(json.dumps(kwargs).encode("utf-8")))
            sock.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass        # refused before the whole request was read: the answer says why
        chunks = []
        while True:
            try:
                data = sock.recv(65536)
            except ConnectionResetError:      # the server answered before reading the whole request
                break
            if not data:
                break
            chunks.append(data)
    reply = b"".join(chunks)
    if not reply:
        return None, ""
    return _RET.unpack(reply[:1])[0], reply[1:].decode("utf-8", "replace")


def stop(sockname):
    """Asks the helper-script server to stop serving."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(sockname)
        try:
            sock.sendall(_SIZE.pack(0))
        except (BrokenPipeError, ConnectionResetError):     # refused before it was read
            pass


# Server side ------------------------------------------------------------------------------------------------------


class RequestError(Exception):
    """A helper-script request that cannot be served."""


def _read_exactly(conn, count, item):
    chunks = []
    left = count
    while left:
        data = conn.recv(min(left, 65536))
        if not data:
            raise RequestError("Error reading {} from the socket. Data fetched: {!r}".format(item, b"".join(chunks)))
        chunks.append(data)
        left -= len(data)
    return b"".join(chunks)


def _read_frame(conn, item):
    size = _SIZE.unpack(_read_exactly(conn, _SIZE.size, "size of " + item))[0]
    return size, (_read_exactly(conn, size, item) if size else b"")


def api_method(name):
    """The registered API class and method named "Class.method", unwrapped from
    its decorators, or RequestError with the reason."""
    from drovik.common.patterns import ApiMeta
    class_name, dot, method_name = name.rpartition(".")
    if not dot or not class_name:
        raise RequestError("Error parsing method name: {!r}".format(name))
    cls = ApiMeta.__apis__.get(class_name)
    if cls is None:
        raise RequestError("Class {!r} is not registered as API".format(class_name))
    if method_name not in getattr(cls, "__apimethods__", ()):
        raise RequestError("Class {!r} has no method {!r}".format(class_name, method_name))
    for klass in cls.__mro__:
        if method_name in klass.__dict__:
            descriptor = klass.__dict__[method_name]
            break
    func = inspect.unwrap(descriptor.__func__)
    if isinstance(descriptor, classmethod):
        return lambda *args, **kwargs: func(cls, *args, **kwargs)
    return func


class Server(object):
    """The executor's helper-script server: a Unix socket served by the thread
    "Phazotron"; every valid request runs in a daemon thread of its own. Only
    root and the task's user (`uid`, the server's own user by default) may connect."""

    BACKLOG = 10
    REQUEST_TIMEOUT = 60    # seconds a client may take to send its request

    def __init__(self, sockname, directory, uid=None, tag=""):
        self.sockname = sockname
        self.directory = directory
        self.uid = os.geteuid() if uid is None else uid
        self.tag = tag
        self.fields = {}
        self.scripts = []
        self._sock = None
        self._thread = None
        self._counter = 0

    # Scripts -------------------------------------------------------------

    def script(self, cls):
        """Writes the helper script of `cls` (mode 0555) and returns its path."""
        path = os.path.join(self.directory, cls.script_name())
        fields = dict(self.fields)
        fields.setdefault("executable", sys.executable)
        fields.setdefault("code_root", system.code_root())
        fields.setdefault("config_env_var", "DROVIK_CONFIG")
        fields.setdefault("config_path", os.environ.get("DROVIK_CONFIG", ""))
        fields.setdefault("iteration", 0)
        fields.setdefault("sockname", self.sockname)
        text = cls.render(**fields)
        if os.path.lexists(path):
            os.chmod(path, 0o755)
            os.unlink(path)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o755)
        with os.fdopen(fd, "w") as out:
            out.write(text)
        os.chmod(path, 0o555)
        if path not in self.scripts:
            self.scripts.append(path)
        return path

    # Serving -------------------------------------------------------------

    def start(self):
        """Listens on `sockname` (a stale socket file is replaced) and serves it from the thread "Phazotron";
        returns the server."""
        if os.path.lexists(self.sockname):
            os.unlink(self.sockname)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.sockname)
        sock.listen(self.BACKLOG)
        self._sock = sock
        self._thread = threading.Thread(target=self._serve, name="Phazotron", daemon=True)
        self._thread.start()
        return self

    def _peer_allowed(self, conn):
        from drovik.common.joint.socket import Socket
        uid = Socket(conn, gevent_mode=None).peerid.uid
        return uid is None or uid == 0 or uid == self.uid, uid

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            try:
                conn.settimeout(self.REQUEST_TIMEOUT)
                allowed, uid = self._peer_allowed(conn)
                if not allowed:
                    logger.warning("[PT] Refused a connection of uid %s", uid)
                    self._answer(conn, 1, "Peer with uid {} is not allowed".format(uid))
                    continue
                request = self._read_request(conn)
            except RequestError as ex:
                self._answer(conn, 1, str(ex))
                continue
            except Exception as ex:
                logger.exception("[PT] Failed to read a request")
                self._answer(conn, 1, str(ex))
                continue
            if request is None:
                conn.close()
                return
            conn.settimeout(None)
            self._counter += 1
            thread = threading.Thread(target=self._run, args=(conn, self._counter) + request,
                                      name=str(self._counter), daemon=True)
            thread.start()

    @staticmethod
    def _read_request(conn):
        size, name = _read_frame(conn, "method name")
        if not size:
            return None
        name = name.decode("utf-8", "replace")
        method = api_method(name)
        try:
            args = json.loads(_read_frame(conn, "positional arguments")[1].decode("utf-8"))
            kwargs = json.loads(_read_frame(conn, "keyword arguments")[1].decode("utf-8"))
        except ValueError as ex:
            raise RequestError("Error parsing arguments of {}: {}".format(name, ex))
        if not isinstance(args, list) or not isinstance(kwargs, dict):
            raise RequestError("Arguments of {} must be a JSON array and a JSON object".format(name))
        return name, method, args, kwargs

    def _run(self, conn, number, name, method, args, kwargs):
        logger.info("[PT.%s/%d] Requested call of %s(*%r, **%r).", self.tag, number, name, args, kwargs)
        try:
            result = method(*args, **kwargs)
            body = json.dumps(result)
        except Exception as ex:
            logger.exception("[PT.%s/%d] Call of %s failed", self.tag, number, name)
            self._answer(conn, 1, str(ex))
            return
        self._answer(conn, 0, body)

    DRAIN_LIMIT = 1 << 20   # bytes of an unread request dropped before closing
    DRAIN_TIMEOUT = 1

    @classmethod
    def _answer(cls, conn, status, text):
        """Sends the reply; what the peer still sends is read (within limits) and
        dropped, so that it sees the reply rather than a reset or broken connection."""
        try:
            conn.sendall(_RET.pack(status) + text.encode("utf-8"))
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(cls.DRAIN_TIMEOUT)
            drained = 0
            while drained < cls.DRAIN_LIMIT:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                drained += len(chunk)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        """Stops serving, removes the socket and the scripts."""
        try:
            if self._thread is not None and self._thread.is_alive():
                stop(self.sockname)
                self._thread.join(5)
            if self._sock is not None:
                self._sock.close()
            for path in [self.sockname] + self.scripts:
                if os.path.lexists(path):
                    os.unlink(path)
        except Exception as ex:
            logger.error("[PT] Exception occurred while shutting down: %s", ex)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
