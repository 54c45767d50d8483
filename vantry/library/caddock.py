"""`CaddockAdapter`: a proxy over objects of the container management
system's Python API that survives restarts of the container daemon by
reconnecting and retrying (at most five calls, four reconnects)."""

import time
import types

__all__ = ["CaddockAdapter"]

RETRIES = 3


def _apiErrors():
    errors = [OSError]
    try:
        from caddock.exceptions import SocketError, SocketTimeout
        errors += [SocketError, SocketTimeout]
    except ImportError:
        pass
    return tuple(errors)


def _isApiObject(value):
    cls = type(value)
    return "caddock.api" in (cls.__module__ or "") and cls.__name__ != "_RPC"


def _wrap(value):
    if _isApiObject(value):
        return CaddockAdapter(value)
    if isinstance(value, (list, types.GeneratorType)):
        return [CaddockAdapter(item) if _isApiObject(item) else item for item in value]
    return value


class CaddockAdapter(object):
    def __init__(self, slave, conn=None):
        self.__dict__["_slave"] = slave

    def _reconnect(self, errors):
        connection = getattr(self._slave, "rpc", None) or getattr(self._slave, "conn", None)
        if connection is None:
            return
        try:
            connection.disconnect()
        except errors:
            pass
        time.sleep(1.0)
        try:
            connection.connect()
        except errors:
            pass

    def _retrying(self, func):
        def call(*args, **kwargs):
            errors = _apiErrors()
            budget = RETRIES
            while True:
                try:
                    return _wrap(func(*args, **kwargs))
                except errors:
                    if budget < 0:
                        raise
                    budget -= 1
                    self._reconnect(errors)
        return call

    def __getattr__(self, name):
        value = getattr(self._slave, name)
        if callable(value) and not _isApiObject(value):
            return self._retrying(value)
        return _wrap(value)

    def __repr__(self):
        return "<CaddockAdapter %r>" % (self._slave,)
