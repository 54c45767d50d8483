"""Stand-ins for the services drovik.common talks to, for its tests: a loopback
HTTP server answering from a script (the REST API under /api/v1.0, the
service-ticket tool under /brenn), a ZooKeeper client, and settings files."""

import json
import os
import stat
import time
import types
from urllib.parse import parse_qs, urlsplit

import yaml

from library.python.testing.trees import snapshot


class Request(object):
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        parts = urlsplit(target)
        self.path = parts.path
        self.query = parse_qs(parts.query, keep_blank_values=True)
        self.headers = {name.lower(): value for name, value in headers}
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "<{} {}>".format(self.method, self.target)


class HttpFake(object):
    """A loopback HTTP server. `respond(request)` gives (status, body[, headers]);
    a dict or list body is sent as JSON. Every request is kept in `requests`.
    With `tls` (certificate and key files, see `loopback_certificate`) it
    speaks HTTPS."""

    def __init__(self, respond=None, tls=None):
        from __tests__.library.python.ssh_sign.tests.fake_http import FakeHttpService
        self.respond = respond or (lambda request: (200, {}))
        self.requests = []
        context = None
        if tls is not None:
            import ssl
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
        self._service = FakeHttpService(self._dispatch, ssl_context=context)
        self.url = self._service.url
        self.port = int(self.url.rsplit(":", 1)[1])

    def _dispatch(self, raw):
        request = Request(raw.method, raw.target, raw.headers.items(), raw.body)
        self.requests.append(request)
        return self.respond(request)

    def close(self):
        self._service.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class RestFake(HttpFake):
    """The service's REST API under /api/v1.0: answers come from a list of
    scripted (status, body[, headers]) consumed one per request, the last one
    repeating."""

    def __init__(self, answers=((200, {}),)):
        self.answers = list(answers)
        super(RestFake, self).__init__(self._next)
        self.api = self.url + "/api/v1.0"

    def _next(self, request):
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


class TicketToolFake(HttpFake):
    """The local service-ticket tool under /brenn: issues tickets for known
    aliases, checks them, and refuses requests without its access token."""

    def __init__(self, access_token, tickets, errors=None, valid=("good",)):
        self.access_token = access_token
        self.tickets = dict(tickets)
        self.errors = dict(errors or {})
        self.valid = set(valid)
        super(TicketToolFake, self).__init__(self._answer)

    def _answer(self, request):
        if request.headers.get("authorization") != self.access_token:
            return 403, {"error": "wrong access token"}
        if request.path == "/brenn/tickets":
            answer = {}
            for alias in request.query["dsts"][0].split(","):
                if alias in self.errors:
                    answer[alias] = {"error": self.errors[alias]}
                elif alias in self.tickets:
                    answer[alias] = {"ticket": self.tickets[alias]}
            return 200, answer
        if request.path in ("/brenn/checksrv", "/brenn/checkusr"):
            header = "x-vq-service-ticket" if request.path.endswith("srv") else "x-vq-user-ticket"
            ticket = request.headers.get(header)
            if ticket not in self.valid:
                return 403, {"error": "invalid ticket " + str(ticket)}
            return 200, {"src": 42, "dst": request.query.get("dst", [None])[0]}
        return 404, {"error": "no such handler"}


class Clock(object):
    """A clock for code that pauses: every pause is recorded and moves the clock on at once."""

    def __init__(self, now=1000.0):
        self.now = now
        self.pauses = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.pauses.append(seconds)
        self.now += seconds

    def time_module(self):
        """The time module as code that imported it sees it, on this clock."""
        fake = types.SimpleNamespace(**{name: getattr(time, name) for name in dir(time) if not name.startswith("_")})
        fake.time = fake.monotonic = self.time
        fake.sleep = self.sleep
        return fake


class FakeKazooClient(object):
    """A ZooKeeper client stand-in with the calls the wrapper makes: starts fail
    while `failures` is positive, nodes live in a dictionary."""

    instances = []

    def __init__(self, hosts, failures=0):
        self.hosts = hosts
        self.failures = failures
        self.listeners = []
        self.state = "LOST"
        self.client_id = (0x1F2E, b"")
        self.nodes = set()
        self.start_timeouts = []
        self.stopped = False
        self.locks = {}
        FakeKazooClient.instances.append(self)

    def add_listener(self, listener):
        self.listeners.append(listener)

    def start(self, timeout=15):
        self.start_timeouts.append(timeout)
        if self.failures > 0:
            self.failures -= 1
            raise RuntimeError("connection refused by the stand-in")
        self.state = "CONNECTED"
        for listener in self.listeners:
            listener("CONNECTED")

    def stop(self):
        self.stopped = True
        self.state = "LOST"

    def restart(self):
        self.stop()
        self.start()

    def ensure_path(self, path):
        parts = path.strip("/").split("/")
        for index in range(1, len(parts) + 1):
            self.nodes.add("/" + "/".join(parts[:index]))

    def get_children(self, path):
        prefix = path.rstrip("/") + "/"
        return sorted({node[len(prefix):].split("/")[0] for node in self.nodes if node.startswith(prefix)})

    def Lock(self, path, identifier=None):
        lock = self.locks.get(path)
        if lock is None:
            lock = self.locks[path] = FakeLock(path)
        if identifier is not None:
            lock.contender_ids.append(identifier)
        return lock


class FakeLock(object):
    def __init__(self, path):
        self.path = path
        self.contender_ids = []

    def contenders(self):
        return list(self.contender_ids)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def loopback_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and its key, written into
    `directory`: (certificate file, key file). A client trusts the server when
    it takes the certificate file as its CA bundle."""
    import subprocess
    cert, key = os.path.join(str(directory), "loopback.pem"), os.path.join(str(directory), "loopback.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
    return cert, key


def use_settings(monkeypatch, directory, data):
    """Makes the registry read `data` as the installation's settings file; returns
    its path. The registry is rebuilt on next use."""
    path = os.path.join(str(directory), "settings.yaml")
    with open(path, "w") as f:
        yaml.safe_dump(data, f)
    monkeypatch.setenv("DROVIK_CONFIG", path)
    reset_registry()
    return path


def reset_registry():
    from drovik.common.config import Registry
    del Registry.instance


def need(condition, what):
    """Skips a test when the host lacks a tool, privilege or facility (named by
    `what`), except under CI=true, where it must be there."""
    import pytest
    if not condition:
        if os.environ.get("CI") == "true":
            pytest.fail("required for this test under CI: " + what)
        pytest.skip("not available: " + what)


class PlantedLinks(object):
    """A directory that every user can write (mode 1777, as /tmp) where links to
    files elsewhere are put at the names a program writes, by another user when
    the tests run as root; `untouched()` tells whether every target keeps its
    content and mode, and `written(name)` where the program wrote instead."""

    OTHER_UID = 4242

    def __init__(self, top):
        self.shared = os.path.join(str(top), "shared")
        self._elsewhere = os.path.join(str(top), "elsewhere")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        os.mkdir(self._elsewhere)
        self._targets = {}

    def plant(self, name):
        """A link at `name` in the shared directory to a file of this user (0644); its path."""
        target = os.path.join(self._elsewhere, name)
        with open(target, "wb") as f:
            f.write(b"target of " + name.encode())
        os.chmod(target, 0o644)
        path = os.path.join(self.shared, name)
        os.symlink(target, path)
        if os.geteuid() == 0:
            os.lchown(path, self.OTHER_UID, self.OTHER_UID)
        self._targets[target] = b"target of " + name.encode()
        return path

    def untouched(self):
        return snapshot(self._elsewhere, fields=("kind", "mode", "content"), itself=False) == {
            os.path.basename(target): (stat.S_IFREG, 0o644, content) for target, content in self._targets.items()}

    def written(self, name):
        """The paths of files named `name` in private directories of the shared one."""
        import glob
        return sorted(glob.glob(os.path.join(glob.escape(self.shared), "private.*", name)))


def generated_paths(seed, count, parts):
    """A seeded set of `count` path names as a peer may send them: one to four of `parts` joined by "/", about
    one in five made absolute."""
    import random
    generator = random.Random(seed)
    for _ in range(count):
        name = "/".join(generator.choice(parts) for _ in range(generator.randint(1, 4)))
        yield ("/" + name) if generator.random() < 0.2 else name
