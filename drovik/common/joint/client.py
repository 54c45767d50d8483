"""Client side of the joint RPC: one connection ("reactor") per server endpoint
shared by every call of the process, a reading loop that routes the server's
messages to the calls and keeps the connection alive, and the call handles."""

import errno
import importlib
import logging
import queue
import re
import socket as _socket
import sys
import threading
import time

from drovik.common.joint import Message, message_kind, max_message_size
from drovik.common.joint import errors
from drovik.common.joint.socket import EOF, Socket
from drovik.common.joint.utils import ConnectionHandler, sid2str

_LOG = logging.getLogger("rpc")
_MODULE_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$")
_SERVICE_PACKAGE = "drovik"


class RPCJob(object):
    """A call's state on the client: its id and the queue of its messages."""

    def __init__(self, jid, queue_):
        self.id = jid
        self.queue = queue_
        self.registered = False


class BaseReactor(object):
    """One connection to a server with its reading loop."""

    class AbortError(Exception):
        """Fed into a call, aborts the whole reactor."""

    _Queue = queue.Queue
    _Empty = queue.Empty

    def __init__(self, cfg, lock, event):
        self.cfg = cfg
        self.jid = 0
        self.age = None
        self.sid = None
        self.idle_timeout = cfg.client.idle_timeout
        self.jobs = {}
        self.sock = None
        self.lock = lock
        self._active = event
        self._stopped = False
        self._max_size = max_message_size(cfg.client)
        self.log = logging.getLogger("rpc.reactor")

    # Connecting ----------------------------------------------------------

    def _socket_module(self):
        return _socket

    def connect(self, host, port, age):
        ccfg = self.cfg.client
        module = self._socket_module()
        if port is None:
            raw = module.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
        else:
            raw = module.socket(_socket.AF_INET6, _socket.SOCK_STREAM)
            raw.setsockopt(_socket.IPPROTO_TCP, _socket.TCP_NODELAY, int(bool(ccfg.socket_nodelay)))
        raw.setsockopt(_socket.SOL_SOCKET, _socket.SO_SNDBUF, ccfg.socket_send_buffer)
        raw.setsockopt(_socket.SOL_SOCKET, _socket.SO_RCVBUF, ccfg.socket_receive_buffer)
        sock = self._wrap(raw)
        try:
            try:
                sock.connect(host, port, timeout=ccfg.connect_timeout)
            except _socket.timeout:
                raise errors.HandshakeTimeout(
                    "Connection attempt failed: no response from server in {}s".format(ccfg.connect_timeout))
            handler = ConnectionHandler(self.cfg, age)
            try:
                if handler.send_greetings(sock) is None:
                    raise errors.HandshakeTimeout("Timeout while sending greetings")
                server_age, sid = handler.handle_session(sock)
            except (EOF, ConnectionResetError):
                raise errors.HandshakeError("Server closed the connection on handshake.")
            if sid is None:
                raise errors.HandshakeTimeout("Handshake timed out: we were attemping to read")
        except BaseException:
            sock.close()
            raise
        self.sock = sock
        self.age = server_age
        self.sid = sid2str(sid)
        return self

    def _wrap(self, raw):
        return Socket(raw, gevent_mode=None)

    # State ---------------------------------------------------------------

    @property
    def active(self):
        return self._active.is_set() and not self._stopped

    @property
    def sock_fd(self):
        try:
            return self.sock.fileno()
        except (AttributeError, OSError):
            return None

    def stop(self):
        self._stopped = True
        if self.sock is not None:
            self.sock.close()
        self._active.clear()

    # Calls ---------------------------------------------------------------

    def call(self, name, args, kwargs):
        with self.lock:
            self.jid += 1
            jid = self.jid
            job = RPCJob(jid, self._Queue())
            self.jobs[jid] = job
            try:
                if name is None:
                    self.sock.write_msgpack([Message.PING, jid])
                else:
                    self.sock.write_msgpack([Message.CALL, jid, [name, list(args), dict(kwargs)]])
            except EOF:
                self._wait_loop(self.cfg.client.reactor_stop_timeout_after_eof)
                self.jobs.pop(jid, None)
                raise
            except BaseException:
                self.jobs.pop(jid, None)
                raise
        return job

    def _wait_loop(self, timeout):
        pass

    def feedback(self, jid, value):
        if isinstance(value, self.AbortError):
            self.abort(errors.RPCError("{%s:%d} Job requested reactor abort: %s" % (self.sid, jid, value)))
            return
        self.sock.write_msgpack([Message.FEEDBACK, jid, value])

    def ping(self):
        job = self.call(None, (), {})
        try:
            message = job.queue.get(timeout=self.cfg.client.ping_wait_time)
            if message_kind(message) != Message.PONG:
                raise errors.ProtocolError("Unexpected message response %r" % (message,))
            return message
        finally:
            with self.lock:
                self.jobs.pop(job.id, None)

    def drop(self, jid):
        with self.lock:
            if self.jobs.pop(jid, None) is None:
                return
            try:
                self.sock.write_msgpack([Message.DROP, jid])
            except Exception:
                pass
            if self.idle_timeout is None and not self.jobs:
                self.stop()

    def abort(self, message):
        self.stop()
        with self.lock:
            jobs, self.jobs = self.jobs, {}
        for job in jobs.values():
            job.queue.put(message)

    # Reading loop --------------------------------------------------------

    def _loop(self):
        ccfg = self.cfg.client
        last_message = 0
        last_ping = time.time()
        ping_sent = False
        self._active.set()
        try:
            while True:
                self.sock.timeout = ccfg.ping_wait_time if ping_sent else ccfg.ping_tick_time
                for message in self.sock.read_msgpack(ccfg.receive_buffer, self._max_size):
                    now = time.time()
                    last_message = now
                    ping_sent = False
                    kind = message_kind(message)
                    if kind == Message.PONG and len(message) > 1 and message[1] is None:
                        self.sock.timeout = ccfg.ping_tick_time
                        continue
                    if kind in (Message.ERROR, Message.RECONNECT):
                        with self.lock:
                            jobs = list(self.jobs.values())
                        for job in jobs:
                            job.queue.put(message)
                    elif kind in Message.Group.CALL_RESPONSES:
                        job = self.jobs.get(message[1])
                        if job is None:
                            self.log.warning("{%s} Message for an unknown job: %r", self.sid, message)
                        else:
                            job.queue.put(message)
                    else:
                        raise errors.ProtocolError("Unknown message %r" % (message,))
                    if now - last_ping > ccfg.ping_tick_time:
                        self.sock.write_msgpack([Message.PING])
                        last_ping = now
                        ping_sent = True
                if self._stopped:
                    return
                now = time.time()
                if ping_sent:
                    self.abort(errors.ServerUnavailable("Server has gone away."))
                    return
                if not self.jobs and (self.idle_timeout is None or now - last_message > self.idle_timeout):
                    self.abort(errors.RPCError("Reactor stopped because of idle timeout."))
                    return
                self.sock.write_msgpack([Message.PING])
                last_ping = now
                ping_sent = True
        except Exception as ex:
            self.abort(ex)
        except BaseException as ex:
            self.abort(errors.RPCError(
                "reactor stopped with unknown exception of type %s: %s" % (type(ex).__name__, ex)))
            raise


class ThreadedReactor(BaseReactor):
    """Reactor whose reading loop is a daemon thread."""

    def __init__(self, cfg):
        super(ThreadedReactor, self).__init__(cfg, threading.RLock(), threading.Event())
        self._thread = None

    def _wrap(self, raw):
        return Socket(raw, gevent_mode=False)

    def start(self):
        self._thread = threading.Thread(target=self._loop, name="Joint reactor", daemon=True)
        self._thread.start()
        self._active.wait()
        return self

    def _wait_loop(self, timeout):
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout)

    def stop(self):
        super(ThreadedReactor, self).stop()
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(10)
            assert not thread.is_alive(), "Reactor thread did not end"


class GeventReactor(BaseReactor):
    """Reactor whose reading loop is a cooperative task."""

    def __init__(self, cfg):
        import gevent.event
        import gevent.lock
        import gevent.queue
        super(GeventReactor, self).__init__(cfg, gevent.lock.RLock(), gevent.event.Event())
        self._Queue = gevent.queue.Queue
        self._Empty = gevent.queue.Empty
        self._task = None

    def _socket_module(self):
        import gevent.socket
        return gevent.socket

    def _wrap(self, raw):
        return Socket(raw, gevent_mode=True)

    def start(self):
        import gevent
        self._task = gevent.spawn(self._loop)
        self._active.wait()
        return self

    def _wait_loop(self, timeout):
        if self._task is not None:
            self._task.join(timeout)


def _find_remote_class(module, name):
    """The exception class a server named, looked up only among the service's
    own modules; None unless it is an exception class."""
    if not (isinstance(module, str) and isinstance(name, str) and _MODULE_NAME.match(module)
            and name.isidentifier()):
        return None
    candidates = [module] if module == _SERVICE_PACKAGE or module.startswith(_SERVICE_PACKAGE + ".") \
        else [_SERVICE_PACKAGE + "." + module]
    for candidate in candidates:
        try:
            mod = sys.modules.get(candidate) or importlib.import_module(candidate)
        except Exception:
            continue
        cls = getattr(mod, name, None)
        if isinstance(cls, type) and issubclass(cls, Exception):
            return cls
    return None


_remote_classes = {}


def remote_error(sid, message):
    """The exception of a FAILED message: of a class deriving from the named
    service class and ServerError when there is one, else a plain ServerError."""
    _, jid, module, name, args, tb = (list(message) + [None] * 6)[:6]
    kwargs = dict(sid=sid, jid=jid, module=module, cls=name, tb=tb, propagate=True)
    if not isinstance(args, (list, tuple)):
        args = [args]
    cls = _find_remote_class(module, name)
    if cls is not None:
        combined = _remote_classes.get(cls)
        if combined is None:
            bases = (cls,) if issubclass(cls, errors.ServerError) else (cls, errors.ServerError)
            try:
                combined = type(cls.__name__, bases, {
                    "__module__": cls.__module__, "__init__": errors.ServerError.__init__,
                    "__str__": errors.ServerError.__str__, "__reduce__": errors.ServerError.__reduce__})
            except TypeError:
                combined = None
            _remote_classes[cls] = combined
        if combined is not None:
            return combined(*args, **kwargs)
    return errors.ServerError(*args, **kwargs)


class RPCClientBase(object):
    """A client of one endpoint: `port` None makes `host` a Unix socket path.
    All clients of the process share one reactor per endpoint."""

    AGE = 1
    _reactors = {}
    _lock = None
    _Reactor = None

    class Call(object):
        """A handle of one remote call."""

        def __init__(self, reactor, job, timeout=None, registration_timeout=None):
            self.reactor = reactor
            self.job = job
            self.timeout = timeout
            self.registration_timeout = registration_timeout
            self._last = None
            self._dropped = False

        @property
        def sid(self):
            return self.reactor.sid

        @property
        def jid(self):
            return self.job.id

        def _set_timeout(self, timeout):
            if timeout is not None:
                self.timeout = None if timeout < 0 else timeout

        def _get(self):
            remaining = self.timeout
            if not self.job.registered:
                wait = self.registration_timeout if remaining is None else min(remaining, self.registration_timeout)
            else:
                wait = remaining
            started = time.time()
            try:
                message = self.job.queue.get(timeout=None if wait is None else max(wait, 0))
            except self.reactor._Empty:
                message = None
            if remaining is not None:
                self.timeout = max(0, remaining - (time.time() - started))
            if message is None:
                if not self.job.registered:
                    raise errors.CallTimeout(
                        "Job registration timed out (we wait %d secs)" % self.registration_timeout)
                raise errors.CallTimeout("Job completion wait timed out")
            if isinstance(message, BaseException):
                raise message
            kind = message_kind(message)
            if kind == Message.RECONNECT:
                raise errors.Reconnect(message[1] if len(message) > 1 else "")
            if kind == Message.ERROR:
                raise errors.CallError("Server-side error: %s" % (message[1] if len(message) > 1 else ""))
            if kind == Message.REGISTERED:
                self.job.registered = True
                return self._get()
            if kind == Message.FAILED:
                raise remote_error(self.reactor.sid, message)
            if not self.job.registered:
                self.reactor.feedback(self.job.id, self.reactor.AbortError("Packets sequence broken."))
                raise errors.ProtocolError("Expected registration rpc message, got %r instead" % (message,))
            return message

        def wait(self, timeout=None):
            self._set_timeout(timeout)
            try:
                while True:
                    if self._last is not None:
                        message, self._last = self._last, None
                    else:
                        message = self._get()
                    kind = message_kind(message)
                    if kind == Message.STATE:
                        continue
                    if kind == Message.COMPLETE:
                        return message[2]
                    raise errors.ProtocolError("Bad data %r" % (message,))
            finally:
                self.drop()

        def drop(self):
            if not self._dropped:
                self._dropped = True
                self.reactor.drop(self.job.id)

        def iter(self, timeout=None):
            self._set_timeout(timeout)
            return self

        def __iter__(self):
            return self

        def __next__(self):
            if self._last is not None:
                raise StopIteration
            message = self._get()
            if message_kind(message) == Message.STATE:
                return message[2]
            self._last = message
            raise StopIteration

        next = __next__

        def send(self, feedback):
            self.reactor.feedback(self.job.id, feedback)

        @property
        def generator(self):
            def states():
                for value in self:
                    answer = yield value
                    self.send(answer)
            return states()

        def __del__(self):
            try:
                self.drop()
            except Exception:
                pass

    def __init__(self, cfg, host, port):
        self.cfg = cfg
        self._host = host
        self._port = port
        self._key = "unix:%s" % host if port is None else "%s:%d" % (host, port)

    @property
    def host(self):
        return self._host

    @property
    def port(self):
        return self._port

    def connect(self):
        reactor = self._reactors.get(self._key)
        if reactor is not None and reactor.active:
            return reactor
        with self._lock:
            reactor = self._reactors.get(self._key)
            if reactor is not None and reactor.active:
                return reactor
            reactor = self._Reactor(self.cfg)
            self._reactors[self._key] = reactor
            reactor.connect(self._host, self._port, self.AGE)
            reactor.start()
            _LOG.debug("Reactor %r of age %r connected on fd %r", reactor.sid, reactor.age, reactor.sock_fd)
            return reactor

    def disconnect(self):
        reactor = self._reactors.pop(self._key, None)
        if reactor is not None:
            reactor.idle_timeout = None
            if not reactor.jobs:
                reactor.stop()

    def ping(self):
        return self.connect().ping()

    def call(self, name, *args, **kwargs):
        reactor = self.connect()
        job = reactor.call(name, args, kwargs)
        return self.Call(reactor, job, registration_timeout=self.cfg.client.job_registration_timeout)

    def stop(self):
        reactor = self._reactors.get(self._key)
        if reactor is not None:
            reactor.stop()


class RPCClient(RPCClientBase):
    _lock = threading.Lock()
    _Reactor = ThreadedReactor


class RPCClientGevent(RPCClientBase):
    _Reactor = GeventReactor

    class _LazySemaphore(object):
        _sem = None

        def __enter__(self):
            if self._sem is None:
                import gevent.lock
                type(self)._sem = gevent.lock.Semaphore(1)
            return self._sem.__enter__()

        def __exit__(self, *exc):
            return self._sem.__exit__(*exc)

    _lock = _LazySemaphore()


class BaseServiceClient(object):
    """Base of a service's client: waits for the service to appear and repeats
    calls the server asked to repeat on a new connection. A subclass sets
    `_srv` (an RPCClientBase) and `_config`."""

    SERVICE_APPEARANCE_WAIT = 60
    _srv = None
    _config = None
    _RETRIED_ERRNOS = (errno.ENOENT, errno.ECONNREFUSED, errno.EAGAIN)

    def __init__(self, logger=None):
        self.logger = logger or logging.getLogger(type(self).__name__)

    def __getstate__(self):
        return {}

    def __setstate__(self, state):
        self.__init__()

    def _reactor(self):
        deadline = time.time() + self.SERVICE_APPEARANCE_WAIT
        pause = 0.1
        while time.time() < deadline:
            try:
                return self._srv.connect()
            except errors.HandshakeError:
                pass
            except OSError as ex:
                if ex.errno not in self._RETRIED_ERRNOS:
                    raise
            time.sleep(min(pause, max(0, deadline - time.time())))
            pause = min(pause * 55 / 34, 1)
        return self._srv.connect()

    def __call__(self, method, *args, **kwargs):
        censored = kwargs.pop("__censored", False)
        no_wait = kwargs.pop("__no_wait", False)
        while True:
            reactor = self._reactor()
            if method is None:
                return None
            if censored:
                self.logger.debug("{%s:%s} Calling remote method %s(...)", reactor.sid, reactor.jid + 1, method)
            else:
                self.logger.debug("{%s:%s} Calling remote method %s(%r, %r)", reactor.sid, reactor.jid + 1, method,
                                  args, kwargs)
            try:
                call = self._srv.call(method, *args, **kwargs)
                return call if no_wait else call.wait()
            except errors.Reconnect:
                self.logger.info("Server asked to reconnect it.")
                self._srv.disconnect()

    def ping(self, obj):
        return self("ping", obj)

    def shutdown(self):
        return self("shutdown")
