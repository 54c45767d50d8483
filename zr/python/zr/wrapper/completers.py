"""Shell completion of command-line arguments: Rodadud paths and attributes."""

import os
import sys
import warnings

from zr.common import ZrResponseError

from .config import get_config


def autocomplete(parser, **kwargs):
    """Shell completion of the parser's arguments (the completion package argcomplete;
    without it the program runs without completion)."""
    try:
        import argcomplete
    except ImportError:
        if "_ARGCOMPLETE" in os.environ:
            sys.stderr.write("Shell completion requires argcomplete module that is missing\n")
        return
    if get_config(None)["argcomplete_verbose"]:
        return argcomplete.autocomplete(parser, **kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return argcomplete.autocomplete(parser, **kwargs)


def _warn(message):
    try:
        import argcomplete

        argcomplete.warn(message)
    except ImportError:
        if get_config(None)["argcomplete_verbose"]:
            sys.stderr.write(message + "\n")


def _is_map(type):
    return type == "map_node" or str(type).endswith("_map")


def _complete_children(path, client):
    from .cedar_commands import list

    directory = path.rsplit("/", 1)[0] if path.count("/") > 2 else path[: path.rfind("/")]
    if directory in ("", "/"):
        directory = "/"
    children = list(directory, max_size=100000, attributes=["type"], client=client)
    prefix = "//" if directory == "/" else directory + "/"
    result = [prefix + "@"]
    for child in children:
        type = (getattr(child, "attributes", None) or {}).get("type")
        result.append(prefix + str(child) + ("/" if _is_map(type) else ""))
    return result


def _complete_attributes(path, client):
    from .cedar_commands import list

    node, _, attribute_path = path.rpartition("/@")
    parent, _, _ = attribute_path.rpartition("/")
    listed = node + "/@" + parent
    result = []
    for name in list(listed, client=client):
        result.append(node + "/@" + (parent + "/" if parent else "") + str(name))
    try:
        for name in list(node + "/@" + attribute_path, client=client):
            result.append(node + "/@" + attribute_path + "/" + str(name))
    except ZrResponseError as error:
        if not error.is_resolve_error():
            raise
    except Exception:
        pass
    return result


def complete_kpath(prefix, parsed_args=None, client=None, **kwargs):
    """Candidates that complete a path argument."""
    from .kpath import TablePath

    if prefix in ("", "/"):
        return ["//"]
    try:
        path = str(TablePath(prefix, client=client))
        if prefix.endswith("/") and not path.endswith("/"):
            path += "/"
        if "/@" in path:
            return _complete_attributes(path, client)
        return _complete_children(path, client)
    except Exception as error:
        _warn("Caught following exception during completion:\n" + str(error))
        return []
