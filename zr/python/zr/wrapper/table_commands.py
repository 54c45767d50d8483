"""Table commands: creating tables (also temporary ones), writing rows with
retries by chunks or in parallel, reading rows with retries that resume at the
row reached, and small table queries."""

import copy
import datetime
import functools
import json

import zr.logger as logger
from zr.common import ZrError, ZrResponseError, update

from .batch_response import apply_function_to_result
from .cedar_commands import copy as copy_node
from .cedar_commands import create, exists, find_free_subpath, get, get_attribute, mkdir, move as move_node, remove
from .common import MB, set_param
from .config import get_config
from .default_config import DEFAULT_WRITE_CHUNK_SIZE
from .driver import make_request
from .heavy_commands import get_content_encoding, make_read_request, make_write_request
from .kpath import TablePath
from .parallel_writer import make_parallel_write_request
from .table_helpers import _prepare_write_stream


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

    can_split = not is_stream_compressed and (not raw or isinstance(input_stream, list) or format.is_raw_load_supported())
    use_retries = config["write_retries"]["enable"] and can_split
    if config["write_retries"]["enable"] and not can_split:
        logger.debug("Cannot split input into rows. Write is processing by one request.")
    use_parallel = config["write_parallel"]["enable"] is True and can_split and "sorted_by" not in table.attributes
    if use_parallel and get_content_encoding(client) == "gzip":
        from .http_helpers import try_enable_parallel_write_gzip

        use_parallel = try_enable_parallel_write_gzip(True)

    stream = _prepare_write_stream(input_stream, format, raw, use_retries or use_parallel, chunk_size, client)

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


def _is_control_row(format_name, row):
    if format_name == "kson":
        stripped = row.rstrip()
        return stripped.endswith(b"#;") and not stripped.endswith(b"};")
    if format_name == "json":
        return b'"$attributes"' in row and b'"$value"' in row
    return False


def _control_attributes_of_raw(format_name, row):
    if format_name == "kson":
        import zr.kson as kson

        # A list (Python reader) or an iterator (native reader) of the row's items.
        items = list(kson.loads(row, kson_type="list_fragment", always_create_attributes=True))
        return dict(items[0].attributes) if items else {}
    value = json.loads(row)
    if not isinstance(value, dict) or value.get("$value", 0) is not None:
        return None
    return dict(value.get("$attributes") or {})


def _dump_control_row(format, attributes):
    if format.name() == "kson":
        from .format import create_table_switch

        entity = create_table_switch(0)
        entity.attributes = dict(attributes)
        import zr.kson as kson

        return kson.dumps([entity], kson_type="list_fragment", kson_format=format.attributes.get("format", "binary"))
    return json.dumps({"$value": None, "$attributes": attributes}).encode("utf-8") + b"\n"



def _max_sentinel():
    from zr.kson import KsonEntity

    entity = KsonEntity()
    entity.attributes["type"] = "max"
    return entity


class _ReadTableRetriableState(object):
    """Resumes a table read at the next row: over ranges by row index, across
    several ranges (finished ones are dropped from the path) and with the caller's
    row and range index control rows handed on exactly once per range."""

    def __init__(self, params, client, process_response_action=None, format=None):
        config = get_config(client)
        self.params = copy.deepcopy(params)
        self.format = format
        self.format_name = format.name()
        self.started = False
        self.next_row_index = None
        self.range_started = False
        self.buffer_size = config["read_buffer_size"]
        self.allow_multiple_ranges = config["read_retries"]["allow_multiple_ranges"]
        control_attributes = dict(self.params.get("control_attributes") or {})
        self.caller_row_index = bool(control_attributes.get("enable_row_index"))
        self.caller_range_index = bool(control_attributes.get("enable_range_index"))
        path = self.params["path"]
        self.ranges = copy.deepcopy(list(path.attributes.get("ranges") or []))
        self.multiple_ranges = len(self.ranges) > 1
        if self.multiple_ranges and self.allow_multiple_ranges and self._multiple_ranges_format_supported():
            control_attributes["enable_row_index"] = True
            control_attributes["enable_range_index"] = True
            self.params["control_attributes"] = control_attributes
        self.expect_control_rows = bool(
            control_attributes.get("enable_row_index") or control_attributes.get("enable_range_index")
        )
        # Caller's index of the current request's first range, and of the range being read.
        self.request_range_base = 0
        self.current_range = 0
        self.handed_range_index = None
        self.handed_row_index_of_range = None

    def _multiple_ranges_format_supported(self):
        return self.format_name in ("kson", "json") and self.format.attributes.get("format") != "pretty"

    def _check_multiple_ranges(self):
        if not self.allow_multiple_ranges:
            raise ZrError(
                "Read table with multiple ranges using retries is disabled, turn on read_retries/allow_multiple_ranges"
            )
        if self.format_name not in ("kson", "json"):
            raise ZrError("Read table with multiple ranges using retries is supported only in KSON and JSON formats")
        if self.format.attributes.get("format") == "pretty":
            raise ZrError("Read table with multiple ranges using retries is not supported for pretty JSON format")

    def _rewrite_range(self, range_):
        range_ = dict(range_)
        if "exact" not in range_:
            range_["lower_limit"] = {"row_index": self.next_row_index}
            return range_
        exact = range_["exact"]
        if "row_index" in exact:
            return {"lower_limit": {"row_index": 0}, "upper_limit": {"row_index": 0}}
        if "key" in exact:
            return {
                "lower_limit": {"row_index": self.next_row_index},
                "upper_limit": {"key": list(exact["key"]) + [_max_sentinel()]},
            }
        raise ZrError("Unexpected exact range {}".format(exact))

    def prepare_params_for_retry(self):
        params = copy.deepcopy(self.params)
        if not self.started:
            return params
        path = params["path"]
        if not self.ranges:
            path.attributes["ranges"] = [{"lower_limit": {"row_index": self.next_row_index}}]
            return params
        if self.multiple_ranges:
            self._check_multiple_ranges()
        remaining = self.ranges[self.current_range - self.request_range_base :]
        if self.range_started and remaining:
            remaining = [self._rewrite_range(remaining[0])] + remaining[1:]
        self.ranges = remaining
        self.request_range_base = self.current_range
        self.range_started = False
        path.attributes["ranges"] = remaining
        return params

    def _process_control_row(self, row):
        attributes = _control_attributes_of_raw(self.format_name, row)
        if attributes is None:
            return self._data_row(row)
        handed = {}
        if "range_index" in attributes:
            index = self.request_range_base + attributes["range_index"]
            if index != self.current_range:
                self.range_started = False
            self.current_range = index
            if self.caller_range_index and self.handed_range_index != index:
                handed["range_index"] = index
                self.handed_range_index = index
        if "row_index" in attributes:
            self.next_row_index = attributes["row_index"]
            if self.caller_row_index and self.handed_row_index_of_range != self.current_range:
                handed["row_index"] = attributes["row_index"]
                self.handed_row_index_of_range = self.current_range
        for name, value in attributes.items():
            if name not in ("range_index", "row_index"):
                handed[name] = value
        if not handed:
            return None
        if handed == attributes:
            return row
        return _dump_control_row(self.format, handed)

    def _data_row(self, row):
        self.next_row_index += 1
        self.range_started = True
        self.started = True
        return row

    def iterate(self, response):
        if self.next_row_index is None:
            parameters = _parse_response_parameters(response.response_parameters) or {}
            self.next_row_index = parameters.get("start_row_index", 0)
        # The position advances only by rows handed on, so that a retry after a
        # broken response starts at the first row not yet delivered.
        if (
            not self.expect_control_rows
            and self.format.attributes.get("format") != "pretty"
            and self.format_name in _LINE_PER_ROW_FORMATS
        ):
            for blob in self._iterate_lines(response):
                yield blob
            return
        blobs = []
        size = 0
        pending = 0
        for row in self._raw_rows(response):
            if self.expect_control_rows and _is_control_row(self.format_name, row):
                if blobs:
                    yield self._flush(blobs, pending)
                    blobs, size, pending = [], 0, 0
                handed = self._process_control_row(row)
                if handed:
                    yield handed
                continue
            blobs.append(row)
            size += len(row)
            pending += 1
            if size >= self.buffer_size:
                yield self._flush(blobs, pending)
                blobs, size, pending = [], 0, 0
        if blobs:
            yield self._flush(blobs, pending)

    def _raw_rows(self, response):
        if self.format_name in _LINE_PER_ROW_FORMATS:
            return iter(response.readline, b"")
        return self.format.load_rows(response, raw=True)

    def _flush(self, blobs, count):
        self.next_row_index += count
        self.range_started = True
        self.started = True
        return b"".join(blobs)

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
        self.range_started = True
        self.started = True


_READ_ATTRIBUTES = ["type", "chunk_count", "compressed_data_size", "dynamic", "row_count", "uncompressed_data_size"]


def _row_slices(table, attributes, client):
    """(lower, upper) row indexes of the slices a parallel read asks."""
    row_count = attributes.get("row_count", 0)
    row_size = float(attributes.get("uncompressed_data_size", 0)) / row_count if row_count else 1.0
    rows_per_slice = max(1, int(get_config(client)["read_parallel"]["data_size_per_thread"] / max(row_size, 1e-9)))
    slices = []
    for range_ in table.ranges or [{}]:
        if "exact" in range_:
            if "row_index" not in range_["exact"]:
                raise ZrError('Invalid KPath: "row_index" not found')
            lower = range_["exact"]["row_index"]
            upper = lower + 1
        else:
            lower, upper = 0, row_count
            for name in ("lower_limit", "upper_limit"):
                if name in range_ and "row_index" not in range_[name]:
                    raise ZrError('Invalid KPath: "row_index" not found')
            if "lower_limit" in range_:
                lower = range_["lower_limit"]["row_index"]
            if "upper_limit" in range_:
                upper = range_["upper_limit"]["row_index"]
        for start in range(lower, upper, rows_per_slice):
            slices.append((start, min(upper, start + rows_per_slice)))
    return slices


def _read_in_parallel(table, attributes, format, params, unordered, response_parameters, client):
    from .parallel_reader import make_read_parallel_request

    slices = _row_slices(table, attributes, client)
    if response_parameters is not None:
        response_parameters["start_row_index"] = slices[0][0] if slices else 0
        response_parameters["approximate_row_count"] = sum(upper - lower for lower, upper in slices)

    def prepare(params, slice_):
        params["path"].attributes["ranges"] = [
            {"lower_limit": {"row_index": slice_[0]}, "upper_limit": {"row_index": slice_[1]}}
        ]

    return make_read_parallel_request("read_table", table, slices, params, prepare, unordered, response_parameters, client)


def _parallel_read_allowed(table, attributes, control_attributes):
    if attributes.get("dynamic"):
        logger.warning("Cannot read table in parallel since parallel reading for dynamic tables is not supported")
        return False
    if control_attributes:
        logger.warning('Cannot read table in parallel since parameter "control_attributes" is specified')
        return False
    if table.has_key_limit_in_ranges():
        logger.warning("Cannot read table in parallel since table path contains key limits")
        return False
    return True


def _empty_rows(format, raw):
    from .response_stream import EmptyResponseStream

    stream = EmptyResponseStream()
    return stream if raw else format.load_rows(stream)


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
    """The table's rows (bytes in `format` with `raw`), read with retries that
    resume at the row reached, or in parallel by row slices."""
    from .format import StructuredBriskFormat
    from .http_helpers import get_proxy_url

    config = get_config(client)
    if raw is None:
        raw = config["default_value_of_raw_option"]
    table = _to_table(table, client)
    format = _prepare_command_format(format, raw, client)
    if config["kamr_mode"]["treat_unexisting_as_empty"] and not exists(table, client=client):
        return _empty_rows(format, raw)
    attributes = get(str(table) + "/@", attributes=_READ_ATTRIBUTES, client=client)
    if attributes.get("type") != "table":
        raise ZrError("Command read is supported only for tables")
    chunk_count = attributes.get("chunk_count", 0)
    if chunk_count > 100 and attributes.get("compressed_data_size", 0) // chunk_count < MB:
        logger.info(
            "Table chunks are too small; consider running the following command to improve read performance: "
            "zr merge --proxy {1} --src {0} --dst {0} --spec '{{combine_chunks=true;}}'".format(
                str(table), get_proxy_url(required=False, client=client)
            )
        )

    params = {"path": table, "output_format": format.to_kson_type()}
    set_param(params, "table_reader", table_reader)
    set_param(params, "unordered", unordered)
    set_param(params, "control_attributes", control_attributes)

    if enable_read_parallel is None:
        enable_read_parallel = config["read_parallel"]["enable"]
    if enable_read_parallel and _parallel_read_allowed(table, attributes, control_attributes):
        stream = _read_in_parallel(table, attributes, format, params, unordered, response_parameters, client)
        return stream if raw else format.load_rows(stream)

    def process_response(response):
        if response.response_parameters is None:
            from .errors import ZrIncorrectResponse

            raise ZrIncorrectResponse("X-ZR-Response-Parameters missing (bug in proxy)", response)
        if response_parameters is not None:
            response_parameters.update(_parse_response_parameters(response.response_parameters))

    retriable_state = None
    use_retries = (
        config["read_retries"]["enable"]
        and not attributes.get("dynamic")
        and not isinstance(format, StructuredBriskFormat)
        and format.is_raw_load_supported()
    )
    if use_retries:
        if unordered:
            raise ZrError("Unordered read cannot be performed with retries, try ordered read or disable retries")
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
    """Whether the table has no rows."""
    return apply_function_to_result(lambda count: count == 0, row_count(table, client=client))


def get_sorted_by(table, default=None, client=None):
    """The table's `sorted_by` attribute (the default when absent; [] by default in
    the kamr mode that treats missing tables as empty)."""
    if default is None and get_config(client)["kamr_mode"]["treat_unexisting_as_empty"]:
        default = []
    return get_attribute(_to_table(table, client), "sorted_by", default=default, client=client)


def is_sorted(table, client=None):
    """Whether the table is sorted (by "key", "subkey" in the kamr mode of sort columns)."""
    if get_config(client)["kamr_mode"]["use_kamr_sort_reduce_columns"]:
        return apply_function_to_result(
            lambda sorted_by: list(sorted_by) == ["key", "subkey"], get_sorted_by(table, [], client=client)
        )
    return apply_function_to_result(
        lambda value: bool(value), get_attribute(_to_table(table, client), "sorted", default=False, client=client)
    )


def alter_table(path, schema=None, dynamic=None, upstream_replica_id=None, client=None):
    """Changes the table's schema, its dynamic flag or its upstream replica."""
    params = {"path": _to_table(path, client)}
    set_param(params, "schema", schema)
    set_param(params, "dynamic", dynamic)
    set_param(params, "upstream_replica_id", upstream_replica_id)
    return make_request("alter_table", params, client=client)


def get_table_columnar_statistics(paths, client=None):
    """Per-column data weights of the tables (their selected columns and ranges)."""
    from .driver import make_formatted_request

    params = {"paths": [_to_table(path, client) for path in paths]}
    return make_formatted_request("get_table_columnar_statistics", params, None, client=client)


def _is_missing_or_empty_non_strict(schema):
    if schema is None:
        return True
    strict = (getattr(schema, "attributes", None) or {}).get("strict", True)
    return len(schema) == 0 and not strict


def write_table_structured(table, row_type, input_stream, table_writer=None, max_row_buffer_size=None, force_create=None, client=None):
    """Writes typed rows (instances of a `zr_dataclass`), inferring the table's
    schema from the row type when the table has none."""
    from .format import StructuredBriskFormat
    from .schema import TableSchema, _create_row_py_schema

    table = _to_table(table, client)
    try:
        schema = get_attribute(table, "schema", client=client)
    except ZrResponseError as error:
        if not error.is_resolve_error():
            raise
        schema = None
    if _is_missing_or_empty_non_strict(schema) and "schema" not in table.attributes and not table.append:
        inferred = TableSchema.from_row_type(row_type)
        sorted_by = table.attributes.pop("sorted_by", None)
        if sorted_by is not None:
            inferred = inferred.build_schema_sorted_by(sorted_by)
        table.attributes["schema"] = inferred.to_kson_type()
        schema = inferred
    py_schema = _create_row_py_schema(row_type, schema)
    format = StructuredBriskFormat([py_schema], for_reading=False)
    write_table(
        table, input_stream, format=format, table_writer=table_writer, max_row_buffer_size=max_row_buffer_size,
        force_create=force_create, raw=False, client=client,
    )


def read_table_structured(table, row_type, table_reader=None, unordered=None, response_parameters=None, enable_read_parallel=None, client=None):
    """Typed rows of the table (instances of `row_type`)."""
    from .format import StructuredBriskFormat
    from .schema import _create_row_py_schema

    table = _to_table(table, client)
    control_attributes = {"enable_row_index": True, "enable_range_index": True}
    schema = get_attribute(table, "schema", client=client)
    py_schema = _create_row_py_schema(row_type, schema, control_attributes=control_attributes)
    columns = getattr(py_schema, "_read_columns", None)
    if columns is not None and table.columns is None:
        table.attributes["columns"] = list(columns)
    format = StructuredBriskFormat([py_schema], for_reading=True)
    return read_table(
        table, format=format, table_reader=table_reader, control_attributes=control_attributes, unordered=unordered,
        raw=False, response_parameters=response_parameters, enable_read_parallel=enable_read_parallel, client=client,
    )


class _ReadBlobTableRetriableState(object):
    """Resumes a blob read at the byte reached: the part and the offset inside it."""

    def __init__(self, params, client, process_response_action=None, part_size=None):
        self.params = params
        self.part_size = part_size
        self.offset = 0

    def prepare_params_for_retry(self):
        params = copy.deepcopy(self.params)
        if self.offset == 0:
            return params
        part_index = self.offset // self.part_size
        params["start_part_index"] = part_index
        params["offset"] = self.offset - part_index * self.part_size
        range_ = params["path"].attributes["ranges"][0]
        key = list(range_["lower_limit"]["key"])
        key[-1] = part_index
        range_["lower_limit"]["key"] = key
        return params

    def iterate(self, response):
        while True:
            block = response.read(self.part_size)
            if not block:
                return
            self.offset += len(block)
            yield block


def read_blob_table(table, part_index_column_name=None, data_column_name=None, part_size=None, table_reader=None, client=None):
    """The bytes stored in a blob table (one part per row, sorted by the part index)."""
    table = _to_table(table, client)
    part_index_column_name = part_index_column_name or "part_index"
    data_column_name = data_column_name or "data"
    if part_size is None:
        part_size = get_attribute(table, "part_size", default=None, client=client)
        if part_size is None:
            raise ZrError("You should specify part_size")
    sorted_by = list(get_attribute(table, "sorted_by", default=[], client=client))
    if part_index_column_name not in sorted_by:
        raise ZrError('Table should be sorted by "{0}"'.format(part_index_column_name))
    required = sorted_by[: sorted_by.index(part_index_column_name)]
    ranges = table.ranges
    if not ranges:
        if required:
            raise ZrError("Value for the key {0} must be persented on the path".format(required))
        table.attributes["ranges"] = [{"lower_limit": {"key": [0]}}]
    else:
        if len(ranges) > 1:
            raise ZrError("Read blob table with multiple ranges is not supported")
        range_ = ranges[0]
        if "lower_limit" not in range_:
            if required:
                raise ZrError("Lower limit should consist of columns from the list {0}".format(required))
            range_["lower_limit"] = {"key": [0]}
        else:
            limit = range_["lower_limit"]
            if list(limit) != ["key"]:
                raise ZrError("Only ranges with keys are supported")
            if len(limit["key"]) != len(required):
                raise ZrError("Key should consist of columns from the list {0}".format(required))
            limit["key"] = list(limit["key"]) + [0]
    params = {
        "path": table,
        "output_format": "blob",
        "part_index_column_name": part_index_column_name,
        "data_column_name": data_column_name,
        "part_size": part_size,
    }
    set_param(params, "table_reader", table_reader)
    state = functools.partial(_ReadBlobTableRetriableState, part_size=part_size)
    return make_read_request("read_blob_table", table, params, None, state, client)


def _is_plain_node_copy(sources, destination):
    if len(sources) != 1 or sources[0].has_delimiters():
        return False
    if destination.append:
        return False
    return str(sources[0]) != str(destination)


def _merge_into(sources, destination, client):
    from .run_operation_commands import run_merge

    mode = "sorted" if all(is_sorted(source, client=client) for source in sources) and not destination.append else "ordered"
    run_merge(sources, destination, mode=mode, client=client)


def _copy_or_move(source_table, destination_table, replace, move, client):
    from .table_helpers import DEFAULT_EMPTY_TABLE, _prepare_source_tables

    config = get_config(client)
    if config["kamr_mode"]["replace_tables_on_copy_and_move"]:
        replace = True
    sources = _prepare_source_tables(source_table, client=client)
    destination = _to_table(destination_table, client)
    if config["kamr_mode"]["treat_unexisting_as_empty"] and all(source == DEFAULT_EMPTY_TABLE for source in sources):
        if not destination.append:
            remove(destination, force=True, client=client)
        return
    if _is_plain_node_copy(sources, destination):
        source = sources[0]
        if replace and exists(destination, client=client) and (move or str(source) != str(destination)):
            remove(destination, client=client)
        if move:
            if str(source) != str(destination):
                move_node(source, destination, recursive=True, client=client)
        else:
            copy_node(source, destination, recursive=True, client=client)
        return
    _merge_into(sources, destination, client)
    if move:
        for source in sources:
            if str(source) != str(destination) and source != DEFAULT_EMPTY_TABLE:
                remove(source, client=client)


def copy_table(source_table, destination_table, replace=True, client=None):
    """Copies tables into the destination: a node copy for one plain source, else a merge."""
    _copy_or_move(source_table, destination_table, replace, False, client)


def move_table(source_table, destination_table, replace=True, client=None):
    """Moves tables into the destination: a node move for one plain source, else a
    merge and the removal of the sources."""
    _copy_or_move(source_table, destination_table, replace, True, client)

