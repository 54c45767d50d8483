"""What operation specs need of their arguments: source and destination tables
(with the kamr mode's empty-table stand-in), job formats, the job I/O and table
writer sections, the stderr table, and the upload of a job's local files into
the file cache; and the streams that table writes send."""

import io
import os
import time

import zr.logger as logger
from zr.common import ZR_NULL_TRANSACTION_ID, ZrError, flatten, get_value, update

from .batch_helpers import batch_apply
from .cedar_commands import exists, get_attribute, remove
from .common import get_disk_size
from .config import get_config
from .file_commands import LocalFile, is_executable, upload_file_to_cache
from .format import create_format
from .kpath import TablePath
from .stream import ItemStream, RawStream
from .string_iter_io import StringIterIO

DEFAULT_EMPTY_TABLE = TablePath("//sys/empty_kamr_table", simplify=False)


def _to_table(table, client):
    return TablePath(table, client=client)


def _existing(tables, client):
    return batch_apply(exists, tables, client=client)


def _prepare_source_tables(tables, replace_unexisting_by_empty=True, client=None):
    """The flattened sources as `TablePath`s; in the kamr mode that treats missing
    tables as empty, a missing source becomes `DEFAULT_EMPTY_TABLE` or is dropped."""
    result = [_to_table(table, client) for table in flatten(tables)]
    if not result:
        raise ZrError("You must specify non-empty list of source tables")
    if get_config(client)["kamr_mode"]["treat_unexisting_as_empty"]:
        filtered = []
        for table, table_exists in zip(result, _existing(result, client)):
            if table_exists:
                filtered.append(table)
                continue
            logger.warning("Warning: input table '%s' does not exist", table)
            if replace_unexisting_by_empty:
                filtered.append(DEFAULT_EMPTY_TABLE)
        result = filtered
    return result


def _are_default_empty_table(tables):
    return all(table == DEFAULT_EMPTY_TABLE for table in tables)


def _create_missing(tables, client):
    from .table_commands import create_table

    missing = [table for table, table_exists in zip(tables, _existing(tables, client)) if not table_exists]
    if missing:
        batch_apply(lambda table, client: create_table(table, ignore_existing=True, client=client), missing, client=client)


def _prepare_destination_tables(tables, client=None):
    if tables is None:
        if get_config(client)["kamr_mode"]["throw_on_missing_destination"]:
            raise ZrError("Destination tables are missing")
        return []
    result = [_to_table(table, client) for table in flatten(tables)]
    _create_missing(result, client)
    return result


def _prepare_stderr_table(name, client=None):
    from .transaction import Transaction

    if name is None:
        return None
    table = _to_table(name, client)
    with Transaction(transaction_id=ZR_NULL_TRANSACTION_ID, client=client):
        _create_missing([table], client)
    return table


def _prepare_table_writer(table_writer, client):
    configured = get_config(client)["table_writer"]
    if not table_writer and not configured:
        return None
    return update(configured, table_writer)


def _prepare_job_io(job_io=None, table_writer=None):
    if job_io is None:
        job_io = {}
    if table_writer is not None and "table_writer" not in job_io:
        job_io["table_writer"] = table_writer
    return job_io


def _prepare_operation_files(local_files=None, zr_files=None):
    result = list(flatten(zr_files)) if zr_files is not None else []
    if local_files is not None:
        result += [LocalFile(path) for path in flatten(local_files)]
    return result


def _remove_tables(tables, client=None):
    tables = [table for table in tables if table != DEFAULT_EMPTY_TABLE]
    present = [table for table, table_exists in zip(tables, _existing(tables, client)) if table_exists]
    types = batch_apply(lambda table, client: get_attribute(table, "type", client=client), present, client=client)
    removable = [
        table
        for table, type in zip(present, types)
        if type == "table" and not TablePath(table).append
    ]
    if get_config(client)["kamr_mode"]["abort_transactions_with_remove"]:
        from .transaction_commands import abort_transaction

        for table in removable:
            for lock in get_attribute(table, "locks", default=[], client=client):
                if lock.get("mode") == "snapshot":
                    continue
                transaction_id = lock.get("transaction_id")
                if transaction_id and exists("//sys/transactions/" + str(transaction_id), client=client):
                    abort_transaction(transaction_id, client=client)
    if removable:
        batch_apply(lambda table, client: remove(table, client=client), removable, client=client)


class FileManager(object):
    """Collects the local files of a job and uploads them into the file cache."""

    def __init__(self, client):
        self.client = client
        self.files = []
        self.local_size = 0
        self.disk_size = 0
        self.uploaded_files = []

    def add_files(self, files):
        """Adds local files (paths, LocalFiles, or maps with "filename" and the job file's attributes) to upload."""
        for item in flatten(files):
            if isinstance(item, dict):
                params = dict(item)
                params.setdefault("local_file", LocalFile(params["filename"]))
            else:
                local_file = item if isinstance(item, LocalFile) else LocalFile(item)
                params = {"filename": local_file.path, "local_file": local_file}
            size = os.path.getsize(params["filename"])
            self.local_size += size
            self.disk_size += get_disk_size(params["filename"])
            self.files.append(params)

    def _progress_bar(self):
        from .progress_bar import _tqdm_class

        enable = get_config(self.client)["write_progress_bar"]["enable"]
        disable = None if enable is None else not enable
        return _tqdm_class()(
            total=self.local_size, disable=disable, leave=False, bar_format="{l_bar}{bar}| {n_fmt}/{total_fmt}",
            desc="Starting upload",
        )

    def upload_files(self):
        """Uploads the added files into the file cache, outside any user transaction (the cached files outlive
        it); returns their job file paths."""
        from .transaction import Transaction

        if not self.files:
            return []
        result = []
        bar = self._progress_bar()
        try:
            # Not nested in the user's transaction: the cached files outlive it.
            with Transaction(transaction_id=ZR_NULL_TRANSACTION_ID, client=self.client):
                with Transaction(attributes={"title": "Python wrapper: upload operation files"}, client=self.client):
                    for number, params in enumerate(self.files, 1):
                        result.append(self._upload(params, bar, number))
        finally:
            bar.close()
        return result

    def _upload(self, params, bar, number):
        from zr.kson import to_kson_type

        params = dict(params)
        local_file = params.pop("local_file")
        filename = params.pop("filename")
        monitor = _FileMonitor(bar, number, len(self.files), os.path.basename(filename))
        path = upload_file_to_cache(filename=filename, progress_monitor=monitor, client=self.client, **params)
        attributes = {"executable": is_executable(filename, client=self.client)}
        attributes.update(local_file.attributes)
        self.uploaded_files.append(path)
        return to_kson_type(str(path), attributes)


class _FileMonitor(object):
    """One file's view of the shared upload bar."""

    def __init__(self, bar, number, count, name):
        self._bar = bar
        self._number = number
        self._count = count
        self._name = name

    def _describe(self, status):
        self._bar.set_description("({}/{}) [{}] {}".format(self._number, self._count, status.upper(), self._name))

    def start(self):
        self._describe("upload")
        return self

    def set_status(self, status):
        self._describe(status)

    def update(self, size):
        self._bar.update(size)

    def finish(self, status="ok"):
        self._describe(status)


def _is_python_function(binary):
    import types

    return isinstance(binary, types.FunctionType) or hasattr(binary, "__call__")


def _format_from_attributes(binary, kind):
    attributes = getattr(binary, "attributes", None) if _is_python_function(binary) else None
    if isinstance(attributes, dict):
        return attributes.get(kind)
    return None


def _brisk_format_of_tables(tables, client):
    from .format import BriskFormat

    schemas = []
    for table in tables:
        table = _to_table(table, client)
        try:
            schema = get_attribute(table, "schema", client=client)
        except Exception:
            return None
        if not schema:
            return None
        rename = table.rename_columns
        if rename:
            schema = type(schema)(schema)
            renamed = []
            for column in schema:
                column = dict(column)
                column["name"] = rename.get(column["name"], column["name"])
                renamed.append(column)
            schema = renamed
        schemas.append(schema)
    return BriskFormat(schemas=schemas)


def _prepare_format(format, binary, tables, kind, client):
    if isinstance(format, str):
        format = create_format(format)
    implicit = _format_from_attributes(binary, kind)
    if format is not None and implicit is not None:
        raise ZrError("'{}' specified both implicitely and as function attribute".format(kind))
    if format is None:
        format = implicit
    if isinstance(format, str):
        format = create_format(format)
    if format is None and _is_python_function(binary):
        attributes = getattr(binary, "attributes", None) or {}
        if attributes.get("with_brisk_schemas"):
            format = _brisk_format_of_tables(tables, client)
    if format is None:
        format = get_config(client)["tabular_data_format"]
        if isinstance(format, str):
            format = create_format(format)
    if format is None and _is_python_function(binary):
        from .format import KsonFormat

        format = KsonFormat()
    if format is None:
        raise ZrError("You should specify " + kind)
    return format


def _prepare_operation_formats(format, input_format, output_format, binary, input_tables, output_tables, client):
    """(input format, output format) of a job: the explicit ones, the callable's
    attributes, Brisk schemas of the tables, the configuration, then KSON."""
    return (
        _prepare_format(get_value(input_format, format), binary, input_tables, "input_format", client),
        _prepare_format(get_value(output_format, format), binary, output_tables, "output_format", client),
    )


def _prepare_python_command(binary, file_manager, tempfiles_manager, params, local_mode, client=None):
    from .format import KamrFormat
    from .py_wrapper import wrap

    if isinstance(params.input_format, KamrFormat) and params.group_by is not None and sorted(params.group_by) != ["key"]:
        raise ZrError("Kamr format does not support reduce by %r" % (params.group_by,))
    start = time.time()
    result = wrap(
        client=client,
        function=binary,
        file_manager=file_manager,
        tempfiles_manager=tempfiles_manager,
        local_mode=local_mode,
        params=params,
    )
    logger.debug("Collecting python modules and uploading to cedar takes %.2lf seconds", time.time() - start)
    return result


def _get_schemas(paths, client):
    """The schemas of several tables in one batch (None for a missing path or table)."""
    from .batch_helpers import create_batch_client

    batch_client = create_batch_client(raise_errors=False, client=client)
    responses = [None if path is None else batch_client.get(str(TablePath(path, client=client)) + "/@schema") for path in paths]
    batch_client.commit_batch()
    result = []
    for response in responses:
        if response is None:
            result.append(None)
            continue
        error = response.get_error()
        if error is not None:
            from zr.common import ZrResponseError

            wrapped = ZrResponseError(error)
            if wrapped.is_resolve_error():
                result.append(None)
                continue
            raise wrapped
        result.append(response.get_result())
    return result


# Write streams.


def _parsed_rows_stream(rows, format, split_rows, rows_chunk_size):
    if isinstance(rows, (str, bytes)) or hasattr(rows, "read"):
        raise ZrError("Incorrect input type, it must be generator or list")

    def serialized():
        if split_rows:
            for row in rows:
                yield format.dumps_rows([row])
            return
        group = []
        for row in rows:
            group.append(row)
            if len(group) >= rows_chunk_size:
                yield format.dumps_rows(group)
                group = []
        if group:
            yield format.dumps_rows(group)

    return ItemStream(serialized())


def _raw_rows_stream(data, format, split_rows, chunk_size):
    if isinstance(data, str):
        try:
            data = data.encode("ascii")
        except UnicodeEncodeError:
            raise ZrError("Cannot split unicode string into chunks, consider encoding it to bytes first")
    is_file = hasattr(data, "read")
    if not is_file and not isinstance(data, bytes):
        try:
            iter(data)
        except TypeError:
            raise ZrError(
                "Cannot split stream into chunks. Expected iterable or file-like object, got {0}".format(type(data))
            )
    if not split_rows:
        return RawStream(data, chunk_size)
    if isinstance(data, list) and not format.is_raw_load_supported():
        # Only the caller knows where the rows of such a format end: each item is one.
        return ItemStream(data)
    if isinstance(data, bytes):
        data = io.BytesIO(data)
    elif not is_file:
        data = StringIterIO(data)
    return ItemStream(format.load_rows(data, raw=True))


def _prepare_write_stream(input_stream, format, raw, split_rows, chunk_size, client=None):
    """The stream a table write sends. With `split_rows` (retried or parallel
    writes) it is cut only between rows, so that every chunk holds whole rows:
    raw data is read into rows by the format, parsed rows are serialised one by
    one. Otherwise raw data goes in pieces of the chunk size and parsed rows in
    groups of `write_retries/rows_chunk_size`."""
    if raw:
        return _raw_rows_stream(input_stream, format, split_rows, chunk_size)
    rows_chunk_size = get_config(client)["write_retries"]["rows_chunk_size"]
    return _parsed_rows_stream(input_stream, format, split_rows, rows_chunk_size)
