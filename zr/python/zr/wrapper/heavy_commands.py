"""Commands that carry file or table data through the heavy proxies.

Writes run in a transaction and are cut into chunks, each written in its own
nested transaction under a retrier, so that a failed chunk is written again
alone. Reads take a snapshot lock in a transaction, so that every retry reads the
same data, and resume after a broken response from the position the caller's
retry state has reached."""

import copy
import sys
import time

import zr.logger as logger
from zr.common import ZR_NULL_TRANSACTION_ID, ZrError

from .common import MB, NullContext
from .config import get_config, get_option
from .default_config import DEFAULT_WRITE_CHUNK_SIZE
from .driver import get_api_version, make_request
from .errors import ZrAllTargetNodesFailed, ZrChunkUnavailable, ZrMasterCommunicationError
from .format import ZrFormatReadError
from .kpath import KPath
from .progress_bar import FakeProgressReporter, FileProgressReporter, IteratorProgressReporter, SimpleProgressBar
from .response_stream import ResponseStreamWithReadRow
from .retries import IteratorRetrier, Retrier, default_chaos_monkey, get_retriable_errors
from .stream import RawStream
from .transaction import Transaction, add_transaction_to_abort, get_current_transaction_id

PIECE_SIZE = 2 * MB

_WRITE_ONCE_ATTRIBUTES = ("schema", "optimize_for", "compression_codec", "erasure_codec")


class FakeTransaction(object):
    """Stands for "no transaction": false, and every action does nothing."""

    transaction_id = ZR_NULL_TRANSACTION_ID

    def __bool__(self):
        return False

    def __enter__(self):
        return self

    def __exit__(self, type, value, traceback):
        pass

    def abort(self):
        """Nothing: there is no transaction."""
        pass

    def commit(self):
        """Nothing: there is no transaction."""
        pass

    def is_pinger_alive(self):
        """Always True."""
        return True


def current_transaction(transaction, client):
    """Makes an existing transaction current for the commands inside (no ping, no commit)."""
    if not transaction:
        return NullContext()
    return Transaction(transaction_id=transaction.transaction_id, client=client)


def make_thread_client(client, transaction_id=None):
    """A client for one worker thread: a copy of the configuration and of the
    command parameters, no shared session."""
    from .client_helpers import copy_config
    from .client_impl import ZrClient

    thread_client = ZrClient(config=copy_config(client))
    thread_client.COMMAND_PARAMS = copy.deepcopy(get_option("COMMAND_PARAMS", client))
    for name in ("_token", "_token_cached", "_api_version", "_commands", "_fqdn", "_is_testing_mode"):
        setattr(thread_client, name, copy.deepcopy(get_option(name, client)))
    thread_client._ENABLE_HEAVY_REQUEST_CHAOS_MONKEY = get_option("_ENABLE_HEAVY_REQUEST_CHAOS_MONKEY", client)
    if transaction_id is not None:
        thread_client.COMMAND_PARAMS["transaction_id"] = transaction_id
    return thread_client


def get_content_encoding(client):
    """The encoding of request bodies: the configured one, else the best compressor."""
    from .http_helpers import has_compressor

    return get_config(client)["proxy"]["content_encoding"] or ("br" if has_compressor("br") else "gzip")


def write_transaction_timeout(client):
    """The time-out of the transactions of a retried write: no shorter than a heavy request."""
    config = get_config(client)
    return max(config["proxy"]["heavy_request_timeout"], config["transaction_timeout"])


def get_write_progress_reporter(stream, size_hint, filename_hint, progress_monitor, client, reporter_class):
    """A reporter of `reporter_class` over the monitor to use: `progress_monitor` when given; none for a
    terminal stream or when the settings turn the bar off; else a progress bar."""
    if getattr(stream, "isatty", lambda: False)():
        monitor = FakeProgressReporter()
    elif progress_monitor is not None:
        monitor = progress_monitor
    else:
        enable = get_config(client)["write_progress_bar"]["enable"]
        if enable is False:
            monitor = FakeProgressReporter()
        else:
            monitor = SimpleProgressBar("upload", size_hint, filename_hint, enable)
    return reporter_class(monitor)


class WriteRequestRetrier(Retrier):
    """Writes one chunk in its own nested transaction, again after a retriable failure."""

    def __init__(self, transaction_timeout, write_action, client=None):
        config = get_config(client)
        super(WriteRequestRetrier, self).__init__(
            retry_config=config["write_retries"],
            timeout=config["proxy"]["heavy_request_timeout"],
            exceptions=get_retriable_errors() + (ZrMasterCommunicationError, ZrAllTargetNodesFailed),
            chaos_monkey=default_chaos_monkey(get_option("_ENABLE_HEAVY_REQUEST_CHAOS_MONKEY", client)),
        )
        self.transaction_timeout = transaction_timeout
        self.write_action = write_action
        self.client = client
        self.chunk = None
        self.params = None

    def action(self):
        """Writes the chunk in a transaction of its own, so that a failed attempt leaves nothing behind."""
        with Transaction(timeout=self.transaction_timeout, client=self.client):
            return self.write_action(self.chunk, self.params)

    def except_action(self, exception, attempt):
        """Logs the failed attempt."""
        logger.warning("Write failed with error %s", repr(exception))

    def run_write_action(self, chunk, params):
        """Writes `chunk` with `params` under retries; returns the write's result."""
        self.chunk = chunk
        self.params = params
        return self.run()


def _send_chunk(command_name, is_stream_compressed, client):
    def write(chunk, params):
        return make_request(
            command_name,
            params,
            data=iter(chunk),
            is_data_compressed=is_stream_compressed,
            use_heavy_proxy=True,
            client=client,
        )

    return write


def _slices(stream, size):
    for item in stream:
        for start in range(0, len(item), size):
            yield item[start : start + size]


def write_chunks(stream, chunk_size):
    """The chunks of a retried or parallel write, each a list of pieces of at most
    PIECE_SIZE bytes. A retry resends a whole chunk, so raw data never makes a
    chunk longer than `chunk_size`: a byte string longer than that is sliced
    first, and resplitting then closes every chunk at exactly the chunk size.
    Serialized rows stay whole."""
    if isinstance(stream, RawStream):
        stream = RawStream(_slices(stream, chunk_size), chunk_size)
    return stream.into_chunks(chunk_size).split_chunks(PIECE_SIZE)


def _chunk_length(chunk):
    return sum(len(piece) for piece in chunk)


def _set_append(path):
    path.attributes["append"] = True
    for name in _WRITE_ONCE_ATTRIBUTES:
        path.attributes.pop(name, None)


def _outer_transaction(client):
    transaction_id = get_config(client)["write_retries"]["transaction_id"]
    if transaction_id:
        return Transaction(transaction_id=transaction_id, client=client)
    return NullContext()


def make_write_request(
    command_name,
    stream,
    path,
    params,
    create_object,
    use_retries,
    is_stream_compressed=False,
    size_hint=None,
    filename_hint=None,
    progress_monitor=None,
    client=None,
):
    """Writes a raw or item stream to `path`; with `use_retries` chunk by chunk."""
    config = get_config(client)
    path = copy.deepcopy(path)
    params = copy.deepcopy(params)
    transaction_timeout = write_transaction_timeout(client)
    created = False
    if config["kamr_mode"]["create_tables_outside_of_transaction"]:
        create_object(path, client)
        created = True
    title = "Python wrapper: {0} {1}".format(command_name, path)
    with _outer_transaction(client):
        with Transaction(timeout=transaction_timeout, attributes={"title": title}, client=client):
            if not created:
                create_object(path, client)
            params["path"] = path
            reporter = get_write_progress_reporter(
                stream, size_hint, filename_hint, progress_monitor, client, IteratorProgressReporter
            )
            write = _send_chunk(command_name, is_stream_compressed, client)
            with reporter:
                if use_retries:
                    chunk_size = config["write_retries"]["chunk_size"] or DEFAULT_WRITE_CHUNK_SIZE
                    retrier = WriteRequestRetrier(transaction_timeout, write, client)
                    for chunk in reporter.wrap(write_chunks(stream, chunk_size)):
                        logger.debug(
                            "Processing {0} chunk (length: {1}, transaction: {2})".format(
                                command_name, _chunk_length(chunk), get_current_transaction_id(client)
                            )
                        )
                        retrier.run_write_action(chunk, params)
                        _set_append(path)
                        params["path"] = path
                else:
                    write(reporter.wrap(stream.into_chunks(PIECE_SIZE)), params)


class _ReadIterator(IteratorRetrier):
    def __init__(self, command_name, transaction, process_response_action, retriable_state, client):
        config = get_config(client)
        super(_ReadIterator, self).__init__(
            retry_config=config["read_retries"],
            timeout=config["proxy"]["heavy_request_timeout"],
            exceptions=get_retriable_errors() + (ZrChunkUnavailable, ZrFormatReadError),
            chaos_monkey=default_chaos_monkey(get_option("_ENABLE_READ_TABLE_CHAOS_MONKEY", client)),
        )
        self.command_name = command_name
        self.transaction = transaction
        self.process_response_action = process_response_action
        self.retriable_state = retriable_state
        self.client = client
        self.change_proxy_period = config["read_retries"]["change_proxy_period"]
        self.last_response = None
        self.start_response = None

    def _make_response(self):
        params = self.retriable_state.prepare_params_for_retry()
        with current_transaction(self.transaction, self.client):
            response = make_request(
                self.command_name,
                params,
                return_content=False,
                use_heavy_proxy=True,
                allow_retries=False,
                client=self.client,
            )
        self.last_response = response
        if self.start_response is None:
            self.start_response = response
            if self.process_response_action is not None:
                self.process_response_action(response)
        return response

    def _iterator(self):
        while True:
            if self.last_response is None:
                self._make_response()
            started = time.time()
            switched = False
            for item in self.retriable_state.iterate(self.last_response):
                if not self.transaction.is_pinger_alive():
                    raise ZrError("Transaction pinger failed, read interrupted")
                yield item
                if self.change_proxy_period and (time.time() - started) * 1000.0 > self.change_proxy_period:
                    self._drop_response()
                    switched = True
                    break
            if not switched:
                return

    def _drop_response(self):
        if self.last_response is not None:
            try:
                self.last_response.close()
            except Exception:
                pass
        self.last_response = None

    def except_action(self, exception, attempt):
        logger.warning("Read request failed with error: %s", repr(exception))
        self._drop_response()
        super(_ReadIterator, self).except_action(exception, attempt)

    def close(self, from_delete=False):
        self._drop_response()
        if from_delete:
            add_transaction_to_abort(self.transaction)
        else:
            self.transaction.abort()


def _read_transaction(path, client):
    if get_config(client)["read_retries"]["create_transaction_and_take_snapshot_lock"]:
        title = "Python wrapper: read {0}".format(str(path))
        return Transaction(attributes={"title": title}, interrupt_on_failed=False, client=client)
    return FakeTransaction()


def _take_snapshot_lock(path, transaction, use_node_id, client):
    from .cedar_commands import get_attribute
    from .lock_commands import lock

    answer = lock(path, mode="snapshot", client=client)
    if not use_node_id:
        return path
    if get_api_version(client) == "v4":
        node_id = answer["node_id"]
    else:
        node_id = get_attribute(path, "id", client=client)
    return KPath("#" + str(node_id), attributes=copy.deepcopy(path.attributes), client=client)


def _read_size(path, client):
    from .cedar_commands import get_attribute

    try:
        return get_attribute(path, "uncompressed_data_size", client=client)
    except Exception:
        return None


def _read_progress_monitor(size_hint, filename_hint, client):
    if sys.stderr.isatty() and get_config(client)["read_progress_bar"]["enable"]:
        return SimpleProgressBar("download", size_hint, filename_hint, True)
    return None


def make_read_request(
    command_name, path, params, process_response_action, retriable_state_class, client, filename_hint=None, request_size=False
):
    """A stream over the data read by `command_name`; with retries, a broken response
    is replaced by one that starts where the retry state stopped."""
    config = get_config(client)
    path = KPath(path, client=client)
    params = copy.deepcopy(params)
    transaction = _read_transaction(path, client)
    try:
        size = None
        with current_transaction(transaction, client):
            if transaction:
                path = _take_snapshot_lock(path, transaction, config["read_retries"]["use_locked_node_id"], client)
            params["path"] = path
            if request_size:
                size = _read_size(path, client)
        monitor = _read_progress_monitor(size, filename_hint, client)

        if not config["read_retries"]["enable"] or retriable_state_class is None:
            with current_transaction(transaction, client):
                response = make_request(command_name, params, return_content=False, use_heavy_proxy=True, client=client)
            response.add_close_action(lambda from_delete: transaction.abort())
            if process_response_action is not None:
                process_response_action(response)
            if monitor is not None:
                return FileProgressReporter(monitor.start(), response)
            return response

        retriable_state = retriable_state_class(params, client, process_response_action)
        iterator = _ReadIterator(command_name, transaction, process_response_action, retriable_state, client)
        content = iterator.run()
        if monitor is not None:
            monitor.start()
            content = _count(content, monitor)

        return ResponseStreamWithReadRow(
            get_response=lambda: iterator.last_response,
            iter_content=content,
            close=iterator.close,
            process_error=lambda response: None,
            get_response_parameters=lambda: iterator.start_response.response_parameters
            if iterator.start_response is not None
            else None,
        )
    except BaseException:
        transaction.abort()
        raise


def _count(content, monitor):
    try:
        for chunk in content:
            monitor.update(len(chunk))
            yield chunk
    finally:
        monitor.finish()
