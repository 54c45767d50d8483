"""The fixtures every test gets from the runner: `metrics` and `links`, with
which a test records numbers and attaches files to its record in the trace
file, and `scratch_dir`, a private temporary directory."""

import os
import pathlib
import shutil
import tempfile

import pytest

MAX_ALLOWED_LINKS_COUNT = 10
_RESERVED_LINK_NAMES = ("log", "logsdir", "stdout", "stderr")
_TIME_UNITS = {"ns": 1, "us": 1000, "ms": 1000000}
_GBENCHMARK_SKIPPED_KEYS = ("name", "run_name", "time_unit", "run_type", "repetition_index")


@pytest.fixture
def metrics(request):
    class Metrics(object):
        @classmethod
        def set(cls, name, value):
            assert len(name) <= 128, "Length of the metric name must less than 128"
            assert type(value) in [int, float], "Metric value must be of type int or float"
            test_name = request.node.nodeid
            if test_name not in request.config.test_metrics:
                request.config.test_metrics[test_name] = {}
            request.config.test_metrics[test_name][name] = value

        @classmethod
        def set_benchmark(cls, benchmark_values):
            # Google Benchmark reports hold "benchmarks".
            if "benchmarks" in benchmark_values:
                cls.set_gbenchmark(benchmark_values)
            else:
                cls.set_kbenchmark(benchmark_values)

        @classmethod
        def set_kbenchmark(cls, benchmark_values):
            for benchmark in benchmark_values["benchmark"]:
                name = benchmark["name"]
                for key, value in benchmark.items():
                    if key != "name":
                        cls.set("{}_{}".format(name, key), value)

        @classmethod
        def set_gbenchmark(cls, benchmark_values):
            time_unit_multipliers = _TIME_UNITS
            time_keys = {"real_time", "cpu_time"}
            ignore_keys = set(_GBENCHMARK_SKIPPED_KEYS)
            for benchmark in benchmark_values["benchmarks"]:
                name = benchmark["name"].replace("/", "_")
                time_unit_mult = time_unit_multipliers[benchmark.get("time_unit", "ns")]
                for key, value in benchmark.items():
                    if key in time_keys:
                        cls.set("{}_{}".format(name, key), value * time_unit_mult)
                    elif key not in ignore_keys and isinstance(value, (float, int)):
                        cls.set("{}_{}".format(name, key), value)

    return Metrics


@pytest.fixture
def links(request):
    class Links(object):
        @classmethod
        def set(cls, name, path):
            test_logs = request.config.test_logs.setdefault(request.node.nodeid, {})
            if len(test_logs) >= MAX_ALLOWED_LINKS_COUNT:
                raise Exception("Cannot add more than {} links to test".format(MAX_ALLOWED_LINKS_COUNT))

            if name in _RESERVED_LINK_NAMES:
                raise Exception(
                    "Attachment name should not belong to the reserved list: {}".format(
                        ", ".join(_RESERVED_LINK_NAMES)
                    )
                )
            output_dir = request.config.vq.output_dir

            if not os.path.exists(path):
                raise Exception("Path to be attached does not exist: {}".format(path))

            # Compare path components: a file named "a..b" inside is fine.
            if os.path.isabs(path) and os.pardir in os.path.relpath(path, output_dir).split(os.sep):
                raise Exception("Test attachment must be inside vqtest.common.output_path()")

            test_logs[name] = path

        @classmethod
        def get(cls, name):
            if name not in request.config.test_logs.get(request.node.nodeid, {}):
                raise KeyError("Attachment with name '{}' does not exist".format(name))
            return request.config.test_logs[request.node.nodeid][name]

    return Links


@pytest.fixture
def scratch_dir():
    """A fresh, empty directory of the test's own (mode 0700) with a short path
    under the system's temporary directory, removed with everything in it when
    the test ends. For what pytest's tmp_path (long paths, kept after the run)
    does not suit: Unix sockets, whose paths hold 107 bytes at most, mount
    points, and trees handed to other processes."""
    path = tempfile.mkdtemp(prefix="vq.")
    try:
        yield pathlib.Path(path)
    finally:
        shutil.rmtree(path, ignore_errors=True)
