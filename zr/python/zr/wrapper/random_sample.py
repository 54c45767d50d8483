"""Sampling rows of a table: small samples read rows by index, large ones run a
sampled shuffle."""

from zr.common import ZrError

from .common import forbidden_inside_job
from .config import get_config, get_option
from .kpath import TablePath
from .table_commands import read_table, write_table


@forbidden_inside_job
def sample_rows_from_table(table, output_table, row_count, client=None):
    """Writes `row_count` rows of `table`, chosen at random, to `output_table`."""
    from .cedar_commands import get_attribute

    table = TablePath(table, client=client)
    if table.ranges:
        raise ZrError("Specifying ranges for sample_rows_from_table is not supported")
    total = get_attribute(table, "row_count", client=client)
    if total < row_count:
        raise ZrError("Total table row count is less than desired row count")

    config = get_config(client)
    if row_count <= config["max_row_count_for_local_sampling"]:
        generator = get_option("_random_generator", client)
        indexes = []
        chosen = set()
        while len(indexes) < row_count:
            index = generator.randrange(total)
            if index not in chosen:
                chosen.add(index)
                indexes.append(index)
        format = config["tabular_data_format"]
        if format is None:
            from .format import JsonFormat

            format = JsonFormat()
        rows = [
            read_table(TablePath(str(table), exact_index=index, client=client), format=format, raw=True, client=client).read()
            for index in indexes
        ]
        write_table(output_table, b"".join(rows), format=format, raw=True, client=client)
        return

    from .etc_commands import TempTable
    from .run_operation_commands import run_merge
    from .shuffle import shuffle_table

    with TempTable(client=client) as temp:
        run_merge(table, temp, client=client)
        rate = min(2.0 * row_count / total, 1.0)
        shuffle_table(temp, spec={"mapper": {}, "map_job_io": {"table_reader": {"sampling_rate": rate}}}, client=client)
        run_merge(TablePath(temp, start_index=0, end_index=row_count, client=client), output_table, client=client)
