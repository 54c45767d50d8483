"""Loopback fakes of the installed cluster suite for the api and library
tests: the core service manager (its RPC client module under the install
root's lib directory, talking JSON over the manager's Unix socket to a
server thread), its data root, and service API descriptors."""

import json
import os
import socketserver
import sys
import textwrap
import threading

import yaml

RPC_CLIENT = '''
import json, socket

class CallFail(Exception):
    pass

class CallTimeout(Exception):
    pass

class _Call(object):
    def __init__(self, path, op, kwargs):
        self.path, self.op, self.kwargs = path, op, kwargs

    def wait(self, timeout):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(self.path)
            sock.sendall(json.dumps({"op": self.op, "kwargs": self.kwargs, "wait": timeout}).encode() + b"\\n")
            answer = json.loads(sock.makefile().readline())
        finally:
            sock.close()
        if "timeout" in answer:
            raise CallTimeout("call %s timed out" % self.op)
        if "error" in answer:
            import builtins
            import api.vantcore.errors as errors
            kind, args, text = answer["error"]
            cls = getattr(errors, kind, None)
            raise CallFail(self.op, "remote", "failed", cls(text) if cls else getattr(builtins, kind)(*args))
        return answer["result"]

class RPCClient(object):
    flavour = "plain"

    def __init__(self, path, options):
        self.path = path

    def call(self, op, **kwargs):
        return _Call(self.path, op, kwargs)
'''

GEVENT_CLIENT = '''
from vq.vantry.services.vantcore.rpc.client import RPCClient

class RPCClientGevent(RPCClient):
    flavour = "gevent"
'''


def install_root(root):
    """Writes the fake RPC client modules under root/lib."""
    rpc = os.path.join(root, "lib", "vantcore", "rpc")
    os.makedirs(rpc, exist_ok=True)
    for path, text in ((os.path.join(root, "lib", "vantcore", "__init__.py"), ""),
                       (os.path.join(rpc, "__init__.py"), ""), (os.path.join(rpc, "client.py"), RPC_CLIENT),
                       (os.path.join(rpc, "gevent_client.py"), GEVENT_CLIENT)):
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
    os.makedirs(os.path.join(root, "var", "log"), exist_ok=True)


class Manager(object):
    """The manager's RPC server on a Unix socket: answers from `handlers`
    (op -> function of the call's keyword arguments), records every call."""

    def __init__(self, path):
        self.path = path
        self.calls = []
        self.handlers = {}
        manager = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                request = json.loads(self.rfile.readline())
                manager.calls.append((request["op"], request["kwargs"], request["wait"]))
                handler = manager.handlers.get(request["op"])
                try:
                    answer = {"result": handler(**request["kwargs"]) if handler else True}
                except TimeoutError:
                    answer = {"timeout": True}
                except Exception as e:
                    answer = {"error": [type(e).__name__, list(e.args), str(e)]}
                self.wfile.write(json.dumps(answer).encode() + b"\n")

        self.server = socketserver.ThreadingUnixStreamServer(path, Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        os.unlink(self.path)


def forget(*singletons):
    """Drops the values that once-only functions remembered."""
    for fn in singletons:
        fn.cache.clear()
        fn.func.func.cache.clear()


def write_yaml(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        yaml.safe_dump(data, f)


def write_api(data_root, namespace, service, api=None, fields=None):
    base = os.path.join(data_root, "api", namespace, service)
    os.makedirs(os.path.dirname(base), exist_ok=True)
    if api is not None:
        write_yaml(base + ".api", api)
    if fields is not None:
        write_yaml(base + ".fields", fields)


def write_module(directory, name, text):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name + ".py"), "w") as f:
        f.write(textwrap.dedent(text))
    sys.modules.pop(name, None)


class Suite(object):
    """An installed suite: install root, data root and a running manager."""

    def __init__(self, tmp_path, monkeypatch):
        from api.vantcore import utils
        self.root = str(tmp_path / "root")
        self.data = str(tmp_path / "data")
        install_root(self.root)
        os.makedirs(os.path.join(self.data, "conf"))
        monkeypatch.setenv("VANTCORE_ROOT_PATH", self.root)
        monkeypatch.setenv("VANTCORE_DATA_PATH", self.data)
        monkeypatch.delenv("VANTCORE_RPC_SOCK", raising=False)
        self.sock = os.path.join(self.data, "rpc.sock")
        forget(utils.rpc_client, utils.get_vantcore_root, utils.get_sock_path)
        self.manager = None

    def start(self):
        self.manager = Manager(self.sock)
        return self.manager

    def registry(self, content):
        write_yaml(os.path.join(self.data, "conf", "actual.yaml"), content)

    def close(self):
        from api.vantcore import utils
        if self.manager is not None:
            self.manager.stop()
        forget(utils.rpc_client, utils.get_vantcore_root, utils.get_sock_path)
