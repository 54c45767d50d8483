"""Recompressing a sample of a table with every codec and reporting the
compression ratio and the CPU time of encoding and decoding per codec."""

import csv
import io
import json
import math
import re
import sys
import time

from zr.common import ZrError

_LEVEL = re.compile(r"^(.*)_(\d+)$")


def _codec_sort_key(codec):
    match = _LEVEL.match(codec)
    if match is None:
        return (codec, -1)
    return (match.group(1), int(match.group(2)))


def select_codecs(codecs, all_codecs=False):
    """Every codec, or per name with levels the lowest, the middle and the highest level."""
    if all_codecs:
        return sorted(codecs, key=_codec_sort_key)
    by_name = {}
    plain = []
    for codec in codecs:
        match = _LEVEL.match(codec)
        if match is None:
            plain.append(codec)
        else:
            by_name.setdefault(match.group(1), []).append(int(match.group(2)))
    result = list(plain)
    for name, levels in by_name.items():
        levels = sorted(levels)
        chosen = sorted(set([levels[0], levels[len(levels) // 2], levels[-1]]))
        result += ["{0}_{1}".format(name, level) for level in chosen]
    return sorted(result, key=_codec_sort_key)


def _statistic(statistics, path):
    node = statistics
    for part in path.split("/"):
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node


def run_compression_benchmarks(table, format="json", time_limit_sec=200, max_operations=10, sample_size=10**9, all_codecs=False, client=None):
    """Prints, per codec, the compression ratio and the CPU times of encoding and decoding."""
    from .cedar_commands import get
    from .etc_commands import get_supported_features

    attributes = get(str(table) + "/@", attributes=["dynamic", "row_count", "uncompressed_data_size", "optimize_for"], client=client)
    if attributes.get("dynamic"):
        raise ZrError("Given table is dynamic. Benchmark can work only with static tables")
    row_count = attributes.get("row_count", 0)
    if row_count == 0:
        raise ZrError("Input table is empty.")
    row_size = float(attributes["uncompressed_data_size"]) / row_count
    sample_rows = min(row_count, int(math.ceil(sample_size / max(row_size, 1e-9))))
    codecs = select_codecs(list(get_supported_features(client=client)["compression_codecs"]), all_codecs)

    results = {}
    try:
        _benchmark(table, attributes, sample_rows, codecs, time_limit_sec, max_operations, results, client)
    except _Rollback:
        pass
    print_results(results, format)
    return results


def _benchmark(table, attributes, sample_rows, codecs, time_limit_sec, max_operations, results, client):
    from .cedar_commands import get, mkdir, set
    from .config import get_config
    from .kpath import TablePath
    from .operations_tracker import OperationsTracker
    from .run_operation_commands import run_map, run_merge
    from .table_commands import create_temp_table
    from .transaction import Transaction

    with Transaction(ping=True, client=client):
        directory = get_config(client)["remote_temp_tables_directory"] + "/compression-benchmarks"
        mkdir(directory, recursive=True, client=client)
        sample = create_temp_table(directory, client=client)
        set(sample + "/@optimize_for", attributes.get("optimize_for", "lookup"), client=client)
        run_merge(TablePath(table, end_index=sample_rows, client=client), sample, mode="ordered", spec={"force_transform": True}, client=client)

        merges = {}
        with OperationsTracker(print_progress=False) as tracker:
            for codec in codecs:
                while tracker.get_operation_count() >= max_operations:
                    time.sleep(1.0)
                destination = create_temp_table(directory, client=client)
                set(destination + "/@compression_codec", codec, client=client)
                spec = {"force_transform": True, "job_count": 1, "time_limit": time_limit_sec * 1000}
                operation = run_merge(sample, destination, mode="ordered", spec=spec, sync=False, client=client)
                merges[codec] = (operation, destination)
                tracker.add(operation)
            tracker.wait_all(check_result=False)

        for codec in codecs:
            operation, destination = merges[codec]
            state = operation.get_state()
            if state.is_unsuccessfully_finished():
                error = operation.get_error(state)
                if "too long" in str(error):
                    results[codec] = {"compression_ratio": "Timed out", "codec/cpu/encode": "Timed out", "codec/cpu/decode": "Not launched"}
                    continue
                raise ZrError("Operation finished unsuccessfully: {}".format(error))
            statistics = operation.get_job_statistics()
            encode = _statistic(statistics, "codec/cpu/encode/0/{}/$/completed/ordered_merge/sum".format(codec))
            read = run_map("cat > /dev/null", destination, None, format="kson", job_count=1, client=client)
            decode = _statistic(read.get_job_statistics(), "codec/cpu/decode/{}/$/completed/map/sum".format(codec))
            results[codec] = {
                "compression_ratio": get(destination + "/@compression_ratio", client=client),
                "codec/cpu/encode": encode,
                "codec/cpu/decode": decode,
            }
        # Leaving the transaction by an exception aborts it: every temporary table disappears.
        raise _Rollback()


class _Rollback(Exception):
    pass


def print_results(results, format="json", output=None):
    """Writes the results per codec, sorted, as JSON or CSV."""
    output = output if output is not None else sys.stdout
    rows = [dict(codec=codec, **values) for codec, values in sorted(results.items(), key=lambda item: _codec_sort_key(item[0]))]
    if format == "json":
        output.write(json.dumps(rows, sort_keys=True, indent=4) + "\n")
        return
    buffer = io.StringIO()
    writer = csv.DictWriter(buffer, fieldnames=["codec", "compression_ratio", "codec/cpu/encode", "codec/cpu/decode"])
    writer.writeheader()
    for row in rows:
        writer.writerow(row)
    output.write(buffer.getvalue())
