"""Commands on the metadata tree: nodes and attributes, creating, copying,
moving, linking, removing, listing, concatenating, and a client-side search.
Results are post-processed through `apply_function_to_result`, so the same code
serves direct and batched calls."""

import builtins
import string as _string

import zr.logger as logger
from zr.common import ZrError, ZrResponseError

from .batch_response import apply_function_to_result
from .common import set_param
from .config import get_config, get_option
from .driver import get_api_version, get_structured_format, make_formatted_request, make_request, set_master_read_params
from .kpath import KPath, escape_kpath_literal, kpath_dirname, kpath_join
from .retries import Retrier, default_chaos_monkey, get_retriable_errors

_builtin_list = builtins.list
_builtin_set = builtins.set

_NO_DEFAULT = object()
_SUBPATH_CHARACTERS = _string.ascii_letters + _string.digits


def _is_batch(client):
    return get_option("_client_type", client) == "batch"


def _kpath(path, client):
    return KPath(path, client=client)


def _read_params(path, read_from, cache_sticky_group_size, suppress_transaction_coordinator_sync, client):
    params = {"path": _kpath(path, client)}
    set_param(params, "suppress_transaction_coordinator_sync", suppress_transaction_coordinator_sync)
    set_master_read_params(params, read_from, cache_sticky_group_size)
    return params


def get(
    path,
    max_size=None,
    attributes=None,
    format=None,
    read_from=None,
    cache_sticky_group_size=None,
    suppress_transaction_coordinator_sync=None,
    client=None,
):
    """The node at `path`, parsed, or as bytes in `format`."""
    params = _read_params(path, read_from, cache_sticky_group_size, suppress_transaction_coordinator_sync, client)
    params["max_size"] = 65535 if max_size is None else max_size
    set_param(params, "attributes", attributes)
    if get_api_version(client) == "v4":
        params["return_only_value"] = True
    return make_formatted_request("get", params=params, format=format, client=client)


def set(path, value, format=None, recursive=False, force=None, suppress_transaction_coordinator_sync=None, client=None):
    """Writes `value` (or, with `format`, the bytes `value` in it) at `path`."""
    if format is None:
        if _is_batch(client):
            from .format import KsonFormat

            structured = KsonFormat(format="text")
        else:
            structured = get_structured_format(None, client)
        value = structured.dumps_node(value)
    else:
        structured = get_structured_format(format, client)
    params = {"path": _kpath(path, client), "input_format": structured.to_kson_type(), "recursive": recursive}
    set_param(params, "force", force)
    set_param(params, "suppress_transaction_coordinator_sync", suppress_transaction_coordinator_sync)
    return make_request("set", params, value, client=client)


def _copy_move_params(source_path, destination_path, recursive, options, client):
    if recursive is None:
        recursive = get_config(client)["kamr_mode"]["create_recursive"]
    params = {
        "source_path": _kpath(source_path, client),
        "destination_path": _kpath(destination_path, client),
        "recursive": recursive,
    }
    for name, value in options.items():
        set_param(params, name, value)
    return params


def copy(
    source_path,
    destination_path,
    recursive=None,
    force=None,
    ignore_existing=None,
    lock_existing=None,
    preserve_account=None,
    preserve_owner=None,
    preserve_acl=None,
    preserve_expiration_time=None,
    preserve_expiration_timeout=None,
    preserve_creation_time=None,
    preserve_modification_time=None,
    pessimistic_quota_check=None,
    client=None,
):
    """Copies a node (and its subtree)."""
    options = dict(
        force=force,
        ignore_existing=ignore_existing,
        lock_existing=lock_existing,
        preserve_account=preserve_account,
        preserve_owner=preserve_owner,
        preserve_acl=preserve_acl,
        preserve_expiration_time=preserve_expiration_time,
        preserve_expiration_timeout=preserve_expiration_timeout,
        preserve_creation_time=preserve_creation_time,
        preserve_modification_time=preserve_modification_time,
        pessimistic_quota_check=pessimistic_quota_check,
    )
    params = _copy_move_params(source_path, destination_path, recursive, options, client)
    return make_formatted_request("copy", params, None, client=client)


def move(
    source_path,
    destination_path,
    recursive=None,
    force=None,
    preserve_account=None,
    preserve_owner=None,
    preserve_expiration_time=None,
    preserve_expiration_timeout=None,
    preserve_creation_time=None,
    preserve_modification_time=None,
    pessimistic_quota_check=None,
    client=None,
):
    """Moves a node (and its subtree)."""
    options = dict(
        force=force,
        preserve_account=preserve_account,
        preserve_owner=preserve_owner,
        preserve_expiration_time=preserve_expiration_time,
        preserve_expiration_timeout=preserve_expiration_timeout,
        preserve_creation_time=preserve_creation_time,
        preserve_modification_time=preserve_modification_time,
        pessimistic_quota_check=pessimistic_quota_check,
    )
    params = _copy_move_params(source_path, destination_path, recursive, options, client)
    return make_formatted_request("move", params, None, client=client)


def link(
    target_path,
    link_path,
    recursive=False,
    ignore_existing=False,
    lock_existing=None,
    force=False,
    attributes=None,
    client=None,
):
    """Makes `link_path` a link to `target_path`."""
    params = {
        "target_path": _kpath(target_path, client),
        "link_path": _kpath(link_path, client),
        "recursive": recursive,
        "ignore_existing": ignore_existing,
        "force": force,
    }
    set_param(params, "lock_existing", lock_existing)
    set_param(params, "attributes", attributes)
    return make_formatted_request("link", params, None, client=client)


def list(
    path,
    max_size=None,
    format=None,
    absolute=None,
    attributes=None,
    sort=True,
    read_from=None,
    cache_sticky_group_size=None,
    suppress_transaction_coordinator_sync=None,
    client=None,
):
    """The children's names of a map node (full paths with `absolute`)."""
    if format is not None and absolute:
        raise ZrError("Option 'absolute' is supported only for non-specified format")
    from zr.kson import to_kson_type

    listed = _kpath(path, client)

    def process(result):
        if format is not None:
            return result
        result_attributes = getattr(result, "attributes", None) or {}
        if sort and not result_attributes.get("incomplete", False):
            result.sort(key=lambda name: str(name))
        if absolute:
            names = [to_kson_type("{0}/{1}".format(listed, name), getattr(name, "attributes", None)) for name in result]
            result = to_kson_type(names, result_attributes)
        return result

    params = _read_params(path, read_from, cache_sticky_group_size, suppress_transaction_coordinator_sync, client)
    params["max_size"] = 65535 if max_size is None else max_size
    set_param(params, "attributes", attributes)
    if get_api_version(client) == "v4":
        params["return_only_value"] = True
    result = make_formatted_request("list", params=params, format=format, client=client)
    return apply_function_to_result(process, result)


def exists(path, read_from=None, cache_sticky_group_size=None, suppress_transaction_coordinator_sync=None, client=None):
    """Whether a node is at `path`."""
    params = _read_params(path, read_from, cache_sticky_group_size, suppress_transaction_coordinator_sync, client)
    result = make_formatted_request("exists", params, None, client=client)
    if get_api_version(client) == "v4":
        return apply_function_to_result(lambda answer: bool(answer["value"]), result)
    return apply_function_to_result(lambda answer: bool(answer), result)


def remove(path, recursive=False, force=False, client=None):
    """Removes the node (its subtree too with `recursive`; a missing node is no error with `force`)."""
    params = {"path": _kpath(path, client), "recursive": recursive, "force": force}
    return make_request("remove", params, client=client)


def create(type, path=None, recursive=False, ignore_existing=False, lock_existing=None, force=None, attributes=None, client=None):
    """Creates an object; under "v4" returns the node id."""
    params = {
        "type": type,
        "recursive": recursive,
        "ignore_existing": ignore_existing,
        "attributes": attributes if attributes is not None else {},
    }
    set_param(params, "lock_existing", lock_existing)
    set_param(params, "force", force)
    if path is not None:
        params["path"] = _kpath(path, client)
    result = make_formatted_request("create", params, None, client=client)
    if get_api_version(client) != "v4":
        return result

    def node_id(answer):
        if answer is None:
            return None
        if "node_id" in answer:
            return answer["node_id"]
        return answer.get("object_id")

    return apply_function_to_result(node_id, result)


def externalize(path, cell_tag, client=None):
    """Moves the subtree at `path` to the master cell `cell_tag`."""
    return make_request("externalize", {"path": _kpath(path, client), "cell_tag": cell_tag}, client=client)


def internalize(path, client=None):
    """Moves an externalized subtree back to the master cell of its parent."""
    return make_request("internalize", {"path": _kpath(path, client)}, client=client)


def mkdir(path, recursive=None, client=None):
    """Makes a map node; with `recursive` (default: the kamr-mode option) its parents too, and an existing one is kept."""
    if recursive is None:
        recursive = get_config(client)["kamr_mode"]["create_recursive"]
    return create("map_node", path, recursive=recursive, ignore_existing=recursive, client=client)


def _check_attribute_name(attribute):
    if "/" in attribute:
        raise ZrError("Attribute commands forbid to use '/' in attribute names")
    if "@" in attribute:
        raise ZrError("Attribute commands forbid to use '@' in attribute names")


def _attribute_path(path, attribute, client):
    _check_attribute_name(attribute)
    return "{0}/@{1}".format(str(_kpath(path, client)), attribute)


def _is_resolve_error(error):
    if error is None:
        return False
    if isinstance(error, ZrResponseError):
        return error.is_resolve_error()
    return ZrResponseError(error).is_resolve_error()


def get_attribute(path, attribute, default=_NO_DEFAULT, client=None):
    """The attribute's value; `default` when the attribute or the node is missing."""
    attribute_path = _attribute_path(path, attribute, client)
    if default is _NO_DEFAULT:
        return get(attribute_path, client=client)
    if _is_batch(client):

        def replace_missing(output, error):
            if _is_resolve_error(error):
                return default, None
            return output, error

        return apply_function_to_result(replace_missing, get(attribute_path, client=client), include_error=True)
    try:
        return get(attribute_path, client=client)
    except ZrResponseError as error:
        if error.is_resolve_error():
            return default
        raise


def has_attribute(path, attribute, client=None):
    """Whether the node has the attribute."""
    return exists(_attribute_path(path, attribute, client), client=client)


def set_attribute(path, attribute, value, client=None):
    """Sets the node's attribute to `value`."""
    return set(_attribute_path(path, attribute, client), value, client=client)


def remove_attribute(path, attribute, client=None):
    """Removes the node's attribute."""
    return remove(_attribute_path(path, attribute, client), client=client)


def get_type(path, client=None):
    """Deprecated: read the "type" attribute instead."""
    return get_attribute(path, "type", client=client)


class _ConcatenateRetrier(Retrier):
    def __init__(self, type, source_paths, destination_path, client):
        config = get_config(client)
        super(_ConcatenateRetrier, self).__init__(
            retry_config=config["concatenate_retries"],
            timeout=config["proxy"]["request_timeout"],
            exceptions=get_retriable_errors(),
            chaos_monkey=default_chaos_monkey(get_option("_ENABLE_HEAVY_REQUEST_CHAOS_MONKEY", client)),
        )
        self._type = type
        self._source_paths = source_paths
        self._destination_path = destination_path
        self._client = client

    def action(self):
        from .transaction import Transaction

        with Transaction(attributes={"title": "Python wrapper: concatenate"}, client=self._client):
            create(self._type, self._destination_path, ignore_existing=True, client=self._client)
            params = {"source_paths": self._source_paths, "destination_path": self._destination_path}
            make_request("concatenate", params, client=self._client)

    def except_action(self, exception, attempt):
        logger.warning("Concatenate failed with error %s", repr(exception))


def concatenate(source_paths, destination_path, client=None):
    """Concatenates files or tables into the destination (appending when its path says so)."""
    source_paths = [_kpath(path, client) for path in source_paths]
    destination_path = _kpath(destination_path, client)
    if not source_paths:
        raise ZrError("Source paths must be non-empty")
    type = get_attribute(source_paths[0], "type", client=client)
    if type not in ("file", "table"):
        raise ZrError("Type of '{0}' is not table or file".format(str(source_paths[0])))
    _ConcatenateRetrier(type, source_paths, destination_path, client).run()


def find_free_subpath(path, client=None):
    """`path` followed by 10 random letters and digits, naming no node yet."""
    path = str(path)
    generator = get_option("_random_generator", client)
    while True:
        name = path + "".join(generator.sample(_SUBPATH_CHARACTERS, 10))
        if not exists(name, client=client):
            return name


def create_revision_parameter(path, transaction_id=None, revision=None, client=None):
    """The {path, transaction_id, revision} prerequisite that a later command may require: the node's current
    revision and the current transaction unless given."""
    from .transaction import get_current_transaction_id

    if revision is None:
        revision = get_attribute(path, "revision", client=client)
    if transaction_id is None:
        transaction_id = get_current_transaction_id(client)
    return {"path": path, "transaction_id": transaction_id, "revision": revision}


def remove_with_empty_dirs(path, force=True, client=None):
    """Removes `path`, then each parent left empty, up to "//"."""
    path = str(_kpath(path, client))
    remove(path, recursive=True, force=force, client=client)
    while True:
        path = kpath_dirname(path)
        if path == "//":
            return
        try:
            if not exists(path, client=client):
                return
            if list(path, client=client) or has_attribute(path, "acl", client=client) and get_attribute(
                path, "acl", client=client
            ):
                return
            remove(path, client=client)
        except ZrResponseError as error:
            if error.is_access_denied():
                logger.warning("Cannot remove %s, access denied", path)
                return
            if error.is_resolve_error():
                return
            raise


def _sorted_map_order(content):
    def key_text(key):
        if isinstance(key, bytes):
            return key.decode("utf-8", "replace")
        return key

    return sorted(content, key=key_text)


def search(
    root="",
    node_type=None,
    path_filter=None,
    object_filter=None,
    subtree_filter=None,
    map_node_order=_sorted_map_order,
    list_node_order=None,
    attributes=None,
    exclude=None,
    depth_bound=None,
    follow_links=False,
    read_from=None,
    cache_sticky_group_size=None,
    enable_batch_mode=None,
    client=None,
):
    """Paths of the subtree under `root` that pass the filters (lazily)."""
    from zr.kson import KsonEntity, to_kson_type

    if not root and not get_config(client)["prefix"]:
        root = "/"
    root = str(_kpath(root, client))
    attributes = _builtin_list(attributes or [])
    request_attributes = attributes + ["type", "opaque"]
    exclude = _builtin_set(exclude or [])
    if root != "//sys/operations":
        exclude.add("//sys/operations")
    if enable_batch_mode is None:
        enable_batch_mode = get_config(client)["enable_batch_mode_for_search"]
    if isinstance(node_type, str):
        node_type = [node_type]

    class Pending(object):
        def __init__(self, path, depth, content=None, ignore_resolve_error=True, is_rerequest=False, through_link=False):
            self.path = path
            self.depth = depth
            self.content = content
            self.ignore_resolve_error = ignore_resolve_error
            self.is_rerequest = is_rerequest
            self.through_link = through_link

    def fetch(nodes):
        def handle_error(node, error):
            if error.is_access_denied():
                logger.warning("Cannot traverse %s, access denied", node.path)
            elif error.is_resolve_error() and node.ignore_resolve_error:
                logger.warning("Path %s is missing", node.path)
            else:
                raise error

        read_options = dict(read_from=read_from, cache_sticky_group_size=cache_sticky_group_size)
        if enable_batch_mode and len(nodes) > 1:
            from .batch_helpers import create_batch_client
            from .errors import create_response_error

            batch_client = create_batch_client(client=client)
            responses = [get(node.path, attributes=request_attributes, client=batch_client, **read_options) for node in nodes]
            batch_client.commit_batch()
            for node, response in zip(nodes, responses):
                if response.is_ok():
                    node.content = response.get_result()
                else:
                    handle_error(node, create_response_error(response.get_error()))
            return
        for node in nodes:
            try:
                node.content = get(node.path, attributes=request_attributes, client=client, **read_options)
            except ZrResponseError as error:
                handle_error(node, error)

    ignore_root = get_config(client)["ignore_root_path_resolve_error_in_search"]
    pending = [Pending(root, 0, ignore_resolve_error=ignore_root)]

    def walk(path, content, depth, is_rerequest, through_link, new_pending):
        if content is None or path in exclude or (depth_bound is not None and depth > depth_bound):
            return
        if subtree_filter is not None and not subtree_filter(path, content):
            return
        node_attributes = getattr(content, "attributes", None) or {}
        if isinstance(content, KsonEntity) and not node_attributes:
            logger.warning("Access to %s is denied", path)
            return
        type = node_attributes.get("type")
        if type is None:
            logger.warning("No attribute 'type' at %s", path)
            type = "document"
        if type == "link" and through_link:
            return
        is_opaque = (node_attributes.get("opaque", False) and type != "document") or type in (
            "account_map",
            "tablet_cell",
            "portal_entrance",
        )
        at_limit = depth_bound is not None and depth >= depth_bound
        if not is_rerequest and (
            (node_type is None or type in node_type)
            and (object_filter is None or object_filter(content))
            and (path_filter is None or path_filter(path))
        ):
            shown = dict((name, node_attributes[name]) for name in attributes if name in node_attributes)
            yield to_kson_type(path, shown)
        if is_opaque and type != "link" and not is_rerequest and not at_limit:
            new_pending.append(Pending(path, depth, is_rerequest=True))
            return
        if type == "link" and follow_links and not is_rerequest:
            new_pending.append(Pending(path, depth, is_rerequest=True, through_link=True))
            return
        if isinstance(content, dict):
            keys = map_node_order(content) if map_node_order is not None else _builtin_list(content)
            for key in keys:
                text = key.decode("utf-8", "replace") if isinstance(key, bytes) else key
                child = "{0}/{1}".format(path, escape_kpath_literal(text))
                for item in walk(child, content[key], depth + 1, False, False, new_pending):
                    yield item
        elif isinstance(content, _builtin_list):
            indexes = list_node_order(content) if list_node_order is not None else range(len(content))
            for index in indexes:
                for item in walk(kpath_join(path, str(index)), content[index], depth + 1, False, False, new_pending):
                    yield item

    while pending:
        fetch(pending)
        new_pending = []
        for node in pending:
            for item in walk(node.path, node.content, node.depth, node.is_rerequest, node.through_link, new_pending):
                yield item
        pending = new_pending
