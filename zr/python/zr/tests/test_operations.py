import datetime
import logging
import os
import time

import pytest

from __tests__.zr.tests.fake_proxy import fast_config

import zr.logger
from zr.common import ZrError
from zr.wrapper import operation_commands
from zr.wrapper.client import ZrClient
from zr.wrapper.errors import ZrOperationFailedError
from zr.wrapper.format import JsonFormat
from zr.wrapper.kpath import TablePath
from zr.wrapper.operation_commands import Operation, OperationState, TimeWatcher, format_operation_stderrs, order_progress
from zr.wrapper.operations_tracker import OperationsTracker, OperationsTrackerPool
from zr.wrapper.prepare_operation import TypedJob
from zr.wrapper.spec_builders import (
    MapReduceSpecBuilder,
    MapSpecBuilder,
    MapperSpecBuilder,
    ReduceSpecBuilder,
    SortSpecBuilder,
    VanillaSpecBuilder,
)

ROWS = [{"a": index, "k": index % 3} for index in range(12)]


class LogCapture(logging.Handler):
    def __init__(self):
        super(LogCapture, self).__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())

    def __enter__(self):
        self._level = zr.logger.LOGGER.level
        zr.logger.LOGGER.addHandler(self)
        zr.logger.LOGGER.setLevel(logging.DEBUG)
        return self

    def __exit__(self, *args):
        zr.logger.LOGGER.removeHandler(self)
        zr.logger.LOGGER.setLevel(self._level)

    def matching(self, text):
        return [message for message in self.messages if text in message]


# A cluster on this host: jobs read the packed files in place.
pytestmark = pytest.mark.fake_proxy(on_this_host=True)


def make_client(fake, **config):
    patch = dict(
        tabular_data_format=JsonFormat(),
        operation_tracker={"poll_period": 50, "stderr_logging_level": "DEBUG"},
        start_operation_retries={"backoff": {"policy": "constant_time", "constant_time": 10}},
    )
    patch.update(config)
    return ZrClient(proxy=fake.address, config=fast_config(**patch))


@pytest.fixture
def client(proxy):
    return make_client(proxy)


def _started_specs(proxy):
    return [request.params["spec"] for request in proxy.command_requests("start_operation")]


# Spec builders.


def test_builder_priorities(proxy):
    client = make_client(proxy, pool="config-pool", spec_defaults={"weight": 1, "title": "default"},
                         spec_overrides={"title": "override", "max_failed_job_count": 7})
    proxy.cluster.write_rows("//tmp/in", ROWS)
    builder = (
        MapSpecBuilder()
        .input_table_paths("//tmp/in")
        .output_table_paths("//tmp/out")
        .title("mine")
        .max_failed_job_count(None)
        .begin_mapper()
        .command("cat")
        .format("json")
        .end_mapper()
        .spec({"title": "spec", "max_failed_job_count": 3, "time_limit": 1000, "mapper": {"cpu_limit": 2}})
    )
    spec = builder.build(client=client)
    # Own options beat the overrides, which beat spec(), which beats the defaults;
    # an option given None left its key to the others.
    assert spec["title"] == "mine"
    assert spec["max_failed_job_count"] == 7
    assert spec["time_limit"] == 1000
    assert spec["weight"] == 1
    assert spec["pool"] == "config-pool"
    assert spec["mapper"]["cpu_limit"] == 2 and spec["mapper"]["command"] == "cat"
    assert spec["mapper"]["environment"]["ZR_ALLOW_HTTP_REQUESTS_TO_ZR_FROM_JOB"] == "0"
    assert "hostname" in spec["started_by"] and spec["job_io"] == {}
    assert client.exists("//tmp/out")


@pytest.mark.parametrize(
    "options, expected",
    [
        ({"reduce_by": "a"}, {"reduce_by": ["a"], "sort_by": ["a"]}),
        ({"join_by": ["a", "b"]}, {"join_by": ["a", "b"], "sort_by": ["a", "b"]}),
        ({"reduce_by": "a", "sort_by": ["a", "b"]}, {"reduce_by": ["a"], "sort_by": ["a", "b"]}),
        ({}, "sort_by option is required"),
    ],
)
def test_reduce_key_lists(proxy, client, options, expected):
    proxy.cluster.write_rows("//tmp/in", ROWS)
    builder = ReduceSpecBuilder().input_table_paths("//tmp/in").begin_reducer().command("cat").format("json").end_reducer()
    for name, value in options.items():
        getattr(builder, name)(value)
    if isinstance(expected, str):
        with pytest.raises(ZrError, match=expected):
            builder.build(client=client)
        return
    spec = builder.build(client=client)
    assert dict((key, spec.get(key)) for key in expected) == expected


def test_map_reduce_sections(proxy, client):
    proxy.cluster.write_rows("//tmp/in", ROWS)
    builder = (
        MapReduceSpecBuilder()
        .input_table_paths("//tmp/in")
        .output_table_paths("//tmp/out")
        .reduce_by("k")
        .begin_reducer().command("cat").format("json").end_reducer()
        .begin_reduce_combiner().cpu_limit(1).end_reduce_combiner()
    )
    spec = builder.build(client=client)
    assert "reduce_combiner" not in spec
    assert spec["map_job_io"]["control_attributes"]["enable_table_index"] is True
    assert spec["reducer"]["input_format"] == "json"
    assert [str(path) for path in spec["input_table_paths"]] == ["//tmp/in"]


def test_vanilla_dictionary_task_gets_the_job_permission(proxy):
    client = make_client(proxy, allow_http_requests_to_zr_from_job=True)
    builder = VanillaSpecBuilder().task("plain", {"command": "true", "file_paths": ["//tmp/f"]}).task(
        "own", {"command": "true", "environment": {"ZR_ALLOW_HTTP_REQUESTS_TO_ZR_FROM_JOB": "0"}}
    )
    builder.begin_task("built").command("sleep 1").job_count(2).end_task()
    spec = builder.build(client=client)
    assert spec["tasks"]["plain"]["command"] == "true" and spec["tasks"]["plain"]["file_paths"] == ["//tmp/f"]
    assert spec["tasks"]["plain"]["environment"]["ZR_ALLOW_HTTP_REQUESTS_TO_ZR_FROM_JOB"] == "1"
    assert spec["tasks"]["own"]["environment"]["ZR_ALLOW_HTTP_REQUESTS_TO_ZR_FROM_JOB"] == "0"
    assert spec["tasks"]["built"]["job_count"] == 2 and spec["tasks"]["built"]["environment"]["ZR_ALLOW_HTTP_REQUESTS_TO_ZR_FROM_JOB"] == "1"


class _Typed(TypedJob):
    def __call__(self, row):
        yield row


@pytest.mark.parametrize(
    "builder, message",
    [
        (lambda: SortSpecBuilder().input_table_paths(TablePath("//tmp/in", start_index=1)).sort_by("a"),
         "Source table must not have delimiters in case of inplace sort"),
        (lambda: SortSpecBuilder().input_table_paths(["//tmp/in", "//tmp/in"]).sort_by("a"),
         "You must specify destination sort table in case of multiple source tables"),
        (lambda: SortSpecBuilder().input_table_paths("//tmp/missing").sort_by("a"), "Table //tmp/missing should exist"),
        (lambda: MapSpecBuilder().output_table_paths("//tmp/out"), "You should specify input_table_paths"),
        (lambda: ReduceSpecBuilder().input_table_paths("//tmp/in").reduce_by("a").begin_reducer().end_reducer(),
         "You should specify job command"),
        (lambda: MapSpecBuilder().input_table_paths("//tmp/in").mapper(MapperSpecBuilder(MapSpecBuilder()).command("cat")),
         "The job spec builder is incomplete"),
        (lambda: MapSpecBuilder().input_table_paths("//tmp/in").begin_mapper().command(_Typed()).format("json").end_mapper(),
         "Typed job _Typed must not be used with explicit format specification"),
        (lambda: MapSpecBuilder().input_table_paths("//tmp/in").input_query("a > 1").begin_mapper().command(_Typed()).end_mapper(),
         'Typed job _Typed is incompatible with "input_query" spec field'),
    ],
)
def test_builders_refuse(proxy, client, builder, message):
    proxy.cluster.write_rows("//tmp/in", ROWS)
    with pytest.raises(ZrError, match=message):
        client.run_operation(builder())
    assert not proxy.command_requests("start_operation")


# Running and waiting.


def _mapper_with_stderr(row):
    import sys

    sys.stderr.write("saw %d\n" % row["a"])
    row["double"] = row["a"] * 2
    yield row


def test_operation_is_prepared_started_tracked_and_its_stderrs_read(proxy, client):
    proxy.cluster.write_rows("//tmp/in", ROWS)
    with LogCapture() as log:
        operation = client.run_map(_mapper_with_stderr, "//tmp/in", "//tmp/out", job_count=2, sync=False)
        assert isinstance(operation, Operation) and operation.type == "map"
        operation.wait()
    assert operation.get_state() == "completed" and operation.get_state().is_finished()
    assert [row["double"] for row in proxy.cluster.rows_of("//tmp/out")] == [row["a"] * 2 for row in ROWS]
    progress = operation.get_progress()
    assert progress["completed"] == 2 and progress["total"] == 2
    records = operation.get_jobs_with_error_or_stderr()
    assert len(records) == 2 and all("error" not in record for record in records)
    assert sorted(line for record in records for line in record["stderr"].splitlines()) == sorted(
        "saw %d" % row["a"] for row in ROWS
    )
    assert log.matching("Operation started: ") and log.matching("operation %s completed" % operation.id)
    text = format_operation_stderrs(records)
    assert text.count("Host: ") == 2 and "\n\nHost: " in text and text.endswith("\n\n")
    # The started map ran the packed callable with the job-side runner.
    mapper = _started_specs(proxy)[0]["mapper"]
    assert mapper["command"].startswith(os.path.abspath(__import__("sys").executable) + " ")
    assert mapper["environment"]["K_PYTHON_ENTRY_POINT"] == "__zr_entry_point__"
    assert mapper["title"] == "_mapper_with_stderr"


def _failing_mapper(row):
    if row["a"] == 5:
        raise ValueError("row five is bad")
    yield row


def test_failed_operation_raises_with_the_failed_jobs_stderr(proxy, client):
    proxy.cluster.write_rows("//tmp/in", ROWS)
    with LogCapture() as log:
        with pytest.raises(ZrOperationFailedError) as raised:
            client.run_map(_failing_mapper, "//tmp/in", "//tmp/out")
    error = raised.value
    assert error.attributes["state"] == "failed"
    stderrs = error.attributes["stderrs"]
    assert len(stderrs) == 1 and "row five is bad" in stderrs[0]["stderr"]
    assert "Process exited with code" in str(error)
    assert log.matching("***** Failed operation information:") and log.matching("One of the failed jobs:")


def test_start_is_retried_while_the_concurrency_limit_is_exceeded(proxy, client, scratch_dir):
    proxy.cluster.write_rows("//tmp/in", ROWS)
    local = os.path.join(scratch_dir, "data.txt")
    with open(local, "w") as stream:
        stream.write("payload")
    proxy.operations.refuse_starts = 3
    with LogCapture() as log:
        client.run_map("cat data.txt >&2; cat", "//tmp/in", "//tmp/out", local_files=[local], format="json")
    assert len(proxy.command_requests("start_operation")) == 4
    assert len(log.matching("Failed to start operation since concurrent operation limit exceeded")) == 3
    # Every retry touched the uploaded file in the cache first.
    touches = [request for request in proxy.command_requests("get_file_from_cache")]
    assert len(touches) >= 4
    assert proxy.cluster.rows_of("//tmp/out") == ROWS


def test_chain_of_operations_refuses_asynchronous_run(proxy):
    client = make_client(proxy, kamr_mode={"run_map_reduce_if_source_is_not_sorted": True})
    proxy.cluster.write_rows("//tmp/in", ROWS)
    with pytest.raises(ZrError, match="Using sync=False is not possible"):
        client.run_reduce("cat", "//tmp/in", TablePath("//tmp/out", sorted_by=["k"]), reduce_by="k", format="json", sync=False)
    assert not proxy.command_requests("start_operation")


def test_unsorted_reduce_falls_back_to_map_reduce(proxy):
    client = make_client(proxy, kamr_mode={"run_map_reduce_if_source_is_not_sorted": True})
    proxy.cluster.write_rows("//tmp/in", ROWS)
    client.run_reduce(_count_reducer, "//tmp/in", "//tmp/out", reduce_by="k")
    assert [request.params["operation_type"] for request in proxy.command_requests("start_operation")] == ["map_reduce"]
    assert sorted((row["k"], row["count"]) for row in proxy.cluster.rows_of("//tmp/out")) == [(0, 4), (1, 4), (2, 4)]


def _count_reducer(key, rows):
    yield {"k": key["k"], "count": sum(1 for _ in rows)}


def test_missing_sources_under_treat_unexisting_as_empty(proxy):
    client = make_client(proxy, kamr_mode={"treat_unexisting_as_empty": True})
    proxy.cluster.write_rows("//tmp/out", ROWS)
    proxy.cluster.write_rows("//tmp/kept", ROWS)
    assert client.run_merge("//tmp/missing", "//tmp/out") is None
    assert client.run_merge("//tmp/missing", TablePath("//tmp/kept", append=True)) is None
    assert client.run_erase("//tmp/missing") is None
    assert not client.exists("//tmp/out") and client.row_count("//tmp/kept") == len(ROWS)
    assert not proxy.command_requests("start_operation")


def test_attached_run_works_in_an_envelope_transaction(proxy):
    client = make_client(proxy, detached=False)
    proxy.cluster.write_rows("//tmp/in", ROWS)
    client.run_merge("//tmp/in", "//tmp/out")
    start = proxy.command_requests("start_operation")[0]
    envelope = proxy.cluster.transactions[str(start.params["transaction_id"])]
    assert envelope.attributes["title"] == "Python wrapper: envelope transaction of operation"
    assert envelope.state == "committed" and proxy.cluster.rows_of("//tmp/out") == ROWS
    assert client.get_current_transaction_id() == "0-0-0-0"


def test_finished_operations_are_not_aborted_or_completed_again(proxy, client):
    proxy.cluster.write_rows("//tmp/in", ROWS)
    operation = client.run_merge("//tmp/in", "//tmp/out")
    operation.abort()
    operation.complete()
    assert not proxy.command_requests("abort_operation") and not proxy.command_requests("complete_operation")


def test_wait_with_a_timeout_aborts_the_operation(proxy, client):
    proxy.operations.hold("vanilla", run_jobs=False)
    operation = client.run_operation(VanillaSpecBuilder().task("t", {"command": "true"}), sync=False)
    finalized = []
    operation.finalization_actions = [finalized.append]
    with pytest.raises(TimeoutError, match="Timed out while waiting for finishing operation"):
        operation.wait(timeout=200)
    assert operation.get_state() == "aborted" and finalized == ["aborted"]
    assert len(proxy.command_requests("abort_operation")) >= 1


def test_operation_by_alias_and_attributes(proxy, client):
    proxy.operations.hold("vanilla", run_jobs=False)
    operation = client.run_operation(VanillaSpecBuilder().alias("*mine").task("t", {"command": "true"}), sync=False)
    while operation.get_state().is_starting():
        time.sleep(0.01)
    assert client.get_operation("*mine", attributes=["id", "state"]) == {"id": operation.id, "state": "running"}
    client.update_operation_parameters(operation.id, {"weight": 3})
    assert client.get_operation(operation.id)["runtime_parameters"] == {"weight": 3}
    client.abort_operation(operation.id, reason="enough")
    operation.wait(check_result=False)
    assert operation.get_state() == "aborted"
    with pytest.raises(ZrOperationFailedError, match="aborted"):
        operation.wait()


# Small pieces.


def test_poll_intervals_grow_with_the_waited_time(monkeypatch):
    pauses = []
    monkeypatch.setattr(operation_commands.time, "sleep", pauses.append)
    watcher = TimeWatcher(1.0, 5.0, 0.1)
    for _ in range(40):
        watcher.wait()
    assert pauses[:10] == [1.0] * 10
    assert pauses[10] == pytest.approx(1.0) and pauses[11] > 1.0
    assert all(later >= earlier for earlier, later in zip(pauses, pauses[1:]))
    assert pauses[-1] == 5.0


def test_progress_order():
    progress = {"total": 6, "lost": 0, "aborted": 0, "failed": 0, "pending": 3, "suspended": 0, "completed": 2,
                "running": 1, "completed_details": {}, "invalidated": 1}
    assert [name for name, _ in order_progress(progress)] == [
        "running", "completed", "pending", "failed", "aborted", "lost", "total", "invalidated",
    ]


def test_state_predicates():
    assert OperationState("completed") == "completed" and str(OperationState("failed")) == "failed"
    table = {
        "completed": (True, False, False, False),
        "failed": (True, True, False, False),
        "running": (False, False, True, False),
        "reviving_jobs": (False, False, False, True),
    }
    for name, expected in table.items():
        state = OperationState(name)
        assert (state.is_finished(), state.is_unsuccessfully_finished(), state.is_running(), state.is_starting()) == expected


def test_iterate_operations_follows_the_cursor(monkeypatch):
    start = datetime.datetime(2024, 1, 1, 12, 0, 0)
    times = [(start + datetime.timedelta(seconds=index)).strftime("%Y-%m-%dT%H:%M:%S.%fZ") for index in range(5)]
    requests = []

    def list_operations(**kwargs):
        requests.append(kwargs["cursor_time"])
        cursor = kwargs["cursor_time"]
        newer_first = [{"id": index, "start_time": value} for index, value in reversed(list(enumerate(times)))]
        page = [operation for operation in newer_first if cursor is None or operation["start_time"] <= cursor]
        return {"operations": page[: kwargs["limit"]]}

    monkeypatch.setattr(operation_commands, "list_operations", list_operations)
    ids = [operation["id"] for operation in operation_commands.iterate_operations(limit_per_request=2)]
    assert ids == [4, 3, 2, 1, 0] and len(requests) == 4
    requests[:] = []
    ids = [operation["id"] for operation in operation_commands.iterate_operations(limit_per_request=2, from_time=times[3])]
    assert ids == [4, 3] and len(requests) == 1


# Finalizers.


def test_outputs_of_small_chunks_are_reported_or_merged(proxy):
    client = make_client(proxy, auto_merge_output={"action": "log", "min_chunk_count": 1})
    proxy.cluster.write_rows("//tmp/in", ROWS)
    with LogCapture() as log:
        client.run_map("cat", "//tmp/in", "//tmp/out", format="json")
    assert log.matching("Chunks of output table //tmp/out are too small")
    assert "zr merge --mode ordered" in log.matching("Chunks of output table")[0]

    merging = make_client(proxy, auto_merge_output={"action": "merge", "min_chunk_count": 1})
    merging.run_map("cat", "//tmp/in", "//tmp/merged", format="json", spec={"pool": "p"})
    merge = proxy.command_requests("start_operation")[-1]
    assert merge.params["operation_type"] == "merge" and merge.params["spec"]["combine_chunks"] is True
    assert merge.params["spec"]["pool"] == "p"


def test_empty_outputs_are_removed_in_the_kamr_mode(proxy):
    client = make_client(proxy, kamr_mode={"delete_empty_tables": True})
    proxy.cluster.write_rows("//tmp/in", ROWS)
    client.mkdir("//tmp/dir")
    client.run_map("grep nothing || true", "//tmp/in", ["//tmp/dir/empty", "//tmp/full"], format="json")
    assert not client.exists("//tmp/dir")


# The tracker.


def test_tracker_waits_for_all_and_reports_failures(proxy, client):
    proxy.cluster.write_rows("//tmp/in", ROWS)
    finalized = []
    with pytest.raises(ZrError, match="All tracked operations finished but 1 operations finished unsucessfully") as raised:
        with OperationsTracker(poll_period=50, print_progress=False) as tracker:
            good = client.run_map("cat", "//tmp/in", "//tmp/good", format="json", sync=False)
            bad = client.run_map("exit 3", "//tmp/in", "//tmp/bad", format="json", sync=False)
            good.finalization_actions = [lambda state: finalized.append(("good", str(state)))]
            bad.finalization_actions = [lambda state: finalized.append(("bad", str(state)))]
            tracker.add(good)
            tracker.add(bad)
            with pytest.raises(ZrError, match="is already tracked"):
                tracker.add(good)
            assert tracker.get_operation_count() >= 1
    assert len(raised.value.inner_errors) == 1 and sorted(finalized) == [("bad", "failed"), ("good", "completed")]
    with pytest.raises(ZrError, match="must not be used after the with-block"):
        tracker.add(good)


def test_tracker_refuses_what_it_cannot_track(proxy, client):
    with OperationsTracker(poll_period=50) as tracker:
        with pytest.raises(ZrError, match="Valid Operation object should be passed"):
            tracker.add("1-2-3-4")
        with LogCapture() as log:
            tracker.add_by_id("1-2-3-4", client=client)
        assert log.matching("Operation 1-2-3-4 does not exist and is not added")
        tracker.add(None)


def test_tracker_pool_runs_at_most_its_size(proxy, client):
    proxy.cluster.write_rows("//tmp/in", ROWS)
    builders = [
        MapSpecBuilder().input_table_paths("//tmp/in").output_table_paths("//tmp/out%d" % index)
        .begin_mapper().command("sleep 0.3; cat").format("json").end_mapper()
        for index in range(5)
    ]
    with pytest.raises(ZrError, match="Spec builder is not valid"):
        OperationsTrackerPool(2, client=client).add("not a builder")
    with OperationsTrackerPool(2, client=client, poll_period=50, print_progress=False) as pool:
        pool.map(builders)
    assert len(proxy.command_requests("start_operation")) == 5
    assert proxy.operations.max_active <= 2
    assert all(proxy.cluster.rows_of("//tmp/out%d" % index) == ROWS for index in range(5))


# Transforms, shuffles and large samples run operations.


def test_transform_chooses_the_job_size_from_the_compression_ratio(proxy, client):
    proxy.operations.compression_ratios["zlib_6"] = 0.25
    proxy.cluster.write_rows("//tmp/t", ROWS)
    assert client.transform("//tmp/t", compression_codec="zlib_6") is True
    types = [request.params["operation_type"] for request in proxy.command_requests("start_operation")]
    assert types == ["merge", "merge"]
    probe, merge = _started_specs(proxy)
    assert probe["title"] == "Merge to calculate compression ratio" and probe["force_transform"] is True
    assert merge["data_size_per_job"] == 8 * 1024**3 and merge["combine_chunks"] is True
    assert merge["job_io"]["table_writer"]["desired_chunk_size"] == 2 * 1024**3
    assert proxy.cluster.rows_of("//tmp/t") == ROWS and client.get("//tmp/t/@compression_codec") == "zlib_6"


def test_transform_of_an_empty_table_only_sets_codecs(proxy, client):
    client.create("table", "//tmp/empty")
    assert client.transform("//tmp/empty", compression_codec="zlib_6", erasure_codec="none") is False
    assert client.get("//tmp/empty/@compression_codec") == "zlib_6"
    assert not proxy.command_requests("start_operation")


def test_shuffle_reorders_the_rows(proxy, client):
    rows = [{"a": index} for index in range(60)]
    proxy.cluster.write_rows("//tmp/t", rows)
    client.shuffle_table("//tmp/t")
    shuffled = proxy.cluster.rows_of("//tmp/t")
    assert sorted(shuffled, key=lambda row: row["a"]) == rows and shuffled != rows
    assert all("__random_number" not in row for row in shuffled)
    assert [request.params["operation_type"] for request in proxy.command_requests("start_operation")] == ["map_reduce"]


def test_large_samples_run_a_sampled_shuffle(proxy, client):
    rows = [{"a": index} for index in range(300)]
    proxy.cluster.write_rows("//tmp/t", rows)
    client.sample_rows_from_table("//tmp/t", "//tmp/sample", 150)
    sample = proxy.cluster.rows_of("//tmp/sample")
    assert len(sample) == 150 and len(set(row["a"] for row in sample)) == 150
    assert [request.params["operation_type"] for request in proxy.command_requests("start_operation")] == [
        "merge", "map_reduce", "merge",
    ]
