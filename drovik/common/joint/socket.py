"""Socket wrapper of the joint RPC: whole reads and writes against one deadline,
time-outs reported as None, and a streaming msgpack reader."""

import collections
import errno
import socket as _socket
import struct
import sys
import threading
import time

import msgpack

from drovik.common.joint import DEFAULT_MAX_MESSAGE_SIZE
from drovik.common.joint.errors import ProtocolError

_UNPACKER_LIMIT = 2147483647

PeerId = collections.namedtuple("PeerId", ("pid", "uid", "gid"))

_SO_PEERCRED = 17
_LOCAL_PEERCRED = 1
_XUCRED = struct.Struct("=IIh2x16I")


class EOF(Exception):
    """The peer closed the stream."""


class _NoLock(object):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def _timed_out(error):
    return isinstance(error, _socket.timeout) or "timed out" in str(error)


def _locked(method):
    def wrapper(self, *args, **kwargs):
        with self._lock:
            return method(self, *args, **kwargs)
    wrapper.__name__ = method.__name__
    wrapper.__doc__ = method.__doc__
    return wrapper


def _parse_xucred(data):
    if len(data) < _XUCRED.size:
        return PeerId(None, None, None)
    fields = _XUCRED.unpack(data[:_XUCRED.size])
    uid, ngroups, groups = fields[1], fields[2], fields[3:]
    return PeerId(None, uid, list(groups[:max(ngroups, 0)]))


class Socket(object):
    """Wraps a stream socket. `gevent_mode` true locks with a cooperative
    semaphore, false with a thread lock, None not at all. `read`, `write`,
    `close`, `bind` and `connect` hold the lock; `recv`, `send` and
    `read_msgpack` do not, so that one thread of control can wait for messages
    while another one writes."""

    def __init__(self, sock, gevent_mode=False):
        self._sock = sock
        self._closed = False
        self._peerid = None
        if gevent_mode:
            import gevent.lock
            self._lock = gevent.lock.Semaphore(1)
        elif gevent_mode is None:
            self._lock = _NoLock()
        else:
            self._lock = threading.Lock()
        self._bound = False
        self._connected = False
        try:
            name = sock.getsockname()
            self._bound = name == "" or name == b"" or (isinstance(name, tuple) and name[1] != 0)
        except OSError:
            pass
        try:
            sock.getpeername()
            self._connected = True
        except OSError as ex:
            if ex.errno not in (errno.ENOTCONN, errno.EINVAL):
                raise

    # Properties ----------------------------------------------------------

    @property
    def sock(self):
        return self._sock

    @property
    def closed(self):
        return self._closed

    def fileno(self):
        return self._sock.fileno()

    @property
    def addr(self):
        assert self._bound or self._connected, "Bind first"
        return self._sock.getsockname()

    @property
    def peer(self):
        assert self._connected, "Connect first"
        peer = self._sock.getpeername()
        return peer.decode("utf-8", "replace") if isinstance(peer, bytes) else peer

    @property
    def family(self):
        return self._sock.family

    @property
    def nodelay(self):
        return bool(self._sock.getsockopt(_socket.IPPROTO_TCP, _socket.TCP_NODELAY))

    @nodelay.setter
    def nodelay(self, value):
        self._sock.setsockopt(_socket.IPPROTO_TCP, _socket.TCP_NODELAY, int(bool(value)))

    @property
    def send_buffer(self):
        return self._sock.getsockopt(_socket.SOL_SOCKET, _socket.SO_SNDBUF)

    @send_buffer.setter
    def send_buffer(self, value):
        self._sock.setsockopt(_socket.SOL_SOCKET, _socket.SO_SNDBUF, value)

    @property
    def receive_buffer(self):
        return self._sock.getsockopt(_socket.SOL_SOCKET, _socket.SO_RCVBUF)

    @receive_buffer.setter
    def receive_buffer(self, value):
        self._sock.setsockopt(_socket.SOL_SOCKET, _socket.SO_RCVBUF, value)

    @property
    def timeout(self):
        return self._sock.gettimeout()

    @timeout.setter
    def timeout(self, value):
        self._sock.settimeout(value)

    @property
    def peerid(self):
        """The peer's credentials (pid, uid, gid) as the kernel reports them."""
        if self._peerid is None:
            self._peerid = self._read_peerid()
        return self._peerid

    def _read_peerid(self):
        from drovik.common import platform as common_platform
        if sys.platform.startswith("linux") and not common_platform.on_wsl():
            data = self._sock.getsockopt(_socket.SOL_SOCKET, _SO_PEERCRED, struct.calcsize("3i"))
            return PeerId(*struct.unpack("3i", data))
        if sys.platform == "darwin":
            return _parse_xucred(self._sock.getsockopt(0, _LOCAL_PEERCRED, _XUCRED.size))
        return PeerId(None, None, None)

    # Life ----------------------------------------------------------------

    @_locked
    def close(self, shutdown=_socket.SHUT_RDWR):
        if self._closed:
            return
        self._closed = True
        try:
            self._sock.shutdown(shutdown)
        except OSError:
            pass
        self._sock.close()

    @_locked
    def bind(self, host, port):
        self._sock.bind((host, port))
        self._bound = True

    @_locked
    def connect(self, host, port, timeout=None):
        old = self._sock.gettimeout()
        self._sock.settimeout(timeout)
        try:
            self._sock.connect(host if port is None else (host, port))
        finally:
            self._sock.settimeout(old)
        self._connected = True

    # Single calls --------------------------------------------------------

    def _single(self, call, timeout):
        if timeout is not None and timeout < 0:
            return None
        old = self._sock.gettimeout()
        if timeout is not None:
            self._sock.settimeout(timeout)
        try:
            while True:
                try:
                    return call()
                except InterruptedError:
                    continue
                except OSError as ex:
                    if _timed_out(ex):
                        return None
                    raise
        finally:
            if timeout is not None and not self._closed:
                self._sock.settimeout(old)

    def recv(self, readby=8192, timeout=None):
        return self._single(lambda: self._sock.recv(readby), timeout)

    def send(self, data, timeout=None):
        try:
            return self._single(lambda: self._sock.send(data), timeout)
        except BrokenPipeError:
            raise EOF("Broken pipe")

    # Whole reads and writes ----------------------------------------------

    @_locked
    def read(self, count, readby=8192, timeout=None, raiseEof=True):
        """Exactly `count` bytes, None on time-out; end of stream raises EOF
        (or returns what was read with `raiseEof` false)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        chunks = []
        left = count
        while left > 0:
            remains = None if deadline is None else deadline - time.monotonic()
            if remains is not None and remains <= 0:
                return None
            try:
                data = self.recv(min(readby, left), remains)
            except ConnectionResetError:
                data = b""
            if data is None:
                return None
            if not data:
                if raiseEof:
                    raise EOF("End of stream after {} of {} bytes".format(count - left, count))
                break
            chunks.append(data)
            left -= len(data)
        return b"".join(chunks)

    @_locked
    def write(self, data, timeout=None):
        """Writes all of `data`: the count written, None on time-out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        view = memoryview(data)
        sent = 0
        while sent < len(view):
            remains = None if deadline is None else deadline - time.monotonic()
            if remains is not None and remains <= 0:
                return None
            count = self.send(view[sent:], remains)
            if not count:
                return None
            sent += count
        return sent

    def write_msgpack(self, obj, timeout=None):
        return self.write(msgpack.packb(obj, use_bin_type=True), timeout=timeout)

    def read_msgpack(self, readby=8192, max_size=DEFAULT_MAX_MESSAGE_SIZE):
        """Yields incoming messages until the peer closes the stream, a read
        times out or the socket is closed. A message larger than `max_size`
        bytes raises ProtocolError. Sending a true value makes it yield 0 and end."""
        limit = min(max_size, _UNPACKER_LIMIT)
        unpacker = msgpack.Unpacker(
            raw=False, use_list=True, strict_map_key=False, max_buffer_size=max_size + readby,
            max_str_len=limit, max_bin_len=limit, max_array_len=limit, max_map_len=limit, max_ext_len=limit)
        while True:
            try:
                data = self._sock.recv(readby)
            except InterruptedError:
                continue
            except OSError as ex:
                if _timed_out(ex) or ex.errno in (errno.EBADF, errno.ECONNRESET) or self._closed:
                    return
                raise
            if not data:
                return
            try:
                unpacker.feed(data)
            except msgpack.BufferFull:
                raise ProtocolError("Message exceeds the limit of {} bytes".format(max_size))
            try:
                for obj in unpacker:
                    if (yield obj):
                        yield 0
                        return
            except (ValueError, msgpack.ExtraData, msgpack.FormatError, msgpack.StackError) as ex:
                raise ProtocolError("Malformed message stream: {}".format(ex))
