"""Running built benchmark binaries."""

import json

from . import process
from . import runtime


def execute_benchmark(path, budget=None, threads=None):
    """Runs the built binary at `path` and returns its parsed JSON report."""
    benchmark_path = runtime.binary_path(path)
    cmd = [benchmark_path, "--benchmark_format=json"]
    if budget is not None:
        cmd += ["-b", str(budget)]
    if threads is not None:
        cmd += ["-t", str(threads)]
    res = process.execute(cmd)
    return json.loads(res.std_out)
