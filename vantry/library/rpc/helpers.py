"""Retried calls of idempotent RPC functions, and the copier shortcuts."""

import xmlrpc.client

from kernel.util.functional import reliable
from library.copier.helpers import copierExceptions, copierGet

__all__ = ["copierGet", "copierExceptions", "constRpcCall", "rpcErrors"]

rpcErrors = (EnvironmentError, RuntimeError, xmlrpc.client.Error)


@reliable(5, rpcErrors, 0.01)
def constRpcCall(func, *args, **kwargs):
    return func(*args, **kwargs)
