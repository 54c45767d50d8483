import argparse
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from __tests__.zr.tests.fake_proxy import fast_config

import zr.kson as kson
from zr.common import ZrError
from zr.wrapper import cli_helpers, cli_impl, completers
from zr.wrapper.client import ZrClient
from zr.wrapper.vant_share import vant_share


def run_program(source, stdout=subprocess.PIPE):
    """Runs Python source with the executable's interpreter; (status, stdout, stderr)."""
    env = dict(os.environ)
    env["K_PYTHON_ENTRY_POINT"] = ":main"
    env.pop("ZR_PRINT_BACKTRACE", None)
    process = subprocess.run([sys.executable, "-c", source], env=env, stdout=stdout, stderr=subprocess.PIPE, timeout=120)
    return process.returncode, process.stdout, process.stderr.decode("utf-8", "replace")


_MAIN = """
from zr.common import ZrError
from zr.wrapper.cli_helpers import run_main
from zr.wrapper.errors import ZrOperationFailedError

def main():
{body}

run_main(main)
"""


@pytest.mark.parametrize(
    "body, status, message",
    [
        ("    pass", 0, ""),
        ("    raise ZrError('proxy said no', code=3)", 3, "proxy said no"),
        # The status is the code's low byte; a multiple of 256 must not look like success.
        ("    raise ZrError('too many', code=500)", 244, "too many"),
        ("    raise ZrError('wrapped', code=256)", 1, "wrapped"),
        ("    raise ZrError('zero', code=0)", 1, "zero"),
        ("    raise ZrError('negative', code=-1)", 255, "negative"),
        ("    raise KeyboardInterrupt()", 1, "Shutdown requested... exiting"),
        ("    raise ValueError('plain failure')", 1, "ValueError: plain failure"),
        (
            "    raise ZrOperationFailedError('1-2-3-4', 'failed', {'code': 1, 'message': 'op failed'},"
            " [{'host': 'h1', 'error': {'code': 1, 'message': 'job failed'}, 'stderr': 'job output'}], None)",
            1,
            "Failed jobs:\nHost: h1",
        ),
    ],
)
def test_exit_statuses(body, status, message):
    code, _, stderr = run_program(_MAIN.format(body=body))
    assert code == status, stderr
    assert message in stderr
    if "Operation" in body:
        assert "stderrs" not in stderr.split("Failed jobs:")[0]


def test_exit_status_of_code():
    assert [cli_helpers.exit_status_of_code(code) for code in (1, 255, 256, 257, 512, 0, "x")] == [1, 255, 1, 1, 1, 1, 1]


def test_closed_pipe_exits_quietly():
    source = (
        "from zr.wrapper.cli_helpers import write_silently\n"
        "write_silently(b'line of output\\n' for _ in range(200000))\n"
    )
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    producer = subprocess.Popen([sys.executable, "-c", source], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    producer.stdout.read(10)
    producer.stdout.close()
    stderr = producer.stderr.read().decode()
    assert producer.wait(timeout=60) == 0 and "Traceback" not in stderr


def test_structured_arguments_merge():
    parser = argparse.ArgumentParser()
    cli_helpers.populate_argument_help(parser)
    parser.add_argument("--spec", action=cli_helpers.ParseStructuredArgument, help="The spec.")
    parser.add_argument("--path", required=True, help="A path.")
    parser.add_argument("--file", action="append", help="A file.")
    arguments = parser.parse_args(["--spec", "{a=1}", "--spec", "{b={c=2}}", "--path", "//x"])
    assert arguments.spec == {"a": 1, "b": {"c": 2}}
    help_text = parser.format_help()
    assert "(Required) A path." in help_text and "A file. Accepted multiple times." in help_text


def test_print_to_output():
    import io

    stream = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    cli_helpers.print_to_output(b"bytes", output_stream=stream)
    cli_helpers.print_to_output("text", output_stream=stream, eoln=False)
    stream.flush()
    assert stream.buffer.getvalue() == b"bytes\ntext"


# Completion and attributes of subtrees.


@pytest.fixture
def client(proxy):
    return ZrClient(proxy=proxy.address, config=fast_config())


def test_path_completion(proxy, client):
    client.create("map_node", "//home/user", recursive=True)
    client.create("table", "//home/users_table")
    client.create("map_node", "//home/other")
    assert completers.complete_kpath("", client=client) == ["//"]
    assert completers.complete_kpath("//home/us", client=client) == [
        "//home/@", "//home/other/", "//home/user/", "//home/users_table",
    ]
    client.set("//home/@custom", {"inner": 1})
    candidates = completers.complete_kpath("//home/@cus", client=client)
    assert "//home/@custom" in candidates
    assert completers.complete_kpath("//home/@custom", client=client)[-1] == "//home/@custom/inner"
    assert completers.complete_kpath("//missing/x", client=client) == []


def test_attributes_of_a_subtree(proxy, client):
    for path in ("//tmp/a/b", "//tmp/a/c"):
        client.create("map_node", path, recursive=True)
    client.set("//tmp/a/c/@mark", 1)
    cli_impl._set_attribute("//tmp/a", "mark", 1, True, client=client)
    assert [client.get(path + "/@mark") for path in ("//tmp/a", "//tmp/a/b", "//tmp/a/c")] == [1, 1, 1]
    # The node that had the value already was left alone.
    assert len([request for request in proxy.command_requests("execute_batch")]) >= 1
    cli_impl._remove_attribute("//tmp/a", "mark", True, client=client)
    assert not any(client.exists(path + "/@mark") for path in ("//tmp/a", "//tmp/a/b", "//tmp/a/c"))
    cli_impl._set_attribute("//tmp/a", "single", "x", False, client=client)
    assert client.get("//tmp/a/@single") == "x" and not client.exists("//tmp/a/b/@single")


# Sharing a table.


class _ShareService(object):
    def __init__(self):
        self.requests = []
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                service.requests.append((self.path, self.headers.get("X-ZR-Parameters")))
                status = 202 if len(service.requests) < 3 else 200
                body = b"" if status == 202 else b"rbtorrent:share-id"
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/{cluster_name}/api/v1" % self.server.server_address[1]


def test_sharing_waits_while_the_share_is_prepared(proxy, monkeypatch):
    service = _ShareService()
    client = ZrClient(proxy=proxy.address, config=fast_config(vantry_manager_url=service.url))
    monkeypatch.setattr("zr.wrapper.vant_share.time.sleep", lambda seconds: None)
    try:
        assert vant_share("//tmp/t", cluster="alpha", key_columns=["k"], client=client) == "rbtorrent:share-id"
    finally:
        service.server.shutdown()
    assert len(service.requests) == 3
    path, parameters = service.requests[0]
    assert path == "/alpha/api/v1/share"
    assert kson.loads(parameters.encode()) == {"path": "//tmp/t", "cluster": "alpha", "key_columns": ["k"], "enable_fastbone": False}
    with pytest.raises(ZrError, match="not configured"):
        vant_share("//tmp/t", client=ZrClient(proxy=proxy.address, config=fast_config()))
