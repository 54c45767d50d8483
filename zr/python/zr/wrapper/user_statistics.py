"""User statistics of a job: maps written to descriptor 5 as KSON list fragments."""

import os
import sys

STATISTICS_DESCRIPTOR = 5


def write_statistics(dict):
    """Adds one map of statistics to the job's statistics."""
    try:
        import zr.kson as kson

        data = kson.dumps([dict], kson_type="list_fragment", kson_format="text")
        while data:
            written = os.write(STATISTICS_DESCRIPTOR, data)
            data = data[written:]
    except Exception:
        sys.stderr.write("Failed to write user statistics\n")
