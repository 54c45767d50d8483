"""Rewrites a table with other codecs, with a chunk size chosen from its compression ratio."""

import random

import zr.logger as logger
from zr.common import update

from .cedar_commands import exists, get, set
from .config import get_config
from .table_commands import create_table, row_count
from .transaction import Transaction


def _get_compression_ratio(table, compression_codec, spec, client):
    from .etc_commands import TempTable
    from .kpath import TablePath
    from .run_operation_commands import run_merge

    logger.debug("Compress sample of '%s' to calculate compression ratio", table)
    with TempTable(prefix="compute_compression_ratio", client=client) as temp:
        set(temp + "/@compression_codec", compression_codec, client=client)
        chunk_count = get(str(table) + "/@chunk_count", client=client)
        probe_count = min(chunk_count, get_config(client)["transform_options"]["chunk_count_to_compute_compression_ratio"])
        generator = random.Random(chunk_count)
        chunk_indexes = generator.sample(range(chunk_count), probe_count)
        ranges = [
            {"lower_limit": {"chunk_index": index}, "upper_limit": {"chunk_index": index + 1}} for index in chunk_indexes
        ]
        merge_spec = update({"title": "Merge to calculate compression ratio", "force_transform": True}, spec)
        run_merge(TablePath(table, ranges=ranges, client=client), temp, mode="ordered", spec=merge_spec, client=client)
        return get(temp + "/@compression_ratio", client=client)


def _check_codec(table, codec_name, codec_value, client):
    if codec_value is None:
        return True
    try:
        codecs = get("{0}/@{1}_statistics".format(table, codec_name), client=client)
    except Exception:
        return False
    return list(codecs) == [codec_value]


def transform(
    source_table,
    destination_table=None,
    erasure_codec=None,
    compression_codec=None,
    desired_chunk_size=None,
    spec=None,
    check_codecs=False,
    optimize_for=None,
    client=None,
):
    """Rewrites `source_table` (into `destination_table`, by default itself) with the
    given codecs; returns whether a merge ran."""
    options = get_config(client)["transform_options"]
    if desired_chunk_size is None:
        desired_chunk_size = options["desired_chunk_size"]
    if not exists(source_table, client=client):
        logger.debug("Source table %s does not exist", source_table)
        return False

    with Transaction(client=client):
        if destination_table is None:
            destination_table = source_table
        elif not exists(destination_table, client=client):
            create_table(destination_table, client=client)
        destination = str(destination_table)
        if compression_codec is not None:
            set(destination + "/@compression_codec", compression_codec, client=client)
        if erasure_codec is None:
            erasure_codec = get(destination + "/@erasure_codec", client=client)
        else:
            set(destination + "/@erasure_codec", erasure_codec, client=client)
        if optimize_for is not None:
            set(destination + "/@optimize_for", optimize_for, client=client)

        if row_count(source_table, client=client) == 0:
            logger.debug("Table %s is empty", source_table)
            return False

        if check_codecs and all(
            _check_codec(destination, name, value, client)
            for name, value in (("compression", compression_codec), ("erasure", erasure_codec), ("optimize_for", optimize_for))
        ):
            logger.info("Table %s already has proper codecs", destination)
            return False

        if compression_codec is not None:
            ratio = _get_compression_ratio(source_table, compression_codec, spec, client)
        else:
            ratio = get(str(source_table) + "/@compression_ratio", client=client)

        data_size_per_job = max(1, min(options["max_data_size_per_job"], int(desired_chunk_size / ratio)))
        merge_spec = update(
            {
                "title": "Transform table",
                "combine_chunks": True,
                "force_transform": True,
                "data_size_per_job": data_size_per_job,
                "job_io": {"table_writer": {"desired_chunk_size": desired_chunk_size}},
            },
            spec,
        )
        logger.info("Transform from '%s' to '%s' (spec: '%s')", source_table, destination, merge_spec)
        if client is not None:
            client.run_merge(source_table, destination_table, spec=merge_spec)
        else:
            from .run_operation_commands import run_merge

            run_merge(source_table, destination_table, spec=merge_spec)
        return True
