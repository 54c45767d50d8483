"""Commands that start, ping, commit and abort master transactions."""

import datetime

from zr.common import ZR_DATETIME_FORMAT_STRING, update

from .batch_response import apply_function_to_result
from .common import get_started_by, set_param
from .config import get_command_param, get_config
from .driver import get_api_version, make_formatted_request, make_request


def _command_name(name, client):
    if get_api_version(client) == "v4":
        return name + "_transaction"
    return name + "_tx"


def transaction_params(transaction=None, client=None):
    """The transaction parameters of a transaction command: `transaction` (else the current transaction) and
    the current ping and coordinator options."""
    params = {}
    set_param(params, "transaction_id", transaction if transaction is not None else get_command_param("transaction_id", client))
    set_param(params, "ping_ancestor_transactions", get_command_param("ping_ancestor_transactions", client))
    set_param(
        params, "suppress_transaction_coordinator_sync", get_command_param("suppress_transaction_coordinator_sync", client)
    )
    return params


def _milliseconds(value):
    if isinstance(value, datetime.timedelta):
        return int(value.total_seconds() * 1000)
    return int(value)


def start_transaction(
    parent_transaction=None,
    timeout=None,
    deadline=None,
    attributes=None,
    type="master",
    sticky=False,
    prerequisite_transaction_ids=None,
    client=None,
):
    """Starts a transaction (a child of `parent_transaction`, by default of the current one); returns its id."""
    params = transaction_params(parent_transaction, client=client)
    params["timeout"] = _milliseconds(timeout if timeout is not None else get_config(client)["transaction_timeout"])
    if deadline is not None:
        if isinstance(deadline, datetime.datetime):
            deadline = deadline.strftime(ZR_DATETIME_FORMAT_STRING)
        params["deadline"] = deadline
    params["attributes"] = update(get_started_by(get_config(client)["started_by_command_length_limit"]), attributes)
    params["type"] = type
    params["sticky"] = sticky
    set_param(params, "prerequisite_transaction_ids", prerequisite_transaction_ids)
    result = make_formatted_request(_command_name("start", client), params, None, client=client)
    if get_api_version(client) == "v4":
        return apply_function_to_result(lambda answer: answer["transaction_id"], result)
    return result


def abort_transaction(transaction, client=None):
    """Aborts the transaction."""
    return make_request(_command_name("abort", client), transaction_params(transaction, client=client), client=client)


def commit_transaction(transaction, client=None):
    """Commits the transaction."""
    return make_request(_command_name("commit", client), transaction_params(transaction, client=client), client=client)


def ping_transaction(transaction, timeout=None, retry_config=None, client=None):
    """Pings a transaction; the request retries every error but no-such-transaction."""
    params = transaction_params(transaction, client=client)
    return make_request(
        _command_name("ping", client), params, timeout=timeout, retry_config=retry_config, client=client
    )
