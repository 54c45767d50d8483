"""RPC over HTTP in three encodings (XML-RPC, JSON, msgpack): proxies with
time-outs and retries (`client`), and a server with one encoding per path
(`server`)."""

from kernel.xmlrpc.client import RobustServerProxy, TimeoutServerProxy  # noqa: F401

__all__ = ["TimeoutServerProxy", "RobustServerProxy"]
