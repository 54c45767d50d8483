"""Explicit locks of the current transaction on metadata nodes."""

import time

from zr.common import ZR_NULL_TRANSACTION_ID, ZrError

from .batch_response import apply_function_to_result
from .common import set_param
from .config import get_option
from .driver import get_api_version, make_formatted_request, make_request
from .kpath import KPath


def lock(path, mode=None, waitable=False, wait_for=None, child_key=None, attribute_key=None, client=None):
    """Locks the node in the current transaction ("exclusive" by default, "shared"
    or "snapshot"); waits up to `wait_for` milliseconds for a waitable lock."""
    if waitable and wait_for is not None and get_option("_client_type", client) == "batch":
        raise ZrError("Waiting on waitable locks with batch client is not supported")
    params = {"path": KPath(path, client=client), "mode": mode if mode is not None else "exclusive", "waitable": waitable}
    set_param(params, "child_key", child_key)
    set_param(params, "attribute_key", attribute_key)
    result = make_formatted_request("lock", params, None, client=client)

    def lock_id_of(answer):
        if get_api_version(client) == "v4":
            return answer.get("lock_id") if answer else None
        return answer or None

    def wait(answer):
        lock_id = lock_id_of(answer)
        if not lock_id:
            return None
        if waitable and wait_for is not None and lock_id != ZR_NULL_TRANSACTION_ID:
            from .cedar_commands import get

            deadline = time.time() + wait_for / 1000.0
            while get("#{0}/@state".format(lock_id), client=client) != "acquired":
                if time.time() > deadline:
                    raise ZrError("Timed out while waiting {0} milliseconds for lock {1}".format(wait_for, lock_id))
                time.sleep(1.0)
        return answer

    return apply_function_to_result(wait, result)


def unlock(path, client=None):
    """Releases the explicit locks (acquired or pending) of the current transaction on the node."""
    return make_request("unlock", {"path": KPath(path, client=client)}, client=client)
