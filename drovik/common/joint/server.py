"""Server side of the joint RPC: a listening socket, the handshake, and a
dispatcher (`RPC`) that runs every accepted call as a job of its own. All of it
runs as cooperative green threads on one operating-system thread."""

import bisect
import inspect
import logging
import os
import random
import socket as _socket
import sys
import time
import traceback

import gevent
import gevent.event
import gevent.lock
import gevent.queue
import gevent.socket
import msgpack

from drovik.common.joint import Message, message_kind, max_message_size
from drovik.common.joint import errors
from drovik.common.joint.socket import EOF, Socket
from drovik.common.joint.utils import ConnectionHandler, sid2str

_LOG = logging.getLogger("server")


class _StopServer(Exception):
    """Ends the accept loop."""


class _IdleTimeout(Exception):
    def __init__(self, seconds):
        super(_IdleTimeout, self).__init__(seconds)
        self.seconds = seconds


class _PrefixedLog(logging.LoggerAdapter):
    def process(self, msg, kwargs):
        return "{} {}".format(self.extra["prefix"], msg), kwargs


def _uid_of(value):
    if isinstance(value, int):
        return value
    import pwd
    try:
        return pwd.getpwnam(str(value)).pw_uid
    except KeyError:
        return None


class Server(object):
    """Listens on the context's `server` section (`unix`, `host`, `port`,
    `backlog`, `mode`) and hands every connection whose greeting carries a
    registered magic to that magic's dispatcher. On a Unix socket only root,
    the server's own user and the users named by `server.peer_users` may connect."""

    AGE = 1

    def __init__(self, ctx):
        self.ctx = ctx
        self.cfg = ctx.cfg.server
        self.rpc_cfg = ctx.cfg.rpc
        self.log = ctx.log.getChild("server")
        self._sock = None
        self._listener = None
        self._ages = {}
        self._handlers = {}
        users = getattr(self.cfg, "peer_users", None) or ()
        self._peer_uids = {0, os.geteuid()} | {uid for uid in map(_uid_of, users) if uid is not None}

    def register_connection_handler(self, handler):
        assert isinstance(handler, Connection.Handler), "Handler must be a Connection.Handler"
        self._handlers[handler.magic] = handler

    # Listening -----------------------------------------------------------

    def start(self):
        unix = getattr(self.cfg, "unix", None)
        backlog = getattr(self.cfg, "backlog", None) or 128
        if unix:
            assert getattr(self.cfg, "host", None) is None and getattr(self.cfg, "port", None) is None, \
                "Either a Unix socket or a host and port"
            self._take_path(unix)
            sock = gevent.socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
            sock.setsockopt(_socket.SOL_SOCKET, _socket.SO_REUSEADDR, 1)
            sock.bind(unix)
            mode = getattr(self.cfg, "mode", None)
            if mode is not None:
                os.chmod(unix, mode)
        else:
            sock = gevent.socket.socket(_socket.AF_INET6, _socket.SOCK_STREAM)
            sock.setsockopt(_socket.SOL_SOCKET, _socket.SO_REUSEADDR, 1)
            sock.bind((self.cfg.host or "::", self.cfg.port or 0))
        sock.listen(backlog)
        self._sock = sock
        if unix:
            self.log.info("Listening on: unix:%s (backlog: %d)", unix, backlog)
        else:
            self.log.info("Listening on: %s:%d (backlog: %d)", self.cfg.host, self.port, backlog)
        self._listener = gevent.spawn(self._accept_loop)
        return self

    def _take_path(self, path):
        directory = os.path.dirname(path)
        if directory and not os.path.isdir(directory):
            os.makedirs(directory)
        if not os.path.exists(path):
            return
        probe = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
        try:
            probe.settimeout(10)
            try:
                probe.connect(path)
                probe.sendall(b"CHK ")
            except _socket.timeout:
                raise
            except OSError:
                pass
            else:
                self.log.critical("We connected to socket '%s' -- probably another instance running", path)
                sys.exit(2)
        finally:
            probe.close()
        os.unlink(path)

    def stop(self):
        if self._listener is not None:
            self._listener.kill(_StopServer(), block=False)
            self._listener = None
        if self._sock is not None:
            try:
                self._sock.shutdown(_socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
            self._sock = None
        unix = getattr(self.cfg, "unix", None)
        if unix:
            try:
                os.unlink(unix)
            except OSError:
                pass
        return self

    def join(self, timeout=None):
        if self._listener is not None:
            self._listener.join(timeout)

    @property
    def port(self):
        return self._sock.getsockname()[1] if self._sock is not None and self._sock.family != _socket.AF_UNIX else None

    @property
    def running(self):
        return self._listener is not None

    def on_fork(self):
        if self._sock is not None:
            os.close(self._sock.fileno())

    def age(self, sid):
        return self._ages.get(sid)

    # Accepting -----------------------------------------------------------

    def _accept_loop(self):
        while True:
            try:
                sock, addr = self._sock.accept()
            except _StopServer:
                self.log.info("Received stop signal")
                return
            except Exception:
                if self._sock is None:
                    return
                self.log.exception("Unhandled exception")
                gevent.sleep(0.1)
                continue
            gevent.spawn(self._handshake, sock, addr)

    def _handshake(self, raw, addr):
        sock = Socket(raw, gevent_mode=True)
        try:
            if raw.family == _socket.AF_UNIX:
                uid = sock.peerid.uid
                if uid not in self._peer_uids:
                    self.log.warning("Peer with uid %s is not allowed to connect", uid)
                    sock.close()
                    return
            try:
                age, magic = ConnectionHandler.handle_greetings(sock, self.rpc_cfg.handshake_receive_timeout)
            except EOF:
                self.log.warning("Got EOF while receiving magic from %r", addr)
                sock.close()
                return
            if magic is None:
                self.log.warning("Magic receive timeout for client %r", addr)
                sock.close()
                return
            handler = self._handlers.get(magic)
            if handler is None:
                self.log.warning("No handlers for magic 0x%x for client %r", magic, addr)
                sock.close()
                return
            for _ in range(self.rpc_cfg.uid_generation_tries):
                sid = random.getrandbits(32)
                if sid not in self._ages:
                    break
            else:
                self.log.error("Unable to generate unique session ID for %r", addr)
                sock.close()
                return
            self._ages[sid] = age
            handler.handle_session(sock, sid)
            self.log.debug("New connection %s from %r of age %r", sid2str(sid), addr, age)
        except Exception:
            self.log.exception("Handshake with %r failed", addr)
            sock.close()


class Connection(object):
    """The server's end of one accepted connection: writes its messages."""

    class Handler(ConnectionHandler):
        """The handshake function of one dispatcher."""

        def __init__(self, ctx, rpc, age):
            super(Connection.Handler, self).__init__(ctx.cfg.rpc, age)
            self.ctx = ctx
            self.rpc = rpc
            self.log = ctx.log.getChild("rpc")

        def handle_session(self, sock, sid=None):
            try:
                written = super(Connection.Handler, self).handle_session(sock, sid)
            except EOF:
                self.log.warning("Peer %r disconnected during handshake (we were attempting to send)", _peer(sock))
                sock.close()
                return None
            if written is None:
                self.log.warning("Peer %r: handshake timed out (failed to write)", _peer(sock))
                sock.close()
                return None
            self.rpc.add_connection(sock, sid)
            return written

    def __init__(self, sid, ctx, sock):
        self.id = sid
        self.ctx = ctx
        self.sock = sock
        self.sid = sid2str(sid)
        self.log = _PrefixedLog(ctx.log.getChild("rpc.conn"), {"prefix": "{%s}" % self.sid})

    def _send(self, *message):
        self.sock.write_msgpack(list(message))

    def register(self, jid):
        self._send(Message.REGISTERED, jid)

    def state(self, jid, value):
        self._send(Message.STATE, jid, value)

    def finish(self, jid, result):
        self._send(Message.COMPLETE, jid, result)

    def fail(self, jid, exc_info, trb=None):
        etype, value = exc_info[0], exc_info[1]
        args = list(value.args) if value is not None else []
        try:
            msgpack.packb(args, use_bin_type=True)
        except Exception as ex:
            first = args[0] if args else ""
            args = [str(first), "<UNKNOWN ARGUMENTS LIST: {!s}>".format(ex)]
        if trb is None:
            trb = traceback.format_exception(*exc_info)
        self._send(Message.FAILED, jid, etype.__module__, etype.__name__, args, trb)

    def pong(self, jid=None):
        self._send(Message.PONG, jid)

    def error(self, msg, *args):
        self._send(Message.ERROR, msg % args if args else msg)

    def reconnect(self, msg, *args):
        self._send(Message.RECONNECT, msg % args if args else msg)

    def fatal(self, msg, *args):
        try:
            self.error(msg, *args)
        except (EOF, OSError):
            pass
        self.close()

    def close(self):
        self.sock.close()

    def read(self, size):
        return self.sock.read_msgpack(size, max_message_size(self.ctx.cfg.rpc))

    def peer(self):
        return _peer(self.sock)

    @property
    def peerid(self):
        return self.sock.peerid


def _peer(sock):
    try:
        return sock.peer
    except (AssertionError, OSError):
        return None


class RPCJob(object):
    """One call: runs the method in a task of its own."""

    def __init__(self, jid, connection, method, args, kwargs, stalled=None):
        if "job" in kwargs:
            raise ValueError("The keyword 'job' is reserved")
        self.id = jid
        self.connection = connection
        self.method = method
        self.args = tuple(args)
        self.kwargs = dict(kwargs)
        self.jid = "%s:%d" % (connection.sid, jid)
        self.task = None
        self.started = self.finished = None
        self.feedbacks = gevent.queue.Queue()
        self._stalled = stalled
        name = getattr(method, "__name__", "?")
        self.log = _PrefixedLog(connection.ctx.log.getChild("rpc.job"), {"prefix": "{%s:%s}" % (self.jid, name)})

    def start(self):
        self.started = time.time()
        self.task = gevent.spawn(self._run)

    def _run(self):
        try:
            result = self.method(*self.args, job=self, **self.kwargs)
        except gevent.GreenletExit:
            self.log.info("Killed (caught GreenletExit)")
            return
        except BaseException as ex:
            self.finished = time.time()
            if isinstance(ex, errors.SilentException):
                self.log.info("Method returned exception %s.%s(%s)", type(ex).__module__, type(ex).__name__,
                              ", ".join(map(repr, ex.args)))
            else:
                self.log.exception("Method failed")
            trb = ex.tb if getattr(ex, "propagate", False) and getattr(ex, "tb", None) else None
            try:
                self.connection.fail(self.id, sys.exc_info(), trb)
            except (EOF, OSError):
                if not self.connection.sock.closed:
                    raise
            return
        self.finished = time.time()
        self.log.debug("Finished (total time %0.4fs)", self.finished - self.started)
        try:
            self.connection.finish(self.id, result)
        except (EOF, OSError):
            if not self.connection.sock.closed:
                raise

    def state(self, value):
        try:
            self.connection.state(self.id, value)
        except (EOF, OSError):
            if self.connection.sock.closed:
                raise gevent.GreenletExit("Socket closed")
            raise

    def feedback(self, timeout=None):
        """The next value the client sent into this call."""
        return self.feedbacks.get(timeout=timeout)

    def stop(self, error=gevent.GreenletExit, reason=None):
        task = self.task
        if task is None or task.dead:
            return
        if self._stalled is not None:
            self._stalled.add(self.jid, task)
        if reason:
            self.log.info("Stopping: %s", reason)
        if task is gevent.getcurrent():
            raise error
        task.kill(error, block=True)

    def destroy(self, reason=None):
        if self.task is not None and not self.task.dead:
            self.stop(reason=reason)
        self.method = self.args = self.kwargs = None


class StalledJobs(object):
    """Jobs that were killed but whose methods have not unwound yet."""

    def __init__(self, timeout):
        self.timeout = timeout
        self._tasks = {}
        self._times = {}
        self._order = []

    def __len__(self):
        return len(self._tasks)

    def __contains__(self, name):
        return name in self._tasks

    def add(self, name, task, now=None):
        if name in self._tasks:
            return
        now = time.time() if now is None else now
        self._tasks[name] = task
        self._times[name] = now
        bisect.insort(self._order, (now, name))

    def remove(self, name):
        if name not in self._tasks:
            return
        del self._tasks[name]
        self._order.remove((self._times.pop(name), name))

    def expired(self, now=None):
        """Removes and returns the entries older than the time-out, oldest first."""
        now = time.time() if now is None else now
        result = []
        while self._order and self._order[0][0] + self.timeout < now:
            recorded, name = self._order.pop(0)
            del self._times[name]
            result.append((name, self._tasks.pop(name), recorded))
        return result


def _decorator(kind, name=None, original_func=None):
    def register(func):
        RPC._methods.setdefault(func.__module__, {})[name or func.__name__] = (kind, func, original_func or func)
        return func
    return register


def _job_parameter(func):
    try:
        parameters = list(inspect.signature(func).parameters.values())
    except (TypeError, ValueError):
        return None, False
    for index, parameter in enumerate(parameters):
        if parameter.name == "job":
            return index, parameter.default is not inspect.Parameter.empty
    return None, False


class RPC(object):
    """Dispatcher of one service: a subclass defines its remote methods with
    the decorators and is bound to connections by its handshake handler."""

    _methods = {}

    class Worker(object):
        """Reads and processes the messages of one connection."""

        def __init__(self, rpc, connection):
            self.rpc = rpc
            self.connection = connection
            self.jobs = {}
            self.task = None
            self._idle = None
            self.idle_timeout = rpc.ctx.cfg.rpc.idle_timeout
            self.log = connection.log

        # Idle timer ------------------------------------------------------

        def start_idle_timer(self):
            self.stop_idle_timer()
            if self.idle_timeout and self.task is not None:
                self._idle = gevent.get_hub().loop.timer(self.idle_timeout)
                self._idle.start(self._idle_expired)

        def _idle_expired(self):
            self.stop_idle_timer()
            if self.task is not None and not self.task.dead:
                self.task.kill(_IdleTimeout(self.idle_timeout), block=False)

        def stop_idle_timer(self):
            if self._idle is not None:
                self._idle.stop()
                self._idle.close()
                self._idle = None

        # Loop ------------------------------------------------------------

        def loop(self):
            reason = None
            try:
                while True:
                    got = False
                    for message in self.connection.read(self.rpc.ctx.cfg.rpc.receive_buffer):
                        got = True
                        self.process(message)
                    if not self.jobs:
                        break
                    if not got:
                        self.log.info("No data received from socket - connection closed by remote side.")
                        break
            except errors.Reconnect as ex:
                self.log.info("Gracefully stopped: %s", ex)
                reason = "RPC worker gracefully killed: %s" % (ex,)
                try:
                    self.connection.reconnect("RPC worker gracefully killed: %s", ex)
                except (EOF, OSError):
                    pass
            except gevent.GreenletExit as ex:
                reason = "RPC worker killed: %s" % (ex,)
                self.connection.fatal("RPC worker killed: %s", ex)
            except _IdleTimeout as ex:
                self.log.info("Connection was idle for %d seconds, closing", ex.seconds)
                reason = "Idle for %d seconds, closing connection" % ex.seconds
            except _socket.timeout:
                reason = "Connection timed out"
            except Exception as ex:
                self.log.exception("Unhandled exception on main loop")
                reason = "Error: %s" % (ex,)
                try:
                    self.connection.error("%s", ex)
                except (EOF, OSError):
                    pass
            finally:
                self.stop_idle_timer()
                for job in list(self.jobs.values()):
                    job.destroy(reason or "EOF")
                self.jobs.clear()
                self.rpc.drop_connection(self.connection.id)
                self.connection.close()

        def process(self, message):
            kind = message_kind(message)
            try:
                if kind == Message.PING:
                    pause = self.rpc.ctx.cfg.rpc.pingpong_sleep_seconds
                    if pause:
                        gevent.sleep(pause)
                    self.connection.pong(message[1] if len(message) > 1 else None)
                elif kind == Message.CALL:
                    self._call(message)
                elif kind == Message.FEEDBACK:
                    self.stop_idle_timer()
                    job = self.jobs.get(message[1])
                    if job is None:
                        self.connection.error("Job #%d not registered.", message[1])
                    else:
                        job.feedbacks.put(message[2])
                elif kind == Message.DROP:
                    job = self.jobs.pop(message[1], None)
                    if job is not None:
                        job.destroy("DROP requested")
                    if not self.jobs:
                        self.start_idle_timer()
                else:
                    self.log.warning("Got invalid message: %r", message)
                    self.connection.error("Not supported message %r", message)
            except (errors.Reconnect, gevent.GreenletExit, _IdleTimeout, EOF):
                raise
            except Exception as ex:
                self.log.exception("Failed to handle message %r", message)
                self.connection.error("Failed to handle message: %s", ex)

        def _call(self, message):
            self.stop_idle_timer()
            if self.rpc.stopping:
                raise errors.Reconnect("RPC stopping")
            jid = message[1]
            name, args, kwargs = message[2]
            method = self.rpc.handler(name)
            if method is None:
                self.connection.error("Handler for %r not registered", name)
                return
            if jid in self.jobs:
                self.connection.error("Job #%d already registered.", jid)
                return
            try:
                job = RPCJob(jid, self.connection, method, args or (), kwargs or {}, self.rpc.stalled_jobs)
            except Exception as ex:
                self.connection.error("Failed to create job: %s", ex)
                return
            self.jobs[jid] = job
            try:
                self.connection.register(jid)
                job.start()
            except Exception as ex:
                self.jobs.pop(jid, None)
                job.destroy()
                self.connection.error("Failed to add job: %s", ex)

    def __init__(self, ctx):
        self.ctx = ctx
        self.log = ctx.log.getChild("rpc")
        self.stopping = False
        self._connections = {}
        self._stopped = gevent.event.Event()
        self._watchdog = None
        self.stalled_jobs = None
        self._bound = {}
        self._own = RPC._methods.get(type(self).__module__)
        assert self._own, "No remote methods registered in {}".format(type(self).__module__)

    # Decorators ----------------------------------------------------------

    @staticmethod
    def _make(kind, name, original_func):
        if callable(name):
            return _decorator(kind)(name)
        return _decorator(kind, name, original_func)

    @staticmethod
    def simple(name=None):
        return RPC._make("simple", name, None)

    @staticmethod
    def generator(name=None, original_func=None):
        return RPC._make("generator", name, original_func)

    @staticmethod
    def dupgenerator(name=None, original_func=None):
        return RPC._make("dupgenerator", name, original_func)

    @staticmethod
    def full(name=None, original_func=None):
        return RPC._make("full", name, original_func)

    # Life ----------------------------------------------------------------

    def start(self):
        timeout = getattr(self.ctx, "stalled_jobs_timeout", None)
        if timeout:
            self.stalled_jobs = StalledJobs(timeout)
            self._watchdog = gevent.spawn(self._watch_stalled, timeout)
        return self

    def _watch_stalled(self, timeout):
        while True:
            gevent.sleep(timeout)
            stalled = self.stalled_jobs.expired()
            if stalled:
                self.on_stalled_jobs(stalled)

    def on_stalled_jobs(self, stalled):
        pass

    def stop(self, graceful=False):
        self.stopping = True
        for task, worker in list(self._connections.values()):
            if graceful and worker.jobs:
                continue
            task.kill(errors.Reconnect("RPC stopping") if graceful else gevent.GreenletExit(), block=False)
        if not self._connections:
            self._stopped.set()
        if self._watchdog is not None:
            self._watchdog.kill(block=False)
        return self

    def join(self, timeout=None):
        if self._watchdog is not None:
            self._watchdog.join(timeout)

    def wait_stopped(self, timeout=None):
        return self._stopped.wait(timeout)

    @property
    def stopped(self):
        return self._stopped.is_set()

    def get_connection_handler(self):
        return Connection.Handler(self.ctx, self, Server.AGE)

    def handler(self, name):
        bound = self._bound.get(name)
        if bound is None:
            entry = self._own.get(name)
            if entry is None:
                return None
            bound = self._bound[name] = _bind(self, *entry)
        return bound

    def add_connection(self, sock, sid):
        cfg = self.ctx.cfg.rpc
        if sock.family != _socket.AF_UNIX:
            sock.nodelay = cfg.socket_nodelay
        sock.send_buffer = cfg.socket_send_buffer
        sock.receive_buffer = cfg.socket_receive_buffer
        sock.timeout = cfg.socket_timeout
        connection = Connection(sid, self.ctx, sock)
        if sock.family == _socket.AF_UNIX:
            connection.log.debug("Connection accepted on unix socket")
        else:
            addr = sock.addr
            connection.log.debug("Connection accepted on %s:%d", addr[0], addr[1])
        worker = self.Worker(self, connection)
        task = gevent.Greenlet(self._run_worker, worker)
        worker.task = task
        self._connections[sid] = (task, worker)
        task.start()
        return connection

    def _run_worker(self, worker):
        try:
            worker.loop()
        except Exception as ex:
            worker.connection.fatal("(connection worker fatal) %s: %s", type(ex).__name__, ex)

    def drop_connection(self, sid):
        self._connections.pop(sid, None)
        if self.stopping and not self._connections:
            self._stopped.set()

    @property
    def counters(self):
        return {sid2str(sid): len(worker.jobs) for sid, (_, worker) in self._connections.items()}

    def kill_active_jobs(self, reason=""):
        for task, _ in list(self._connections.values()):
            task.kill(gevent.GreenletExit(reason), block=False)


def _bind(rpc, kind, func, original):
    index, has_default = _job_parameter(original)

    def call(*args, **kwargs):
        job = kwargs.pop("job")
        try:
            if kind == "simple":
                return func(rpc, *args, **kwargs)
            if kind == "full":
                if has_default or index is None:
                    kwargs["job"] = job
                else:
                    position = index - 1
                    args = args[:position] + (job,) + args[position:]
                return func(rpc, *args, **kwargs)
            if index is not None and has_default:
                kwargs["job"] = job
            return _drive(func(rpc, *args, **kwargs), job, kind == "dupgenerator")
        finally:
            if rpc.stalled_jobs is not None:
                rpc.stalled_jobs.remove(job.jid)

    call.__name__ = func.__name__
    return call


def _drive(gen, job, duplex):
    try:
        value = next(gen)
        while True:
            job.state(value)
            if duplex:
                feedback = job.feedback()
                value = next(gen) if feedback is None else gen.send(feedback)
            else:
                value = next(gen)
    except StopIteration as ex:
        return ex.value
    except errors.CallResult as ex:
        return ex.args[0] if ex.args else None
