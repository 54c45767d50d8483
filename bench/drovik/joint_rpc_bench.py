"""Joint RPC round trips against a plain msgpack request/response, both over a
Unix socket to a server in another process.

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/drovik/joint_rpc_bench.py [calls]

Cases (best of three rounds, both sides in one run, alternating), for a small
argument (a short text) and a 64 KiB bytes argument echoed back:
- joint: `RPCClient.call("echo", value).wait()` against a joint server
  (gevent, one dispatcher) in a child process: CALL, REGISTERED, COMPLETE,
  DROP per call;
- plain: the client writes one msgpack array [id, "echo", value] and reads one
  msgpack answer [id, value] from a child process that serves the same socket
  with a blocking loop.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time

import msgpack

ROUNDS = 3

JOINT_SERVER = r"""
import sys
import gevent
from drovik.common import joint
from drovik.common.config import RegistryBase
from drovik.common.joint import server

class Bench(server.RPC):
    @server.RPC.simple
    def echo(self, value):
        return value

cfg = RegistryBase.query({"rpc": %(rpc)r, "server": {"unix": sys.argv[1], "host": None, "port": None,
                                                     "backlog": 16, "mode": 0o600}})
ctx = joint.Context(cfg)
rpc = Bench(ctx).start()
srv = server.Server(ctx)
srv.register_connection_handler(rpc.get_connection_handler())
srv.start()
print("ready", flush=True)
gevent.wait()
"""

PLAIN_SERVER = r"""
import socket, sys, msgpack
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
listener.listen(1)
print("ready", flush=True)
conn, _ = listener.accept()
unpacker = msgpack.Unpacker(raw=False)
while True:
    data = conn.recv(16384)
    if not data:
        break
    unpacker.feed(data)
    for rid, name, value in unpacker:
        conn.sendall(msgpack.packb([rid, value], use_bin_type=True))
"""

RPC = {
    "connection_magic": 0x42454E43, "handshake_send_timeout": 5, "handshake_receive_timeout": 5,
    "idle_timeout": 3600, "socket_nodelay": True, "socket_send_buffer": 131072, "socket_receive_buffer": 131072,
    "socket_timeout": 300, "receive_buffer": 16384, "uid_generation_tries": 10, "pingpong_sleep_seconds": 0,
    "client": {"connect_timeout": 5, "socket_nodelay": True, "socket_send_buffer": 131072,
               "socket_receive_buffer": 131072, "idle_timeout": 3600, "ping_tick_time": 60, "ping_wait_time": 60,
               "receive_buffer": 16384, "job_registration_timeout": 60, "reactor_stop_timeout_after_eof": 0.1},
}


def start(code, path):
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    process = subprocess.Popen([sys.executable, "-c", code, path], env=env, stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    return process


def joint_case(path, value, calls):
    from drovik.common.config import RegistryBase
    from drovik.common.joint import client
    rpc = client.RPCClient(RegistryBase.query({"rpc": RPC}).rpc, path, None)
    rpc.call("echo", value).wait()
    started = time.perf_counter()
    for _ in range(calls):
        rpc.call("echo", value).wait()
    return time.perf_counter() - started


class Plain(object):
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.unpacker = msgpack.Unpacker(raw=False)
        self.rid = 0

    def call(self, value):
        self.rid += 1
        self.sock.sendall(msgpack.packb([self.rid, "echo", value], use_bin_type=True))
        while True:
            for rid, answer in self.unpacker:
                assert rid == self.rid
                return answer
            self.unpacker.feed(self.sock.recv(16384))


def plain_case(plain, value, calls):
    plain.call(value)
    started = time.perf_counter()
    for _ in range(calls):
        plain.call(value)
    return time.perf_counter() - started


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    directory = tempfile.mkdtemp(prefix="joint_bench")
    joint_path = os.path.join(directory, "joint.sock")
    plain_path = os.path.join(directory, "plain.sock")
    servers = [start(JOINT_SERVER % {"rpc": RPC}, joint_path), start(PLAIN_SERVER, plain_path)]
    plain = Plain(plain_path)
    try:
        for label, value, count in (("small", "hello", calls), ("64KiB", os.urandom(65536), calls // 5)):
            best_joint = best_plain = float("inf")
            for _ in range(ROUNDS):
                best_joint = min(best_joint, joint_case(joint_path, value, count))
                best_plain = min(best_plain, plain_case(plain, value, count))
            print("{:6} joint {:8.1f} us/call  plain {:8.1f} us/call  joint/plain {:5.2f}".format(
                label, best_joint / count * 1e6, best_plain / count * 1e6, best_joint / best_plain))
    finally:
        for process in servers:
            process.terminate()
            process.wait()


if __name__ == "__main__":
    main()
