"""The workflow-platform client: request ids, the retry rules, and whole import
batches against a local JSON-RPC server over plain HTTP."""

import asyncio
import json
from pathlib import PurePosixPath
from unittest import mock

import pytest
from aiohttp import web

from ostrane.check_operation_release import impl
from ostrane.check_operation_release.impl import ostrane_client
from ostrane.check_operation_release.impl.ostrane_client import OstraneClient


class Response(object):
    def __init__(self, body, status=200):
        self.body = body if isinstance(body, str) else json.dumps(body)
        self.status = status

    async def text(self):
        return self.body

    def raise_for_status(self):
        if self.status >= 400:
            raise ostrane_client.aiohttp.ClientResponseError(
                mock.Mock(real_url="https://ostrane.test/"), (), status=self.status, message="status")

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False


@pytest.fixture
def pauses(monkeypatch):
    recorded = []

    async def pause(seconds):
        recorded.append(seconds)

    monkeypatch.setattr(ostrane_client, "sleep", pause)
    monkeypatch.setattr(impl, "sleep", pause)
    monkeypatch.setattr(ostrane_client, "BASE_URL", "https://ostrane.test/api/public/v1/")
    return recorded


def client_answering(*responses):
    client = OstraneClient("tok")
    client.session = mock.MagicMock()
    client.session.post.side_effect = list(responses)
    return client


def test_request_ids_follow_the_creation_time(monkeypatch, pauses):
    monkeypatch.setattr(ostrane_client.time, "time", lambda: 1700000000.75)
    client = client_answering(Response({"result": 1}), Response({"result": 2}))
    assert asyncio.run(client.request("a", {})) == 1
    assert asyncio.run(client.request("b", {"x": 1})) == 2
    payloads = [call.kwargs["json"] for call in client.session.post.call_args_list]
    assert payloads == [
        {"id": 1700000001, "jsonrpc": "2.0", "method": "a", "params": {}},
        {"id": 1700000002, "jsonrpc": "2.0", "method": "b", "params": {"x": 1}},
    ]
    assert [call.args[0] for call in client.session.post.call_args_list] == [
        "https://ostrane.test/api/public/v1/a", "https://ostrane.test/api/public/v1/b"]


@pytest.mark.parametrize(
    "responses, posts, expected_pauses",
    [
        # Retried error codes and ordinary failures count against the three attempts.
        ([Response({"error": {"code": 30}})] * 3, 3, [2, 2, 2]),
        ([Response("not json"), Response({"error": {"code": 80}}), Response("", 404)], 3, [2, 2, 2]),
        # Any other error code ends the call at once.
        ([Response({"error": {"code": 31, "message": "no"}})], 1, []),
    ],
)
def test_failed_requests(pauses, responses, posts, expected_pauses):
    client = client_answering(*responses)
    with pytest.raises(Exception, match="^Request failed!$"):
        asyncio.run(client.request("m", {}))
    assert client.session.post.call_count == posts
    assert pauses == expected_pauses


def test_server_errors_have_their_own_bound(monkeypatch, pauses):
    monkeypatch.setattr(ostrane_client, "MAX_SERVER_ERROR_RETRIES", 2)
    client = client_answering(*[Response("", 502)] * 3)
    with pytest.raises(Exception, match="^Request failed!$"):
        asyncio.run(client.request("m", {}))
    assert (client.session.post.call_count, pauses) == (3, [5, 5])

    client = client_answering(Response("", 500), Response({"error": {"code": 35}}), Response("", 503),
                              Response({"result": "ok"}))
    assert asyncio.run(client.request("m", {})) == "ok"
    assert pauses[2:] == [5, 2, 5]


def test_a_response_without_result_fails(pauses):
    with pytest.raises(KeyError):
        asyncio.run(client_answering(Response({"id": 1})).request("m", {}))


def test_the_api_address_is_a_setting(monkeypatch):
    monkeypatch.setattr(ostrane_client, "BASE_URL", None)
    with pytest.raises(ValueError, match="BASE_URL is not configured"):
        asyncio.run(OstraneClient("tok").request("m", {}))


def operation(alias, **kwargs):
    return impl.OsOperation(
        operation_code=alias, operation_version="1.0", declaring_file_path=PurePosixPath("ops/f.py"), revision=12,
        script_method="ops.f." + alias, vq_make_build_artifact_path=PurePosixPath("ops/prog"), **kwargs)


class Platform(object):
    """A JSON-RPC server: imports of aliases starting with "bad" end in failure;
    every import reports "waiting" once before it completes."""

    def __init__(self):
        self.requests = []
        self.polls = {}

    async def handle(self, request):
        body = await request.json()
        self.requests.append((request.path, dict(request.headers), body))
        method = request.match_info["method"]
        params = body["params"]
        if len(self.requests) == 1:
            return web.Response(status=503)
        if method == "importOperationFromVcs":
            result = {"importProcessId": "p-" + params["aliasCode"]}
        else:
            process = params["importProcessId"]
            self.polls[process] = self.polls.get(process, 0) + 1
            if self.polls[process] == 1:
                result = {"state": {"status": "waiting"}}
            elif process.startswith("p-bad"):
                result = {"state": {"status": "completed", "result": "failure"}, "operationId": "x"}
            else:
                result = {"state": {"status": "completed", "result": "success"}, "operationId": "op-" + process}
        return web.json_response({"id": body["id"], "jsonrpc": "2.0", "result": result})


def test_import_batch_against_a_local_platform(monkeypatch, pauses):
    platform = Platform()

    async def scenario():
        app = web.Application()
        app.router.add_post("/api/public/v1/{method}", platform.handle)
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = runner.addresses[0][1]
        monkeypatch.setattr(ostrane_client, "BASE_URL", "http://127.0.0.1:{}/api/public/v1/".format(port))
        try:
            client = OstraneClient("secret-oauth")
            operations = [operation("good_one", drovik_build_params={"drovikToken": "t"}), operation("bad_one"),
                          operation("good_two", ostrane_quota="own")]
            results = await impl.import_all_operations(operations, client, "run_quota")
            assert client.session is None
            return results
        finally:
            await runner.cleanup()

    results = asyncio.run(scenario())
    assert results[0] is None and results[2] is None
    assert str(results[1]) == "Import failed. See more " + impl._get_import_url("p-bad_one")

    headers = platform.requests[0][1]
    assert (headers["Authorization"], headers["Content-Type"], headers["Accept"]) == (
        "OAuth secret-oauth", "application/json", "application/json")
    imports = {body["params"]["aliasCode"]: body for path, _, body in platform.requests
               if path.endswith("/importOperationFromVcs")}
    assert sorted(imports) == ["bad_one", "good_one", "good_two"]
    assert imports["good_one"]["params"] == impl.make_import_parameters(operation("good_one", drovik_build_params={
        "drovikToken": "t"}), "run_quota")
    assert imports["good_two"]["params"]["metaParams"] == {"quotaProjectId": "own"}
    assert platform.polls == {"p-good_one": 2, "p-bad_one": 2, "p-good_two": 2}
    # One server error (5 s), then one 30 s pause per waiting import.
    assert sorted(pauses) == [5, 30, 30, 30]
