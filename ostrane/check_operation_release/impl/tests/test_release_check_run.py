"""The release check as the executable runs it: what importing it loads, and a
whole run through the native dispatcher in the TEST domain against loopback
fakes of the version-control service (gRPC over TLS) and of the workflow
platform (JSON-RPC over HTTPS), both trusting a CA made here. Each run happens
in a fresh process of this executable, so that gRPC reads its roots from the
environment given to it."""

import http.server
import json
import os
import ssl
import subprocess
import sys
import textwrap
import threading

import grpc
import pytest

if not getattr(sys, "is_standalone_binary", False):
    pytest.skip("the native dispatcher lives in the executable", allow_module_level=True)

from __tests__.orv.api.public.tests.fake_repo import FakeRepo, serve  # noqa: E402
from orv.api.public import repo_pb2, shared_pb2  # noqa: E402
from zivozer.api import zivozer_pb2  # noqa: E402

CI_SECRET = "sec-ci"
OSTRANE_SECRET = "sec-ostrane"
CI_TOKEN = "test value of 'ci.token' at version " + CI_SECRET
OSTRANE_TOKEN = "test value of 'ostrane.token' at version " + OSTRANE_SECRET


def _run_fresh(code, *args, env=None):
    """Runs code in a fresh process of this executable."""
    run_env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    run_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)] + list(args),
        env=run_env, capture_output=True, text=True, timeout=180,
    )


def test_importing_the_release_check_loads_only_the_shared_patterns_of_the_task_service():
    proc = _run_fresh("""
        import json, sys
        import ostrane.check_operation_release.impl
        import zivozer.services.kestrov
        loaded = sorted(m for m in sys.modules if m == "drovik" or m.startswith("drovik."))
        clients = sorted(m for m in ("umbrexer", "library.python.vault_client", "zivozer.domain.oauth")
                         if m in sys.modules)
        print(json.dumps([loaded, clients]))
    """)
    assert proc.returncode == 0, proc.stderr
    loaded, clients = json.loads(proc.stdout.splitlines()[-1])
    assert loaded == ["drovik", "drovik.common", "drovik.common.patterns"]
    assert clients == []


def test_the_dispatcher_knows_the_release_check():
    from ostrane.check_operation_release.proto.zivozer_zivozer import Zivozer
    from zivozer.runtime import dispatch

    dispatch.initialize_zivozer_registry()
    assert "Zivozer" in dispatch.list_zivozer_names()
    assert dispatch.name_to_impl("Zivozer") == dispatch.name_to_impl(b"Zivozer") == ["OstraneCheckOperationRelease"]
    assert dispatch.get_holder("OstraneCheckOperationRelease") is Zivozer


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    """A test CA and a server certificate for 127.0.0.1 signed by it."""
    d = str(tmp_path_factory.mktemp("tls"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", "-new", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=release check test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=d)
    _openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
             "-days", "2", "-extfile", "server.ext", "-out", "server.pem", cwd=d)

    def read(name):
        with open(os.path.join(d, name), "rb") as f:
            return f.read()

    return {"ca": os.path.join(d, "ca.pem"), "cert": os.path.join(d, "server.pem"),
            "key": os.path.join(d, "server.key"), "cert_pem": read("server.pem"), "key_pem": read("server.key")}


RELEASED = '@autorelease_to_ostrane_on_trunk_commit(version="https://ostrane.test/alias/operation/{}/{}"{})\n'
FILES = {
    # The same declaration before and after: not released again.
    ("proj/ops/op.py", "r100"): RELEASED.format("op", "1.0", "") + "def op(x):\n    return x\n",
    ("proj/ops/op.py", "r99"): RELEASED.format("op", "1.0", "") + "def op(x):\n    return x + 1\n",
    ("proj/ops/new.py", "r100"):
        RELEASED.format("new_op", "2.0", ', drovik_group="own_group"') + "def new_op():\n    pass\n",
    ("proj/ops/vq.make", "r100"): "PY3_PROGRAM(new_prog)\n\nEND()\n",
}
M = repo_pb2.ChangelistResponse
CHANGELIST = [
    M(Changes=[M.Change(Path="proj/ops/op.py", Change=M.Modify), M.Change(Path="proj/ops/new.py", Change=M.Add)]),
    M(Changes=[M.Change(Path="proj/README.md", Change=M.Add), M.Change(Path="proj/old.py", Change=M.Delete),
               M.Change(Path="other/x.py", Change=M.Add)]),
]


@pytest.fixture
def fake_orv(tls):
    fake = FakeRepo(files=FILES, commits={"r100": shared_pb2.Commit(Oid="c100", Author="alice")},
                    changelists={"r100": CHANGELIST})
    server, fake.port = serve(fake, grpc.ssl_server_credentials([(tls["key_pem"], tls["cert_pem"])]))
    fake.stop = lambda: server.stop(None).wait()
    yield fake
    server.stop(None)


class _PlatformHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.requests.append((self.path, self.headers.get("Authorization"), body))
        if self.path.endswith("/importOperationFromVcs"):
            result = {"importProcessId": "proc-1"}
        else:
            result = {"state": {"status": "completed", "result": "success"}, "operationId": "op-77"}
        data = json.dumps({"id": body["id"], "jsonrpc": "2.0", "result": result}).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture
def fake_platform(tls):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _PlatformHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls["cert"], tls["key"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.url = "https://127.0.0.1:{}/api/public/v1/".format(server.server_address[1])
    yield server
    server.shutdown()
    server.server_close()


RUN_CHECK = """
    import logging
    import os
    import ssl
    import sys

    # The executable trusts only its own bundle: add the test CA to it.
    _load_default_certs = ssl.SSLContext.load_default_certs

    def load_default_certs(self, purpose=ssl.Purpose.SERVER_AUTH):
        _load_default_certs(self, purpose)
        self.load_verify_locations(cafile=os.environ["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"])

    ssl.SSLContext.load_default_certs = load_default_certs

    from ostrane.check_operation_release.impl import orv_client, ostrane_client
    from ostrane.check_operation_release.proto import zivozer_pb2 as check_pb2
    from zivozer.api import zivozer_pb2
    from zivozer.runtime import context, dispatch

    logging.basicConfig(level=logging.DEBUG)
    orv_port, platform_url, out_path = sys.argv[1:4]
    orv_client.ORV_HOST_NAME = "127.0.0.1"
    orv_client.ORV_PORT = int(orv_port)
    ostrane_client.BASE_URL = platform_url

    inp = check_pb2.Input()
    inp.ci_context.config_info.dir = "proj"
    inp.ci_context.target_revision.number = 100
    inp.ci_context.target_revision.hash = "c100"
    inp.ci_context.secret_uid = "{ci_secret}"
    inp.ostrane_token.uuid = "{ostrane_secret}"
    inp.ostrane_token.key = "ostrane.token"
    inp.drovik_build_params.drovik_group = "ci_group"
    inp.drovik_build_params.drovik_token = "ci-drovik-token"
    inp.drovik_build_params.drovik_time_to_kill = 3600
    job = zivozer_pb2.JobInstance(id="check-1")
    job.statement.name = "OstraneCheckOperationRelease"
    job.statement.input.Pack(inp)
    job.statement.ctx.CopyFrom(context.setup(zivozer_pb2.TEST, check_pb2.Context.DESCRIPTOR))
    with open(out_path, "wb") as f:
        f.write(dispatch.dispatch(job))
""".format(ci_secret=CI_SECRET, ostrane_secret=OSTRANE_SECRET)


def run_check(tls, tmp_path, orv_port, platform_url):
    out = str(tmp_path / "result.pb")
    proc = _run_fresh(RUN_CHECK, str(orv_port), platform_url, out,
                      env={"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH": tls["ca"]})
    assert proc.returncode == 0, proc.stderr
    result = zivozer_pb2.JobResult()
    with open(out, "rb") as f:
        result.ParseFromString(f.read())
    return result, proc


def test_test_domain_run_through_the_dispatcher(tls, tmp_path, fake_orv, fake_platform):
    result, proc = run_check(tls, tmp_path, fake_orv.port, fake_platform.url)
    if not result.success:
        pytest.fail("the run failed: {}{}\n{}".format(result.error, result.python_error.tb, proc.stderr[-8000:]))

    # Every call carries the CI token from the (test) vault as a bearer token.
    assert {auth for _, _, auth in fake_orv.calls} == {"Bearer " + CI_TOKEN}
    calls = [(method, request) for method, request, _ in fake_orv.calls]
    assert calls[:2] == [
        ("GetCommit", repo_pb2.GetCommitRequest(Revision="r100")),
        ("Changelist", repo_pb2.ChangelistRequest(ToRevision="r100", Mode=shared_pb2.FlatPath)),
    ]
    assert sorted((r.Path, r.Revision) for m, r in calls[2:]) == sorted(FILES)
    assert all(m == "ReadFile" for m, _ in calls[2:])

    requests = fake_platform.requests
    assert [path for path, _, _ in requests] == [
        "/api/public/v1/importOperationFromVcs", "/api/public/v1/getOperationImportProcess"]
    assert {auth for _, auth, _ in requests} == {"OAuth " + OSTRANE_TOKEN}
    assert requests[0][2]["params"] == {
        "aliasCode": "new_op",
        "versionNumber": "2.0",
        "isImportByCommit": True,
        "vcsReference": {"vcsType": "torvane", "path": "torvane/proj/ops", "revision": 100},
        "scriptParams": {
            "scriptArtifact": "proj/ops/new_prog",
            "scriptMethod": "proj.ops.new.new_op",
            # The decorator's own value wins over the run's.
            "buildParameters": {"drovikGroup": "own_group", "drovikToken": "ci-drovik-token",
                                "drovikTimeToKill": 3600},
        },
        "metaParams": {"quotaProjectId": "default"},
    }
    assert requests[1][2]["params"] == {"importProcessId": "proc-1"}
    assert requests[1][2]["id"] == requests[0][2]["id"] + 1
    # The run logs at debug level to its standard error, and no token reaches the log.
    assert "Got operations to release: ['new_op v2.0 from proj/ops/new.py']" in proc.stderr
    for token in ("ci-drovik-token", OSTRANE_TOKEN, CI_TOKEN):
        assert token not in proc.stderr


def test_test_domain_run_without_the_service_fails_with_the_grpc_error(tls, tmp_path, fake_orv, fake_platform):
    port = fake_orv.port
    fake_orv.stop()
    result, proc = run_check(tls, tmp_path, port, fake_platform.url)
    assert not result.success
    assert not result.is_python_error
    assert "connect" in result.error.lower(), result.error
    assert fake_platform.requests == []
