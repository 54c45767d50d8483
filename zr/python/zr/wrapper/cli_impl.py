"""Setting and removing an attribute on a node, or on every node of a subtree."""

import zr.logger as logger
from zr.common import ZrResponseError

from .batch_helpers import create_batch_client
from .cedar_commands import remove, search, set


def _nodes_with_attribute(path, name, client):
    return search(path, attributes=[name], enable_batch_mode=True, client=client)


def _set_attribute(path, name, value, recursive, client=None):
    if not recursive:
        set("{0}/@{1}".format(path, name), value, client=client)
        return
    batch_client = create_batch_client(client=client)
    changes = []
    for node in _nodes_with_attribute(path, name, client):
        attributes = getattr(node, "attributes", {}) or {}
        if name in attributes and attributes[name] == value:
            continue
        changes.append((str(node), batch_client.set("{0}&/@{1}".format(node, name), value)))
    batch_client.commit_batch()
    for node, response in changes:
        _report(response, node, lambda: logger.info("Attribute '%s' is set to '%s' on path '%s'", name, value, node),
                "Cannot set attribute on path '%s' (error: %s)")


def _remove_attribute(path, name, recursive, client=None):
    if not recursive:
        remove("{0}/@{1}".format(path, name), client=client)
        return
    batch_client = create_batch_client(client=client)
    changes = []
    for node in _nodes_with_attribute(path, name, client):
        attributes = getattr(node, "attributes", {}) or {}
        if name not in attributes:
            continue
        changes.append((str(node), batch_client.remove("{0}&/@{1}".format(node, name))))
    batch_client.commit_batch()
    for node, response in changes:
        _report(response, node, lambda: logger.info("Attribute '%s' is removed on path '%s'", name, node),
                "Cannot remove attribute on path '%s' (error: %s)")


def _report(response, node, on_success, warning):
    if response.is_ok():
        on_success()
        return
    error = ZrResponseError(response.get_error())
    if error.is_resolve_error():
        return
    logger.warning(warning, node, error)
