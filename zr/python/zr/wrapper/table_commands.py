"""Table commands: creating tables (also temporary ones), writing rows with
retries by chunks or in parallel, reading rows with retries that resume at the
row reached, and small table queries."""

import copy
import datetime
import functools
import json

import zr.logger as logger
from zr.common import ZrError, update

from .batch_response import apply_function_to_result
from .cedar_commands import create, exists, find_free_subpath, get_attribute, mkdir, remove
from .common import set_param
from .config import get_config
from .default_config import DEFAULT_WRITE_CHUNK_SIZE
from .heavy_commands import get_content_encoding, make_read_request, make_write_request
from .kpath import TablePath
from .parallel_writer import make_parallel_write_request
from .stream import ItemStream, RawStream


def _to_table(table, client):
    return TablePath(table, client=client)


def _prepare_command_format(format, raw, client):
    from .format import KsonFormat, create_format

    if format is None:
        format = get_config(client)["tabular_data_format"]
    if format is None and not raw:
        format = KsonFormat()
    if isinstance(format, str):
        format = create_format(format)
    if format is None:
        raise ZrError("You should specify format")
    return format


def create_table(path, recursive=None, ignore_existing=False, attributes=None, client=None):
    """Creates a table (deprecated: `create` with type "table")."""
    config = get_config(client)
    table = _to_table(path, client)
    attributes = update(config["create_table_attributes"], attributes) or {}
    if config["kamr_mode"]["use_kamr_defaults"]:
        attributes = update({"compression_codec": "zlib_6"}, attributes)
    if recursive is None:
        recursive = config["kamr_mode"]["create_recursive"]
    return create("table", table, recursive=recursive, ignore_existing=ignore_existing, attributes=attributes, client=client)


def create_temp_table(path=None, prefix=None, attributes=None, expiration_timeout=None, client=None):
    """Creates a table with a free name in the temporary tables directory that expires
    after `expiration_timeout` milliseconds (7 days by default); returns its name."""
    config = get_config(client)
    if path is None:
        path = config["remote_temp_tables_directory"]
        mkdir(path, recursive=True, client=client)
    else:
        path = str(TablePath(path, client=client))
    if not exists(path, client=client):
        raise ZrError("You cannot create table in unexisting path")
    if prefix is not None:
        path = path + "/" + prefix
    else:
        path = path + "/"
    name = find_free_subpath(path, client=client)
    attributes = dict(attributes or {})
    if "expiration_time" not in attributes:
        timeout = expiration_timeout if expiration_timeout is not None else config["temp_expiration_timeout"]
        expiration = datetime.datetime.utcnow() + datetime.timedelta(milliseconds=timeout)
        attributes["expiration_time"] = expiration.isoformat() + "Z"
    create_table(name, attributes=attributes, client=client)
    return name


def _rows_stream(input_stream, format, split_rows, client):
    rows_chunk_size = get_config(client)["write_retries"]["rows_chunk_size"]
    rows = input_stream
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


def write_table(
    table,
    input_stream,
    format=None,
    table_writer=None,
    max_row_buffer_size=None,
    is_stream_compressed=False,
    force_create=None,
    raw=None,
    client=None,
):
    """Writes rows (or, with `raw`, bytes in `format`) into the table."""
    config = get_config(client)
    if raw is None:
        raw = config["default_value_of_raw_option"]
    if force_create is None:
        force_create = True
    if is_stream_compressed and not raw:
        raise ZrError("Compressed stream is only supported for raw tabular data")
    table = _to_table(table, client)
    format = _prepare_command_format(format, raw, client)

    table_writer = update(config["table_writer"], table_writer) or {}
    chunk_size = config["write_retries"]["chunk_size"]
    if chunk_size is not None:
        table_writer.setdefault("desired_chunk_size", chunk_size)
    else:
        chunk_size = DEFAULT_WRITE_CHUNK_SIZE
    params = {"input_format": format.to_kson_type()}
    if table_writer:
        params["table_writer"] = table_writer

    can_split = not raw and not is_stream_compressed
    use_retries = config["write_retries"]["enable"] and can_split
    if config["write_retries"]["enable"] and not can_split:
        logger.debug("Cannot split input into rows. Write is processing by one request.")
    use_parallel = config["write_parallel"]["enable"] is True and can_split and "sorted_by" not in table.attributes
    if use_parallel and get_content_encoding(client) == "gzip":
        from .http_helpers import try_enable_parallel_write_gzip

        use_parallel = try_enable_parallel_write_gzip(True)

    if raw:
        stream = RawStream(input_stream, chunk_size)
    else:
        stream = _rows_stream(input_stream, format, use_retries or use_parallel, client)

    def create_table_object(path, client):
        if force_create:
            create_table(path, ignore_existing=True, client=client)

    if use_parallel:
        from .file_commands import get_path_with_attributes_for_parallel_write

        table = get_path_with_attributes_for_parallel_write(table, client=client)
        make_parallel_write_request(
            "write_table",
            stream,
            table,
            params,
            config["write_parallel"]["unordered"],
            create_table_object,
            config["remote_temp_tables_directory"],
            client=client,
        )
    else:
        make_write_request(
            "write_table",
            stream,
            table,
            params,
            create_table_object,
            use_retries,
            is_stream_compressed=is_stream_compressed,
            client=client,
        )

    if config["kamr_mode"]["delete_empty_tables"] and row_count(table, client=client) == 0:
        remove(table, client=client)


def _parse_response_parameters(text):
    if text is None or isinstance(text, dict):
        return text
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    try:
        return json.loads(text)
    except ValueError:
        import zr.kson as kson

        return kson.loads(text.encode("utf-8"), always_create_attributes=False)


# Formats that write one row per line (line feeds inside values are escaped).
_LINE_PER_ROW_FORMATS = ("json", "dsv", "schemaful_dsv")


class _ReadTableRetriableState(object):
    """Resumes a read of a table (all rows, or one range by row indexes) at the next
    row. Several ranges and key limits are not resumed."""

    def __init__(self, params, client, process_response_action=None, format=None):
        self.params = params
        self.format = format
        self.next_row_index = None
        self.started = False
        self.buffer_size = get_config(client)["read_buffer_size"]

    def prepare_params_for_retry(self):
        params = dict(self.params)
        if not self.started:
            return params
        path = copy.deepcopy(params["path"])
        ranges = path.attributes.get("ranges") or [{}]
        if len(ranges) > 1:
            raise ZrError("Read table with multiple ranges using retries is disabled")
        range_ = dict(ranges[0])
        if "exact" in range_:
            range_ = {"lower_limit": {"row_index": 0}, "upper_limit": {"row_index": 0}}
        else:
            range_["lower_limit"] = {"row_index": self.next_row_index}
        path.attributes["ranges"] = [range_]
        params["path"] = path
        return params

    def iterate(self, response):
        if self.next_row_index is None:
            parameters = _parse_response_parameters(response.response_parameters) or {}
            self.next_row_index = parameters.get("start_row_index", 0)
        # The position advances only by rows handed on, so that a retry after a
        # broken response starts at the first row not yet delivered.
        if self.format.attributes.get("format") != "pretty" and self.format.name() in _LINE_PER_ROW_FORMATS:
            for blob in self._iterate_lines(response):
                yield blob
            return
        blobs = []
        size = 0
        for row in self.format.load_rows(response, raw=True):
            blobs.append(row)
            size += len(row)
            if size >= self.buffer_size:
                self._advance(len(blobs))
                yield b"".join(blobs)
                blobs = []
                size = 0
        if blobs:
            self._advance(len(blobs))
            yield b"".join(blobs)

    def _iterate_lines(self, response):
        """Rows that end with a line feed: blocks are cut after their last row."""
        tail = b""
        while True:
            block = response.read(self.buffer_size)
            if not block:
                break
            block = tail + block
            end = block.rfind(b"\n") + 1
            tail = block[end:]
            if end:
                self._advance(block.count(b"\n", 0, end))
                yield block[:end]
        if tail:
            self._advance(1)
            yield tail

    def _advance(self, row_count):
        self.next_row_index += row_count
        self.started = True


def read_table(
    table,
    format=None,
    table_reader=None,
    control_attributes=None,
    unordered=None,
    raw=None,
    response_parameters=None,
    enable_read_parallel=None,
    client=None,
):
    """The table's rows (bytes in `format` with `raw`), read with retries that resume at the row reached."""
    config = get_config(client)
    if raw is None:
        raw = config["default_value_of_raw_option"]
    table = _to_table(table, client)
    format = _prepare_command_format(format, raw, client)
    type = get_attribute(table, "type", client=client)
    if type != "table":
        raise ZrError("Command read is supported only for tables")

    params = {"path": table, "output_format": format.to_kson_type()}
    set_param(params, "table_reader", table_reader)
    set_param(params, "unordered", unordered)
    set_param(params, "control_attributes", control_attributes)

    def process_response(response):
        if response.response_parameters is None:
            from .errors import ZrIncorrectResponse

            raise ZrIncorrectResponse("X-ZR-Response-Parameters missing (bug in proxy)", response)
        if response_parameters is not None:
            response_parameters.update(_parse_response_parameters(response.response_parameters))

    retriable_state = None
    if not unordered and format.is_raw_load_supported() and not control_attributes:
        retriable_state = functools.partial(_ReadTableRetriableState, format=format)
    response = make_read_request("read_table", table, params, process_response, retriable_state, client)
    if raw:
        return response
    return format.load_rows(response)


def row_count(table, client=None):
    """The table's number of rows (0 for a missing table in the kamr mode that treats it as empty)."""
    table = _to_table(table, client)
    if get_config(client)["kamr_mode"]["treat_unexisting_as_empty"]:
        return apply_function_to_result(lambda value: value, get_attribute(table, "row_count", default=0, client=client))
    return get_attribute(table, "row_count", client=client)


def is_empty(table, client=None):
    return apply_function_to_result(lambda count: count == 0, row_count(table, client=client))


