"""Writes a stream on several threads: each chunk goes into a temporary object
inside the enclosing transaction, and the temporary objects are concatenated
into the target in order."""

import copy
import threading

from .common import MB
from .config import get_config, get_option
from .default_config import DEFAULT_WRITE_CHUNK_SIZE
from .heavy_commands import (
    WriteRequestRetrier,
    _outer_transaction,
    _send_chunk,
    get_write_progress_reporter,
    make_thread_client,
    write_chunks,
    write_transaction_timeout,
)
from .progress_bar import ParallelProgressReporter
from .thread_pool import ThreadPool
from .transaction import Transaction

_MAX_THREAD_COUNT = 15


def get_chunk_size_and_thread_count(size_hint, client):
    """(chunk size, thread count) of a parallel write: as configured, the missing one derived from the memory
    limit (at most the data's size when known)."""
    config = get_config(client)
    chunk_size = config["write_retries"]["chunk_size"]
    thread_count = config["write_parallel"]["max_thread_count"]
    memory_limit = config["write_parallel"]["memory_limit"]
    if size_hint is not None:
        memory_limit = min(memory_limit, size_hint)
    if chunk_size is None and thread_count is None:
        chunk_size = DEFAULT_WRITE_CHUNK_SIZE
        thread_count = min(max(memory_limit // chunk_size, 1), _MAX_THREAD_COUNT)
    elif chunk_size is None:
        chunk_size = min(max(64 * MB, memory_limit // thread_count), 512 * MB)
    elif thread_count is None:
        thread_count = min(max(memory_limit // chunk_size, 1), _MAX_THREAD_COUNT)
    return chunk_size, thread_count


class _ChunkWriter(object):
    def __init__(self, command_name, path, params, create_object, remote_temp_directory, is_compressed, transaction_id, client):
        self._command_name = command_name
        self._path = path
        self._params = params
        self._create_object = create_object
        self._remote_temp_directory = remote_temp_directory
        self._is_compressed = is_compressed
        self._transaction_id = transaction_id
        self._client = client
        self._local = threading.local()

    def _thread_state(self):
        state = getattr(self._local, "state", None)
        if state is None:
            client = make_thread_client(self._client, transaction_id=self._transaction_id)
            free_client = make_thread_client(self._client)
            free_client.COMMAND_PARAMS.pop("transaction_id", None)
            retrier = WriteRequestRetrier(
                write_transaction_timeout(client), _send_chunk(self._command_name, self._is_compressed, client), client
            )
            state = (client, free_client, retrier)
            self._local.state = state
        return state

    def _temp_path(self, client, free_client):
        from .cedar_commands import find_free_subpath, mkdir
        from .kpath import kpath_dirname

        config = get_config(client)
        if config["write_parallel"]["use_tmp_dir_for_intermediate_data"]:
            generator = get_option("_random_generator", client)
            bucket = "{0}/{1:02x}".format(
                self._remote_temp_directory, generator.randrange(config["remote_temp_tables_bucket_count"])
            )
            mkdir(bucket, recursive=True, client=free_client)
            return find_free_subpath(bucket + "/", client=client)
        return find_free_subpath(kpath_dirname(str(self._path)) + "/" + str(self._path).rsplit("/", 1)[-1] + ".", client=client)

    def __call__(self, chunk):
        client, free_client, retrier = self._thread_state()
        temp_path = self._temp_path(client, free_client)
        path = copy.deepcopy(self._path)
        path.attributes["append"] = False
        from .kpath import KPath

        temp = KPath(temp_path, attributes=path.attributes, client=client)
        self._create_object(temp, client)
        params = copy.deepcopy(self._params)
        params["path"] = temp
        retrier.run_write_action(chunk, params)
        return temp_path


def make_parallel_write_request(
    command_name,
    stream,
    path,
    params,
    unordered,
    create_object,
    remote_temp_directory,
    size_hint=None,
    filename_hint=None,
    progress_monitor=None,
    client=None,
):
    """Writes `stream` to `path` in chunks on several threads and concatenates them."""
    from .batch_helpers import create_batch_client
    from .cedar_commands import concatenate

    config = get_config(client)
    path = copy.deepcopy(path)
    transaction_timeout = write_transaction_timeout(client)
    created = False
    if config["kamr_mode"]["create_tables_outside_of_transaction"]:
        create_object(path, client)
        created = True
    chunk_size, thread_count = get_chunk_size_and_thread_count(size_hint, client)
    concatenate_size = config["write_parallel"]["concatenate_size"]
    title = "Python wrapper: {0} {1}".format(command_name, path)
    reporter = get_write_progress_reporter(stream, size_hint, filename_hint, progress_monitor, client, ParallelProgressReporter)

    with _outer_transaction(client):
        with Transaction(timeout=transaction_timeout, attributes={"title": title}, client=client) as transaction:
            if not created:
                create_object(path, client)
            writer = _ChunkWriter(
                command_name,
                path,
                params,
                create_object,
                remote_temp_directory,
                False,
                transaction.transaction_id,
                client,
            )
            pool = ThreadPool(thread_count, max_queue_size=thread_count)
            try:
                chunks = reporter.wrap_stream(write_chunks(stream, chunk_size))
                iterator = (pool.imap_unordered if unordered else pool.imap)(writer, chunks)
                pending = []

                def flush():
                    concatenate(pending, path, client=client)
                    batch_client = create_batch_client(raise_errors=True, client=client)
                    for temp_path in pending:
                        batch_client.remove(temp_path)
                    batch_client.commit_batch()
                    path.attributes["append"] = True
                    del pending[:]

                with reporter:
                    for temp_path in iterator:
                        pending.append(temp_path)
                        if len(pending) >= concatenate_size:
                            flush()
                    if pending:
                        flush()
            finally:
                pool.close()

