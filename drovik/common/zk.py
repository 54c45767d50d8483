"""One ZooKeeper connection per process with named locks under the configured
root, or an inert stand-in when the installation has no ZooKeeper.

    with Zookeeper() as zk:
        with zk.lock("jobs", "cleaner"):
            ...
"""

import logging
import socket
import time

from drovik.common.patterns import SingletonMeta

_ATTEMPTS = 9
_START_TIMEOUT = 30


def _settings():
    from drovik.common.config import Registry
    return Registry()


def _neighbours(this, hosts):
    from drovik.common.hardware import HostInfo
    return HostInfo.neighbours(this, hosts)


class _ZookeeperBase(object):
    def __init__(self, logger=None):
        self.config = _settings().common.zookeeper
        self.enabled = bool(self.config.enabled)
        self.client = None
        self._connecting = None
        self.logger = (logger or logging.getLogger()).getChild(__name__)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class Zookeeper(_ZookeeperBase, metaclass=SingletonMeta):
    """The process-wide ZooKeeper helper (DummyZookeeper when it is disabled)."""

    def __new__(cls, *args, **kwargs):
        if cls is Zookeeper and not _settings().common.zookeeper.enabled:
            return DummyZookeeper(*args, **kwargs)
        return super(Zookeeper, cls).__new__(cls)

    @staticmethod
    def hosts(hosts):
        entries = [entry for entry in hosts.split(";") if entry]
        return ",".join(_neighbours(_settings().this, entries))

    def _make_client(self, hosts):
        from kazoo.client import KazooClient
        return KazooClient(hosts=hosts, randomize_hosts=False)

    def _listener(self, state):
        extra = ""
        client = self.client or self._connecting
        if state == "CONNECTED" and client is not None:
            extra = " Session ID is 0x{:x}".format(client.client_id[0])
        self.logger.info("Zookeeper state has changed to '%s'.%s", state, extra)

    def start(self):
        if self.client is not None:
            return
        hosts = self.hosts(self.config.hosts)
        self.logger.info("Connecting to Zookeper at '%s', locks root '%s'", hosts, self.config.root)
        try:
            for attempt in range(1, _ATTEMPTS + 1):
                self._connecting = self._make_client(hosts)
                self._connecting.add_listener(self._listener)
                try:
                    self._connecting.start(timeout=_START_TIMEOUT)
                    break
                except Exception:
                    self.logger.exception("Zookeper start attempt {}/{} failed".format(attempt, _ATTEMPTS + 1))
                    time.sleep(2 * attempt)
            else:
                self._connecting.start()
            self.client = self._connecting
        finally:
            self._connecting = None

    def stop(self):
        self.logger.info("Stopping Zookeper")
        client, self.client = self.client, None
        if client is None:
            return
        try:
            client.stop()
        except Exception:
            self.logger.exception("Error stopping Zookeeper client")

    def restart(self):
        self.client.restart()

    def state(self):
        return self.client.state

    def _locks_path(self, *parts):
        return "/".join((self.config.root + "/locks",) + tuple(str(part) for part in parts))

    def lock(self, *args):
        path = self._locks_path(*args)
        self.client.ensure_path(path)
        return self.client.Lock(path, socket.getfqdn())

    def list(self, subdir="jobs"):
        if self.client is None:
            return None
        base = self._locks_path(subdir)
        return {child: self.client.Lock(base + "/" + child).contenders()
                for child in self.client.get_children(base)}


class _FakeClient(object):
    state = "CONNECTED"
    connected = True
    client_id = (1, b"")


class _NoLock(object):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def acquire(self, *args, **kwargs):
        return True

    def release(self):
        return True


class DummyZookeeper(_ZookeeperBase):
    """The same interface without ZooKeeper: locks that do nothing."""

    def start(self):
        self.client = _FakeClient()

    def stop(self):
        self.client = None

    def restart(self):
        pass

    def state(self):
        return "CONNECTED"

    def lock(self, *args):
        return _NoLock()

    def list(self, *args):
        return {}
