"""Random reordering of a table's rows by a map_reduce onto itself."""

import random

from .cedar_commands import get
from .common import forbidden_inside_job
from .kpath import TablePath


class _AddRandomColumn(object):
    def __init__(self, column):
        self.column = column

    def __call__(self, row):
        row[self.column] = random.random()
        yield row


class _RemoveRandomColumn(object):
    def __init__(self, column):
        self.column = column

    def __call__(self, key, rows):
        for row in rows:
            del row[self.column]
            yield row


def _schema_without_sort_order(schema):
    columns = []
    for column in schema:
        column = dict(column)
        column.pop("sort_order", None)
        columns.append(column)
    return columns


@forbidden_inside_job
def shuffle_table(table, sync=True, temp_column_name="__random_number", spec=None, client=None):
    """Reorders the table's rows at random (a map_reduce by a temporary random column)."""
    from .run_operation_commands import run_map_reduce

    output = TablePath(table, client=client)
    if get(str(output) + "/@schema_mode", client=client) == "strong":
        schema = get(str(output) + "/@schema", client=client)
        output = TablePath(str(output), schema=_schema_without_sort_order(schema), client=client)
    return run_map_reduce(
        _AddRandomColumn(temp_column_name),
        _RemoveRandomColumn(temp_column_name),
        table,
        output,
        reduce_by=temp_column_name,
        spec=spec,
        sync=sync,
        client=client,
    )
