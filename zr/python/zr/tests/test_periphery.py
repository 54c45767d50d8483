import io
import json
import os
import struct
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import pytest

from __tests__.zr.tests.fake_proxy import Reply, fast_config

import zr.wrapper.config
from zr.common import ZrError
from zr.wrapper import grantwise_cli_helpers as rights
from zr.wrapper import job_shell, job_tool, run_compression_benchmarks, spark
from zr.wrapper.client import ZrClient
from zr.wrapper.download_core_dump import SPARSE_RECORD_SIZE, download_core_dump
from zr.wrapper.format import JsonFormat
from zr.wrapper.grantwise_client import ZrGrantwiseClient, make_object_id
from zr.wrapper.spec_builders import VanillaSpecBuilder

ROWS = [{"a": index} for index in range(6)]


pytestmark = pytest.mark.fake_proxy(tokens={"zroa-token-of-alice": "alice"}, on_this_host=True)


def make_client(fake, **config):
    patch = dict(tabular_data_format=JsonFormat(), operation_tracker={"poll_period": 50}, token="zroa-token-of-alice")
    patch.update(config)
    return ZrClient(proxy=fake.address, config=fast_config(**patch))


@pytest.fixture
def client(proxy):
    return make_client(proxy)


# Job tool.


@pytest.fixture
def global_proxy(proxy, monkeypatch):
    """The global configuration pointed at the fake (the job tool makes its client from it)."""
    config = zr.wrapper.config.config
    monkeypatch.setitem(config["proxy"], "url", proxy.address)
    monkeypatch.setitem(config["proxy"], "enable_proxy_discovery", False)
    monkeypatch.setitem(config, "token", "zroa-token-of-alice")
    return proxy


def test_job_tool_rebuilds_a_job_locally(global_proxy, client, scratch_dir):
    proxy = global_proxy
    proxy.cluster.write_rows("//tmp/in", ROWS)
    script = os.path.join(scratch_dir, "script.sh")
    with open(script, "w") as stream:
        stream.write("#!/bin/bash\ncat\n")
    os.chmod(script, 0o755)
    operation = client.run_map(
        "./script.sh", "//tmp/in", ["//tmp/out1", "//tmp/out2"], local_files=[script], format="json",
        spec={"mapper": {"environment": {"MODE": "it's quoted"}}},
    )
    job_id = client.list_jobs(operation.id)["jobs"][0]["id"]
    job_path = os.path.join(scratch_dir, "job")
    assert job_tool.prepare_job_environment(operation.id, job_id, job_path, get_context_mode=job_tool.FULL_INPUT_MODE) == job_path
    with open(os.path.join(job_path, "run_config")) as stream:
        config = json.load(stream)
    assert config["output_table_count"] == 2 and config["operation_id"] == operation.id
    with open(os.path.join(job_path, "sandbox", "script.sh")) as stream:
        assert stream.read() == "#!/bin/bash\ncat\n"
    assert os.access(os.path.join(job_path, "sandbox", "script.sh"), os.X_OK)
    with open(os.path.join(job_path, "run.sh")) as stream:
        run = stream.read()
    assert '5>"$DROVIK_DIR/../output/5" 1>"$DROVIK_DIR/../output/1" 4>"$DROVIK_DIR/../output/4"' in run
    assert 'tee "$DROVIK_DIR/../output/2"' in run and "export MODE='it'\"'\"'s quoted'" in run
    assert os.stat(os.path.join(job_path, "run.sh")).st_mode & 0o777 == 0o744
    completed = subprocess.run(["/bin/bash", os.path.join(job_path, "run.sh")], capture_output=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    with open(os.path.join(job_path, "output", "1"), "rb") as stream:
        assert [json.loads(line) for line in stream.read().splitlines()] == ROWS
    with pytest.raises(ZrError, match="Incorrect get_context_mode"):
        job_tool.prepare_job_environment(operation.id, job_id, job_path, get_context_mode="everything")


def test_job_tool_keeps_job_files_in_the_sandbox(global_proxy, client, scratch_dir):
    from zr.kson import to_kson_type

    proxy = global_proxy
    proxy.cluster.write_rows("//tmp/in", ROWS)
    client.write_file("//tmp/f", b"data")
    operation = client.run_map("cat", "//tmp/in", "//tmp/out", format="json")
    job_id = client.list_jobs(operation.id)["jobs"][0]["id"]
    spec = proxy.operations.operations[operation.id].raw_spec
    spec["mapper"]["file_paths"] = [to_kson_type("//tmp/f", {"file_name": "../../outside"})]
    with pytest.raises(ZrError, match="Job file name '../../outside' leads out of the sandbox"):
        job_tool.prepare_job_environment(operation.id, job_id, os.path.join(scratch_dir, "job"))
    assert not os.path.exists(os.path.join(scratch_dir, "outside"))


def test_job_tool_refuses_operations_without_user_code(global_proxy, client):
    global_proxy.cluster.write_rows("//tmp/in", ROWS)
    operation = client.run_merge("//tmp/in", "//tmp/out")
    with pytest.raises(ZrError, match="is merge operation and does not run user code"):
        job_tool.prepare_job_environment(operation.id, "1-2-3-4", "/nonexistent")


# Core dumps.


def _sparse(blocks):
    data = b""
    for kind, value in blocks:
        if kind == "zero":
            record = b"0" + struct.pack("<Q", value)
            data += record + b"\0" * (SPARSE_RECORD_SIZE - len(record))
        else:
            data += b"1" + value
    return data


def _core_rows(job_id, core_index, data, part_size=70000):
    return [
        {"job_id": job_id, "core_index": core_index, "part_index": index, "data": data[offset : offset + part_size].decode("latin-1")}
        for index, offset in enumerate(range(0, len(data), part_size))
    ]


def test_sparse_core_dumps_keep_their_holes(proxy, client, scratch_dir):
    data = _sparse([("zero", 200000), ("data", b"core tail")])
    proxy.cluster.write_rows("//tmp/cores", _core_rows("1-1-1-1", 0, data) + _core_rows("2-2-2-2", 0, b"other"))
    proxy.tree["//tmp/cores/@sorted_by"] = ["job_id", "core_index", "part_index"]
    proxy.tree["//tmp/cores/@sparse"] = True
    (path,) = download_core_dump(scratch_dir, job_id="1-1-1-1", core_table_path="//tmp/cores", client=client)
    assert os.path.basename(path) == "core.0"
    with open(path, "rb") as stream:
        content = stream.read()
    assert len(content) == 200000 + len(b"core tail") and content.endswith(b"core tail") and content[:200000] == b"\0" * 200000
    assert os.stat(path).st_blocks * 512 < 200000


def test_plain_core_dumps_with_infos(proxy, client, scratch_dir):
    proxy.cluster.write_rows("//tmp/in", ROWS)
    operation = client.run_map("cat", "//tmp/in", "//tmp/out", format="json")
    job = proxy.operations.operations[operation.id].jobs[0]
    # The executable's name names a file in the output directory, never a path.
    job.core_infos = [{"executable_name": "../bin/prog", "process_id": 42, "size": 11}, {"error": {"message": "too big"}}]
    proxy.cluster.write_rows("//tmp/cores", _core_rows(job.id, 0, b"hello world", part_size=4))
    proxy.tree["//tmp/cores/@sorted_by"] = ["job_id", "core_index", "part_index"]
    (path,) = download_core_dump(scratch_dir, operation_id=operation.id, core_table_path="//tmp/cores", client=client)
    assert path == os.path.join(scratch_dir, "core..._bin_prog.42")
    with open(path, "rb") as stream:
        assert stream.read() == b"hello world"


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({}, "At least one of operation_id and core_table_path should be specified"),
        ({"core_table_path": "//tmp/cores", "core_indices": [0]}, "core_indices could not be specified without specifying job_id"),
        ({"core_table_path": "//tmp/empty"}, "Table //tmp/empty is empty"),
    ],
)
def test_core_dump_arguments(proxy, client, scratch_dir, arguments, message):
    proxy.cluster.write_rows("//tmp/empty", [])
    with pytest.raises(ZrError, match=message):
        download_core_dump(scratch_dir, client=client, **arguments)


# Compression benchmarks.


@pytest.mark.parametrize(
    "codecs, all_codecs, expected",
    [
        (["zstd_%d" % level for level in range(1, 22)], False, ["zstd_1", "zstd_11", "zstd_21"]),
        (["lz4", "brotli_3", "brotli_1", "none"], False, ["brotli_1", "brotli_3", "lz4", "none"]),
        (["zlib_9", "zlib_1", "zlib_5", "zlib_6"], True, ["zlib_1", "zlib_5", "zlib_6", "zlib_9"]),
    ],
)
def test_codecs_chosen_for_benchmarks(codecs, all_codecs, expected):
    assert run_compression_benchmarks.select_codecs(codecs, all_codecs) == expected


def test_compression_benchmarks_leave_nothing_behind(proxy, client, capsys):
    proxy.operations.compression_ratios.update({"zlib_6": 0.5, "lz4": 0.8, "none": 1.0})
    proxy.cluster.write_rows("//tmp/t", ROWS * 10)
    results = run_compression_benchmarks.run_compression_benchmarks("//tmp/t", format="json", sample_size=1000, client=client)
    assert sorted(results) == ["lz4", "none", "zlib_6"]
    assert results["zlib_6"]["compression_ratio"] == 0.5
    printed = json.loads(capsys.readouterr().out)
    assert [row["codec"] for row in printed] == ["lz4", "none", "zlib_6"]
    # The benchmark's transaction was aborted: its temporary tables are gone.
    assert not client.exists("//tmp/zr_wrapper/table_storage/compression-benchmarks")
    client.create("table", "//tmp/empty")
    with pytest.raises(ZrError, match="Input table is empty."):
        run_compression_benchmarks.run_compression_benchmarks("//tmp/empty", client=client)


# Spark clusters.


@pytest.mark.parametrize("text, size, formatted", [("512M", 512 * 1024**2, "512M"), ("2G", 2 * 1024**3, "2G"),
                                                     ("1536m", 1536 * 1024**2, "1536M"), (1000, 1000, "1000B"),
                                                     ("16kb", 16384, "16K")])
def test_spark_memory_texts(text, size, formatted):
    assert spark.parse_memory(text) == size and spark.format_memory(size) == formatted


def test_spark_cluster_starts_and_is_found(proxy, client, monkeypatch, capsys):
    proxy.operations.hold("vanilla", run_jobs=False)
    client.set("//sys/spark/bin/releases/spark-launch-conf", {
        "spark_conf": {"spark.a": "1"}, "environment": {"JAVA_HOME": "/opt/jdk8"}, "file_paths": ["//sys/spark/spark.tgz"],
        "layer_paths": [],
    }, recursive=True)

    def publish():
        while not proxy.operations.operations:
            time.sleep(0.01)
        operation_id = list(proxy.operations.operations)[0]
        for node, value in (("operation", operation_id), ("webui", "host:8080"), ("spark_address", "host:7077")):
            proxy.cluster.create({"path": "//spark/discovery/%s/%s" % (node, value), "type": "map_node", "recursive": True})

    publisher = threading.Thread(target=publish)
    publisher.start()
    operation = spark.start_spark_cluster(2, "4G", 3, discovery_path="//spark", client=client)
    publisher.join()
    assert "Spark Master's Web UI: http://host:8080" in capsys.readouterr().out
    spec = proxy.command_requests("start_operation")[0].params["spec"]
    assert spec["title"] == "spark_alice" and spec["annotations"] == {"is_spark": True}
    assert spec["secure_vault"]["ZR_USER"] == "alice"
    workers = spec["tasks"]["workers"]
    assert workers["job_count"] == 3 and workers["cpu_limit"] == 4
    assert workers["memory_limit"] == 4 * 1024**3 + 150 * 1024**3
    assert "--cores 2 --memory 4G --wait-master-timeout 5m" in str(workers["command"])
    assert "-Dspark.a=1" in str(workers["command"]) and workers["environment"]["SPARK_DISCOVERY_PATH"] == "//spark/discovery"
    cluster = spark.find_spark_cluster("//spark", client=client)
    assert (cluster.operation_id, cluster.master_web_ui_url, cluster.master_endpoint) == (operation.id, "host:8080", "host:7077")
    assert cluster.master_rest_endpoint is None and cluster.shs_url is None
    with pytest.raises(ZrError, match="Discovery path argument is not set"):
        spark.SparkDiscovery(None)


# THZR cliques.


def test_clique_queries(proxy, client):
    from zr.tallyhouse import execute

    seen = []

    def query(request):
        seen.append(request)
        return Reply(body=b'{"x": 18446744073709551615}\n{"x": 2}\n')

    proxy.routes["query"] = query
    with pytest.raises(ZrError, match="Do not specify FORMAT clause in query"):
        execute("select 1 format JSON", alias="*c", client=client)
    with pytest.raises(ZrError, match="Operation alias should start with"):
        execute("select 1", alias="c", client=client)
    with pytest.raises(ZrError, match="Raw cannot be specified simultaneously with format"):
        execute("select 1", alias="*c", raw=False, format="TSV", client=client)
    assert not seen
    assert list(execute("select x", alias="*c", settings={"max_threads": 2}, client=client)) == [{"x": 18446744073709551615}, {"x": 2}]
    request = seen[0]
    assert request.body == b"select x" and request.query["database"] == "*c" and request.query["default_format"] == "JSONEachRow"
    assert request.query["output_format_json_quote_64bit_integers"] == "False" and request.query["max_threads"] == "2"
    assert request.header("Authorization") == "OAuth zroa-token-of-alice"
    assert list(execute("select x", alias="*c", format="TSV", client=client)) == [b'{"x": 18446744073709551615}', b'{"x": 2}']


def test_clique_errors(proxy, client):
    from zr.tallyhouse import execute

    proxy.routes["query"] = lambda request: Reply(status=500, body=b"DB::Exception: oops", headers={"X-ZR-Trace-Id": "t1"})
    with pytest.raises(ZrError, match="Tallyhouse error: DB::Exception: oops") as raised:
        execute("select 1", alias="*c", client=client)
    assert raised.value.attributes["trace_id"] == "t1"


def test_clique_start_checks(proxy, client):
    from zr.tallyhouse import get_clique_spec_builder, start_clique
    from zr.tallyhouse.helpers import process_memory_config

    with pytest.raises(ZrError, match="THZR is not set up on cluster: //sys/tallyhouse/defaults not found"):
        start_clique(1, alias="*c", client=client)
    client.set("//sys/tallyhouse/defaults", {"cpu_limit": 2}, recursive=True)
    proxy.operations.hold("vanilla", run_jobs=False)
    client.run_operation(VanillaSpecBuilder().alias("*c").task("t", {"command": "true"}), sync=False)
    with pytest.raises(ZrError, match="There is already an operation with alias \\*c; abort it"):
        start_clique(1, alias="*c", client=client)
    assert not proxy.command_requests("write_file")

    memory = dict((key, 1024) for key in ("reader", "uncompressed_block_cache", "compressed_block_cache", "chunk_meta_cache",
                                          "tallyhouse", "tallyhouse_watermark", "watchdog_oom_watermark", "log_tailer"))
    with pytest.raises(ZrError, match="Missing memory config key footprint"):
        process_memory_config(memory)
    memory["footprint"] = 1024
    processed = process_memory_config(memory)
    assert processed["max_server_memory_usage"] == 6 * 1024 and processed["memory_limit"] == 7 * 1024

    with pytest.raises(ZrError, match="Requested instance count exceeds maximum allowed instance count: 5 > 4"):
        get_clique_spec_builder(5, cedar_config_paths={"config.kson": "//c"}, max_instance_count=4, memory_config=processed)
    builder = get_clique_spec_builder(
        2, cedar_config_paths={"config.kson": "//c"}, host_zrserver_tallyhouse_path="/bin/server",
        host_tallyhouse_trampoline_path="/bin/trampoline", enable_monitoring=True, memory_config=processed,
        defaults={"cpu_limit": 3, "max_instance_count": 4}, operation_alias="*c",
    )
    task = builder._spec["tasks"]["instances"]._spec
    assert task["command"] == "/bin/trampoline /bin/server --monitoring-port 10142 --log-tailer-monitoring-port 10242"
    assert task["cpu_limit"] == 3 and task["memory_limit"] == 8 * 1024 and task["port_count"] == 5


# Access rights.


class _RightsService(object):
    def __init__(self):
        self.requests = []
        self.roles = []
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self):
                parts = urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length)) if length else None
                query = dict((key, value[-1]) for key, value in parse_qs(parts.query).items())
                service.requests.append((self.command, parts.path, query, body, self.headers.get("Authorization")))
                method = parts.path.rsplit("/", 1)[-1]
                if method == "responsible":
                    answer = {"version": 7, "responsible": {"responsible": [{"user": "alice"}], "read_approvers": [], "auditors": [],
                                                            "require_boss_approval": False, "disable_inheritance": False}}
                elif method == "acl" and self.command == "GET":
                    answer = {"roles": service.roles, "inherit_acl": True}
                else:
                    answer = {}
                data = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = _answer

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]


@pytest.fixture
def rights_service():
    service = _RightsService()
    yield service
    service.server.shutdown()


@pytest.mark.parametrize(
    "letters, expected",
    [("r", ["read"]), ("rw", ["read", "write", "remove"]), ("WUM", ["write", "remove", "mount", "use"]), ("x", None)],
)
def test_permission_letters(letters, expected):
    if expected is None:
        with pytest.raises(ValueError, match="Unknown permission 'x' in string 'x'"):
            rights.parse_permissions(letters)
    else:
        assert rights.parse_permissions(letters) == expected


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"path": "//a", "account": "b"}, "mutually exclusive arguments: 'path', 'account'"),
        ({"pool": "p"}, "expected both 'pool' and 'pool_tree'"),
        ({}, "expected one of: 'account', 'group', "),
    ],
)
def test_object_ids(kwargs, message):
    with pytest.raises(TypeError, match=message):
        make_object_id(**kwargs)
    assert make_object_id(pool="p", pool_tree="t") == {"kind": "pool", "name": "p", "pool_tree": "t"}


def test_request_groups_new_roles_by_comment(rights_service):
    client = ZrGrantwiseClient("alpha", "secret", base_url=rights_service.url)
    snapshot = rights.Snapshot(client, {"path": "//home/x"}).load()
    snapshot.add_role(rights.Role(rights.Subject("user", "bob"), ["read"], comment="first"))
    snapshot.add_role(rights.Role(rights.Subject("user", "carol"), ["read"], comment="second"))
    snapshot.add_role(rights.Role(rights.Subject("user", "dave"), ["write"], comment="first"))
    snapshot.commit()
    puts = [request for request in rights_service.requests if request[0] == "PUT"]
    assert len(puts) == 2
    assert [sorted(role["subject"]["user"] for role in request[3]["roles"]) for request in puts] == [["bob", "dave"], ["carol"]]
    method, path, query, body, auth = rights_service.requests[0]
    assert (method, path, query["id.kind"], query["id.name"], auth) == ("GET", "/alpha/api/v2/responsible", "path", "//home/x", "OAuth secret")
    post = [request for request in rights_service.requests if request[0] == "POST"][0]
    assert post[2]["version"] == "7" and post[3]["responsible"] == [{"user": "alice", "url": None}]


def test_revoke_removes_every_role_of_a_subject(rights_service):
    rights_service.roles = [
        {"subject": {"user": "bob"}, "permissions": ["read"], "role_key": "k1"},
        {"subject": {"user": "bob"}, "permissions": ["write"], "role_key": "k2"},
        {"subject": {"user": "carol"}, "permissions": ["read"], "role_key": "k3"},
        {"subject": {"user": "bob"}, "permissions": ["use"], "role_key": "k4", "inherited": True},
    ]
    client = ZrGrantwiseClient("alpha", "secret", base_url=rights_service.url)

    class Args(object):
        path = "//home/x"
        subjects = ["bob"]
        dry_run = False

    rights.revoke(client, Args())
    deletes = [request[2]["role_key"] for request in rights_service.requests if request[0] == "DELETE"]
    assert deletes == ["k1", "k2"]
    Args.dry_run = True
    Args.subjects = ["carol"]
    output = io.StringIO()
    rights.revoke(client, Args(), output=output)
    assert "BEFORE:" in output.getvalue() and "AFTER:" in output.getvalue()
    assert len([request for request in rights_service.requests if request[0] == "DELETE"]) == 2


def test_show_prints_the_snapshot(rights_service):
    rights_service.roles = [{"subject": {"group": 12, "group_name": "g", "url": "u"}, "permissions": ["read", "write"], "inherited": True}]
    client = ZrGrantwiseClient("alpha", "secret", base_url=rights_service.url)

    class Args(object):
        path = "//home/x"
        immediate = False

    output = io.StringIO()
    rights.show(client, Args(), output=output)
    lines = output.getvalue().splitlines()
    assert lines[0] == "Responsibles:                 alice"
    assert "Inherit ACL:                  True" in lines
    assert lines[-1] == "  u (grantwise-group:12)* - read/write"
    Args.immediate = True
    output = io.StringIO()
    rights.show(client, Args(), output=output)
    assert output.getvalue().splitlines()[-1] == "ACL roles:"


def test_grantwise_client_of_a_zr_client(proxy, client):
    from zr.wrapper.grantwise_client import make_grantwise_client

    grantwise = make_grantwise_client(address="http://rights.local", client=client)
    assert grantwise.cluster == "127" and grantwise.token == "zroa-token-of-alice"
    with pytest.raises(TypeError, match="expected either 'role' or 'roles', not both"):
        grantwise.add_role(path="//x")


# Job shell.


@pytest.mark.parametrize(
    "pending_offset, keys, consumed, expected_keys, expected_offset",
    [
        (0, b"abcdef", 4, b"ef", 4),
        (0, b"abcdef", 6, b"", 6),
        (10, b"abc", 14, b"abc", 10),
        (10, b"abc", 10, b"abc", 10),
        (10, b"abc", None, b"abc", 10),
    ],
)
def test_job_shell_keeps_keys_until_consumed(pending_offset, keys, consumed, expected_keys, expected_offset):
    session = job_shell.ShellSession("1-2-3-4", proxy="proxy", token="t")
    session.input_offset = pending_offset
    session.add_keys(keys)
    session.consume(consumed)
    assert (session.keys, session.input_offset) == (expected_keys, expected_offset)


def test_job_shell_requests(proxy, client):
    session = job_shell.ShellSession("1-2-3-4", shell_name="dev", timeout=30, proxy="p:80", token="tok")
    spawn = session.parameters("spawn", term="xterm", height=24, width=80, command="ls")
    assert spawn == {
        "job_id": "1-2-3-4",
        "shell_name": "dev",
        "parameters": {
            "operation": "spawn", "inactivity_timeout": 30, "command": "ls", "environment": ["ZR_PROXY=p:80", "ZR_TOKEN=tok"],
            "height": 24, "width": 80, "term": "xterm",
        },
    }
    session.shell_id = "s1"
    assert session.parameters("update", keys=b"\x01a", input_offset=3)["parameters"] == {
        "operation": "update", "keys": "0161", "input_offset": 3, "shell_id": "s1",
    }
    assert session.unwrap({"result": {"output": "x"}}) == {"output": "x"}
    with pytest.raises(ZrError, match="Job shell requires tornado module that is missing"):
        client.run_job_shell("1-2-3-4")
