"""The batch request command, timestamps, resource transfers, the feature list
and temporary tables."""

from .batch_response import apply_function_to_result
from .common import set_param
from .driver import get_api_version, make_formatted_request, make_request
from .kpath import parse_kpath  # noqa: F401  (its older location)


def execute_batch(requests, concurrency=None, client=None):
    """Runs the recorded `requests` as one request; one result per request, in order."""
    params = {"requests": requests}
    set_param(params, "concurrency", concurrency)
    return make_formatted_request("execute_batch", params, None, client=client)


def generate_timestamp(client=None):
    """A new timestamp from the cluster's timestamp provider."""
    result = make_formatted_request("generate_timestamp", {}, None, client=client)
    if get_api_version(client) == "v4":
        return apply_function_to_result(lambda answer: answer["timestamp"], result)
    return result


def transfer_account_resources(source_account, destination_account, resource_delta, client=None):
    """Moves `resource_delta` (disk space, node count, ...) from one account to the other."""
    params = {
        "source_account": source_account,
        "destination_account": destination_account,
        "resource_delta": resource_delta,
    }
    return make_request("transfer_account_resources", params, client=client)


def transfer_pool_resources(source_pool, destination_pool, pool_tree, resource_delta, client=None):
    """Moves `resource_delta` (guarantees, limits) from one pool of `pool_tree` to the other."""
    params = {
        "source_pool": source_pool,
        "destination_pool": destination_pool,
        "pool_tree": pool_tree,
        "resource_delta": resource_delta,
    }
    return make_request("transfer_pool_resources", params, client=client)


def get_supported_features(format=None, client=None):
    """The features the cluster supports (types, codecs, ...)."""
    result = make_formatted_request("get_supported_features", {}, format, client=client)
    return apply_function_to_result(lambda answer: answer["features"], result)


class TempTable(object):
    """A temporary table for the with-statement: created on entry, removed on exit
    (also after an exception)."""

    def __init__(self, path=None, prefix=None, attributes=None, client=None):
        self.path = path
        self.prefix = prefix
        self.attributes = attributes
        self.client = client
        self.name = None

    def __enter__(self):
        from .table_commands import create_temp_table

        self.name = create_temp_table(self.path, self.prefix, self.attributes, client=self.client)
        return self.name

    def __exit__(self, type, value, traceback):
        from .cedar_commands import remove

        remove(self.name, force=True, client=self.client)
