"""Reads ranges of one object on several threads, inside one transaction that
holds a snapshot lock, and hands their data out in range order (or as it comes)."""

import copy
import threading

import zr.logger as logger
from zr.common import ZrError

from .config import get_config
from .driver import make_request
from .errors import ZrChunkUnavailable
from .format import ZrFormatReadError
from .heavy_commands import _read_transaction, current_transaction, make_thread_client
from .kpath import KPath
from .response_stream import EmptyResponseStream, ResponseStreamWithReadRow
from .retries import Retrier, get_retriable_errors
from .thread_pool import ThreadPool
from .transaction import add_transaction_to_abort


class _RangeRetrier(Retrier):
    def __init__(self, action, client):
        config = get_config(client)
        super(_RangeRetrier, self).__init__(
            retry_config=config["read_retries"],
            timeout=config["proxy"]["heavy_request_timeout"],
            exceptions=get_retriable_errors() + (ZrChunkUnavailable, ZrFormatReadError),
        )
        self._action = action

    def action(self):
        return self._action()

    def except_action(self, exception, attempt):
        logger.warning("Read request failed with error: %s", repr(exception))


class _ParallelReader(object):
    def __init__(self, command_name, transaction, params, prepare_params_func, client):
        self._command_name = command_name
        self._transaction = transaction
        self._params = params
        self._prepare_params_func = prepare_params_func
        self._client = client
        self._local = threading.local()

    def _thread_client(self):
        client = getattr(self._local, "client", None)
        if client is None:
            client = make_thread_client(self._client, transaction_id=self._transaction.transaction_id or None)
            self._local.client = client
        return client

    def read_range(self, range):
        client = self._thread_client()

        def attempt():
            if not self._transaction.is_pinger_alive():
                raise ZrError("Transaction pinger failed, read interrupted")
            params = copy.deepcopy(self._params)
            self._prepare_params_func(params, range)
            response = make_request(
                self._command_name, params, return_content=False, use_heavy_proxy=True, allow_retries=False, client=client
            )
            try:
                return response.read()
            finally:
                response.close()

        return _RangeRetrier(attempt, client).run()


def make_read_parallel_request(command_name, path, ranges, params, prepare_params_func, unordered, response_parameters, client):
    """A stream whose items are the data of `ranges`, read on up to
    `read_parallel/max_thread_count` threads."""
    if not ranges:
        return EmptyResponseStream()
    path = KPath(path, client=client)
    transaction = _read_transaction(path, client)
    pool = None
    try:
        with current_transaction(transaction, client):
            if transaction:
                from .lock_commands import lock

                lock(path, mode="snapshot", client=client)
        params = copy.deepcopy(params)
        params["path"] = path
        thread_count = min(len(ranges), get_config(client)["read_parallel"]["max_thread_count"])
        pool = ThreadPool(thread_count, max_queue_size=thread_count)
        reader = _ParallelReader(command_name, transaction, params, prepare_params_func, client)
        iterator = (pool.imap_unordered if unordered else pool.imap)(reader.read_range, ranges)
    except BaseException:
        if pool is not None:
            pool.close()
        transaction.abort()
        raise

    def close(from_delete):
        pool.close()
        if from_delete:
            add_transaction_to_abort(transaction)
        else:
            transaction.abort()

    return ResponseStreamWithReadRow(
        get_response=lambda: None,
        iter_content=iterator,
        close=close,
        process_error=lambda response: None,
        get_response_parameters=lambda: response_parameters,
    )
