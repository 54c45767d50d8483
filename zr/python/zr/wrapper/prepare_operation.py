"""Typed jobs: a `TypedJob` declares the row classes of its inputs and outputs in
`prepare_operation`, and those decide the job's Brisk formats, the columns read
from the input tables and the schemas of the output tables."""

import copy

from zr.common import ZrError

from .kpath import TablePath
from .table_helpers import _get_schemas


class TypedJob(object):
    """The base of typed jobs."""

    def prepare_operation(self, context, preparer):
        """Declares, through `preparer`, the row type of every input and output (and column filters, renamings
        and output schemas); `context` tells the tables and their schemas. Every job overrides it."""
        pass

    def get_intermediate_stream_count(self):
        """How many intermediate streams the job writes (the mapper of a map_reduce), or None for one."""
        return None


class OperationPreparationContext(object):
    def get_input_count(self):
        """The number of inputs."""
        raise NotImplementedError()

    def get_output_count(self):
        """The number of outputs."""
        raise NotImplementedError()

    def get_input_schemas(self):
        """The schema of each input (None where there is none)."""
        raise NotImplementedError()

    def get_output_schemas(self):
        """The schema of each output table as it exists now (None where there is none)."""
        raise NotImplementedError()

    def get_input_paths(self):
        """The input table paths, or None when the inputs are intermediate streams."""
        raise NotImplementedError()

    def get_output_paths(self):
        """The output table paths."""
        raise NotImplementedError()


def _schema_of(raw_schema):
    if raw_schema is None:
        return None
    from .schema import TableSchema

    if hasattr(TableSchema, "from_kson_type"):
        return TableSchema.from_kson_type(raw_schema)
    return raw_schema


class SimpleOperationPreparationContext(OperationPreparationContext):
    """Over real tables: their schemas are asked once per direction, lazily."""

    def __init__(self, input_paths, output_paths, client):
        self._input_paths = [None if path is None else TablePath(path, client=client) for path in input_paths]
        self._output_paths = [None if path is None else TablePath(path, client=client) for path in output_paths]
        self._client = client
        self._input_schemas = None
        self._output_schemas = None

    def get_input_count(self):
        return len(self._input_paths)

    def get_output_count(self):
        return len(self._output_paths)

    def get_input_schemas(self):
        if self._input_schemas is None:
            self._input_schemas = [_schema_of(schema) for schema in _get_schemas(self._input_paths, self._client)]
        return self._input_schemas

    def get_output_schemas(self):
        if self._output_schemas is None:
            self._output_schemas = [_schema_of(schema) for schema in _get_schemas(self._output_paths, self._client)]
        return self._output_schemas

    def get_input_paths(self):
        return self._input_paths

    def get_output_paths(self):
        return self._output_paths


class IntermediateOperationPreparationContext(SimpleOperationPreparationContext):
    """Inputs are intermediate streams of a map_reduce: their schemas are given."""

    def __init__(self, input_schemas, output_paths, client):
        super(IntermediateOperationPreparationContext, self).__init__([], output_paths, client)
        self._given_input_schemas = input_schemas

    def get_input_count(self):
        return len(self._given_input_schemas)

    def get_input_schemas(self):
        return self._given_input_schemas

    def get_input_paths(self):
        return None


def _check_type(type, kind):
    from .schema import is_zr_dataclass

    if type is not None and not is_zr_dataclass(type):
        raise TypeError("{} type must be a class marked with @zr_dataclass".format(kind))


def _check_index(index, count, name):
    if not isinstance(index, int) or isinstance(index, bool):
        raise TypeError("Expected index to be of type int")
    if not 0 <= index < count:
        raise ValueError("{} index {} out of range [0, {})".format(name, index, count))


def _flatten_indices(indices):
    return [indices] if isinstance(indices, int) else list(indices)


class OperationPreparer(object):
    def __init__(self, context, input_control_attributes=None):
        self._context = context
        if input_control_attributes is None:
            input_control_attributes = {"enable_key_switch": True}
        self._input_control_attributes = input_control_attributes
        self._input_types = [None] * context.get_input_count()
        self._column_filters = [None] * context.get_input_count()
        self._column_renamings = [{} for _ in range(context.get_input_count())]
        self._output_types = [None] * context.get_output_count()
        self._output_schemas = [None] * context.get_output_count()
        self._infer_strict = [True] * context.get_output_count()
        self._input_py_schemas = None
        self._output_py_schemas = None

    def input(self, index, type=None, **kwargs):
        """`inputs` for one index."""
        _check_index(index, len(self._input_types), "Input type")
        return self.inputs([index], type=type, **kwargs)

    def inputs(self, indices, type=None, column_filter=None, column_renaming=None):
        """Sets, for the inputs `indices` (one or several), the row type (a zr dataclass, else TypeError), the
        columns to read and their renaming; a wrong index raises TypeError or ValueError. Returns the
        preparer."""
        _check_type(type, "Input")
        for index in _flatten_indices(indices):
            _check_index(index, len(self._input_types), "Input type")
            if type is not None:
                self._input_types[index] = type
            if column_filter is not None:
                self._column_filters[index] = list(column_filter)
            if column_renaming is not None:
                self._column_renamings[index] = dict(column_renaming)
        return self

    def output(self, index, type=None, **kwargs):
        """`outputs` for one index."""
        _check_index(index, len(self._output_types), "Output type")
        return self.outputs([index], type=type, **kwargs)

    def outputs(self, indices, type=None, schema=None, infer_strict_schema=True):
        """Sets, for the outputs `indices` (one or several), the row type (a zr dataclass, else TypeError) and
        the schema; without a schema of their own, missing or empty non-strict table schemas are inferred from
        the type (strict with `infer_strict_schema`). Returns the preparer."""
        _check_type(type, "Output")
        for index in _flatten_indices(indices):
            _check_index(index, len(self._output_types), "Output type")
            if type is not None:
                self._output_types[index] = type
            if schema is not None:
                self._output_schemas[index] = schema
            self._infer_strict[index] = infer_strict_schema
        return self

    def _check_types(self, types, direction, paths):
        for index, type in enumerate(types):
            if type is None:
                path = paths[index] if paths is not None and index < len(paths) else None
                suffix = " ({})".format(path) if path is not None else ""
                raise ValueError("Missing type for {} table no. {}{}".format(direction, index, suffix))

    def finish(self):
        """Checks that every input and output has a type (ValueError naming the table otherwise) and builds the
        row schemas against the tables' schemas."""
        from .schema import TableSchema, _create_row_py_schema, _validate_py_schema

        self._check_types(self._input_types, "input", self._context.get_input_paths())
        self._check_types(self._output_types, "output", self._context.get_output_paths())
        input_schemas = self._context.get_input_schemas()
        output_schemas = self._context.get_output_schemas()

        self._input_py_schemas = []
        for index, type in enumerate(self._input_types):
            py_schema = _create_row_py_schema(
                type,
                input_schemas[index],
                control_attributes=self._input_control_attributes,
                column_renaming=self._column_renamings[index],
            )
            _validate_py_schema(py_schema, for_reading=True)
            self._input_py_schemas.append(py_schema)

        self._output_py_schemas = []
        for index, type in enumerate(self._output_types):
            schema = self._output_schemas[index]
            if schema is None:
                schema = output_schemas[index]
            if _is_missing_or_empty_non_strict(schema):
                schema = TableSchema.from_row_type(type, strict=self._infer_strict[index])
                self._output_schemas[index] = schema
            py_schema = _create_row_py_schema(type, schema)
            _validate_py_schema(py_schema, for_reading=False)
            self._output_py_schemas.append(py_schema)

    def result(self):
        """(input format, output format, input paths, output paths)."""
        from .format import StructuredBriskFormat

        input_paths, output_paths = self._finish_paths()
        input_format = StructuredBriskFormat(self._input_py_schemas, for_reading=True)
        output_format = StructuredBriskFormat(self._output_py_schemas, for_reading=False)
        return input_format, output_format, input_paths, output_paths

    def _finish_paths(self):
        input_paths = self._context.get_input_paths()
        result_inputs = None
        if input_paths is not None:
            result_inputs = []
            for index, path in enumerate(input_paths):
                path = copy.deepcopy(path)
                if path is not None:
                    column_filter = self._column_filters[index]
                    if column_filter is not None:
                        path.attributes["columns"] = column_filter
                    elif "columns" not in path.attributes:
                        columns = getattr(self._input_py_schemas[index], "_read_columns", None)
                        if columns is not None:
                            path.attributes["columns"] = list(columns)
                    if self._column_renamings[index]:
                        path.attributes["rename_columns"] = self._column_renamings[index]
                result_inputs.append(path)
        output_schemas = self._context.get_output_schemas()
        result_outputs = []
        for index, path in enumerate(self._context.get_output_paths()):
            path = copy.deepcopy(path)
            if path is not None and _is_missing_or_empty_non_strict(output_schemas[index]):
                schema = self._output_schemas[index]
                path.attributes["schema"] = schema.to_kson_type() if hasattr(schema, "to_kson_type") else schema
            result_outputs.append(path)
        return result_inputs, result_outputs


def _is_missing_or_empty_non_strict(schema):
    if schema is None:
        return True
    columns = getattr(schema, "columns", schema)
    strict = getattr(schema, "strict", None)
    if strict is None:
        strict = (getattr(schema, "attributes", None) or {}).get("strict", True)
    return not columns and not strict


def run_operation_preparer(job, context, input_control_attributes):
    """The finished preparer of a typed job."""
    if not isinstance(job, TypedJob):
        raise ZrError("Job must be derived from TypedJob")
    preparer = OperationPreparer(context, input_control_attributes)
    job.prepare_operation(context, preparer)
    preparer.finish()
    return preparer


def run_operation_preparation(job, context, input_control_attributes):
    """(input format, output format, input paths, output paths) of a typed job."""
    return run_operation_preparer(job, context, input_control_attributes).result()
