"""Joint RPC servers for tests: a dispatcher running in a gevent hub of its own
thread, reached by the test's threaded clients."""

import os
import threading

from drovik.common.config import RegistryBase

MAGIC = 0x4A4F494E


def settings(unix=None, magic=MAGIC, **overrides):
    """A joint service's settings section (`rpc`, `rpc.client`, `server`)."""
    data = {
        "rpc": {
            "connection_magic": magic, "handshake_send_timeout": 5, "handshake_receive_timeout": 5,
            "idle_timeout": 3600, "socket_nodelay": True, "socket_send_buffer": 131072,
            "socket_receive_buffer": 131072, "socket_timeout": 300, "receive_buffer": 16384,
            "uid_generation_tries": 10, "pingpong_sleep_seconds": 0,
            "client": {
                "connect_timeout": 5, "socket_nodelay": True, "socket_send_buffer": 131072,
                "socket_receive_buffer": 131072, "idle_timeout": 3600, "ping_tick_time": 60,
                "ping_wait_time": 60, "receive_buffer": 16384, "job_registration_timeout": 60,
                "reactor_stop_timeout_after_eof": 0.1,
            },
        },
        "server": {"unix": unix, "host": None, "port": None, "backlog": 16, "mode": 0o600},
    }
    return RegistryBase.query(data, overrides=overrides)


class ServerThread(object):
    """Runs `rpc_class` behind a joint Server in a thread with its own gevent hub."""

    def __init__(self, rpc_class, cfg, ctx_class=None, **ctx_attrs):
        self.rpc_class = rpc_class
        self.cfg = cfg
        self.ctx_class = ctx_class
        self.ctx_attrs = ctx_attrs
        self.rpc = self.server = self.hub = None
        self._ready = threading.Event()
        self._error = None
        self._thread = threading.Thread(target=self._run, name="joint test server", daemon=True)

    @property
    def path(self):
        return self.cfg.server.unix

    def _run(self):
        import gevent
        import gevent.event
        from drovik.common import joint
        from drovik.common.joint import server
        try:
            self.hub = gevent.get_hub()
            self._done = gevent.event.Event()
            ctx = (self.ctx_class or joint.Context)(self.cfg)
            for key, value in self.ctx_attrs.items():
                setattr(ctx, key, value)
            self.rpc = self.rpc_class(ctx).start()
            self.server = server.Server(ctx)
            self.server.register_connection_handler(self.rpc.get_connection_handler())
            self.server.start()
        except BaseException as ex:
            self._error = ex
            self._ready.set()
            return
        self._ready.set()
        self._done.wait()
        self.server.stop()
        self.rpc.stop()

    def start(self):
        self._thread.start()
        self._ready.wait(30)
        if self._error is not None:
            raise self._error
        return self

    def run_in_hub(self, func, *args):
        """Runs `func` in the server's hub and waits for its result."""
        done = threading.Event()
        result = []

        def call():
            import gevent
            def body():
                try:
                    result.append((True, func(*args)))
                except BaseException as ex:
                    result.append((False, ex))
                done.set()
            gevent.spawn(body)
        self.hub.loop.run_callback_threadsafe(call)
        done.wait(30)
        ok, value = result[0]
        if not ok:
            raise value
        return value

    def stop(self):
        if self.hub is not None and self._thread.is_alive():
            self.hub.loop.run_callback_threadsafe(self._done.set)
        self._thread.join(30)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def unix_path(directory, name="joint.sock"):
    return os.path.join(str(directory), name)
