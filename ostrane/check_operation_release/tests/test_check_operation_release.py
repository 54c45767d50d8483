import asyncio
import json
import re
from pathlib import PurePosixPath
from unittest import mock

import aiohttp
import pytest

from __tests__.conftest import MockResponse
from ostrane.check_operation_release import impl
from ostrane.check_operation_release.impl import ostrane_client
from ostrane.check_operation_release.impl.ostrane_client import ExceptionToFail
from orv.api.public.repo_pb2 import ChangelistResponse

SCRIPT_PATH = "path/path/script.py"


def _changelist(*changes):
    return [ChangelistResponse(Changes=[ChangelistResponse.Change(Path=path, Change=kind) for path, kind in changes])]


def _serve_changelist(orv, revision, responses):
    def get_changelist(to_revision, from_revision=None):
        assert (to_revision, from_revision) == (impl.orv_revision(revision), None)
        return iter(responses)

    orv.get_changelist = get_changelist


def _autopack_operations(orv):
    orv.expect_read(SCRIPT_PATH, "r43", "operations_with_autopack.py")
    return list(impl.parse_operations_from_orv(orv, SCRIPT_PATH, 43))


def _json_response(result):
    return MockResponse(json.dumps({"id": 1, "jsonrpc": "2.0", "result": result}), 200)


@pytest.mark.parametrize(
    "folder, vq_make, expected",
    [
        ("a/folder", "vq_make1.txt", "a/folder/folder"),
        ("b/folder", "vq_make2.txt", "b/folder/ololo"),
        ("c/folder", "vq_make3.txt", "c/folder/ololo"),
    ],
)
def test_artifact_path_from_build_file(mock_orv_client, folder, vq_make, expected):
    mock_orv_client.expect_read(folder + "/vq.make", "r42", vq_make)
    assert impl.get_vq_make_artifact_path(mock_orv_client, 42, PurePosixPath(folder)) == PurePosixPath(expected)


def test_parse_operations_with_autopack(mock_orv_client):
    path = PurePosixPath(SCRIPT_PATH)
    common = dict(declaring_file_path=path, revision=43, script_method="zu/zu_operation")
    expected = [
        impl.OsOperation(
            operation_code="zu_operation",
            operation_version="0.1.22",
            vq_make_build_artifact_path=PurePosixPath("zu/ostrane/operations/zu/zu_operation/zu_operation"),
            vq_make_folder_path=PurePosixPath("zu/ostrane/operations/zu/zu_operation"),
            ostrane_quota="zu_quota",
            vcs_token_ostrane_secret_name="zu_orv_token",
            operation_representing_entity_name="my_operation",
            drovik_build_params={"drovikGroup": "my_group"},
            **common
        ),
        impl.OsOperation(
            operation_code="zu_operation2",
            operation_version="4.1.22",
            vq_make_build_artifact_path=PurePosixPath("path/path/path"),
            operation_representing_entity_name="my_operation2",
            **common
        ),
        impl.OsOperation(
            operation_code="zu_operation2_5",
            operation_version="4.1.22",
            vq_make_build_artifact_path=PurePosixPath("path/path/path"),
            operation_representing_entity_name="my_operation2_5",
            **common
        ),
        impl.OsOperation(
            operation_code="zu_operation3",
            operation_version="4.1.22",
            operation_representing_entity_name="my_operation3",
            **common
        ),
    ]
    operations = _autopack_operations(mock_orv_client)
    assert operations == expected
    assert [op.vq_make_folder_path for op in operations] == [
        PurePosixPath("zu/ostrane/operations/zu/zu_operation"),
        PurePosixPath("path/path"),
        PurePosixPath("path/path"),
        PurePosixPath("path/path"),
    ]
    assert str(operations[0]) == "zu_operation v0.1.22 from path/path/script.py"


def test_default_script_method(mock_orv_client):
    mock_orv_client.expect_read(SCRIPT_PATH, "r43", "empty_script_method.py")
    operations = list(impl.parse_operations_from_orv(mock_orv_client, SCRIPT_PATH, 43))
    assert [(op.get_key(), op.script_method) for op in operations] == [
        (("my_operation", "0.1.22"), "path.path.script.my_operation"),
        (("nope_operation", "0.1.22"), "path.path.script.NopeOperation"),
    ]


def test_different_revisions(mock_orv_client):
    modified = "different_revisions/file_to_modify.py"
    added = "different_revisions/new_file.py"
    _serve_changelist(
        mock_orv_client, 123, _changelist((modified, ChangelistResponse.Modify), (added, ChangelistResponse.Add))
    )
    (
        mock_orv_client.expect_read(modified, "r123", "different_revisions/v2/file_to_modify.py")
        .expect_read(modified, "r122", "different_revisions/v1/file_to_modify.py")
        .expect_read(added, "r123", "different_revisions/v2/new_file.py")
    )
    artifact = PurePosixPath("some/built/program")
    operations = impl.fetch_operations_to_release(mock_orv_client, 123, "different_revisions", artifact)
    # (my_modified_operation, 0.0.1) existed at r122 and is not released again.
    assert list(operations) == [
        ("my_modified_operation", "0.0.2"),
        ("my_new_operation", "0.0.1"),
        ("my_other_new_operation", "0.0.1"),
    ]
    assert all(op.vq_make_build_artifact_path == artifact for op in operations.values())


def test_quota_from_file_or_run(mock_orv_client):
    first, second = _autopack_operations(mock_orv_client)[:2]
    assert impl.make_import_parameters(first, "default")["metaParams"] == {"quotaProjectId": "zu_quota"}
    assert impl.make_import_parameters(second, "default")["metaParams"] == {"quotaProjectId": "default"}


def test_artifact_folder_in_import_request():
    operation = impl.OsOperation(
        operation_code="zu_operation",
        operation_version="1.0.0",
        declaring_file_path=PurePosixPath("elsewhere/script.py"),
        revision=77,
        script_method="zu.zu_operation",
        vq_make_build_artifact_path=PurePosixPath("zu/zu_operation/art"),
        drovik_build_params={"drovikGroup": "g"},
    )
    assert impl.make_import_parameters(operation, "q") == {
        "aliasCode": "zu_operation",
        "versionNumber": "1.0.0",
        "isImportByCommit": True,
        "vcsReference": {"vcsType": "torvane", "path": "torvane/zu/zu_operation", "revision": 77},
        "scriptParams": {
            "scriptArtifact": "zu/zu_operation/art",
            "scriptMethod": "zu.zu_operation",
            "buildParameters": {"drovikGroup": "g"},
        },
        "metaParams": {"quotaProjectId": "q"},
    }


def test_prefixed_version_urls(mock_orv_client):
    mock_orv_client.expect_read(SCRIPT_PATH, "r43", "operations_with_prefix.py")
    operations = list(impl.parse_operations_from_orv(mock_orv_client, SCRIPT_PATH, 43))
    assert [(op.get_key(), op.script_method) for op in operations] == [
        (("zu_operation", "0.1.22"), "zu/my_operation"),
        (("zu_operation2", "4.1.22"), "zu/my_operation2"),
    ]
    assert all(op.vq_make_build_artifact_path is None for op in operations)
    assert all(op.vq_make_folder_path == PurePosixPath("path/path") for op in operations)


def test_working_dir_filter(mock_orv_client):
    modify = ChangelistResponse.Modify
    _serve_changelist(
        mock_orv_client,
        5,
        _changelist(("my/some/path/file1.py", modify), ("my/some/path/file2.py", modify))
        + _changelist(("my/other/path/file1.py", modify)),
    )
    changes = impl.iter_proper_changes(mock_orv_client, 5, "my/some/")
    assert [change.Path for change in changes] == ["my/some/path/file1.py", "my/some/path/file2.py"]


def test_wait_for_import(mock_os_client):
    mock_os_client.session.post.side_effect = [
        _json_response({"state": {"status": "waiting"}}),
        _json_response({"state": {"status": "completed", "result": "success"}, "operationId": "op-1"}),
    ]
    assert asyncio.run(impl.wait_for_import(mock_os_client, "fake-id")) is None
    posts = mock_os_client.session.post.call_args_list
    assert len(posts) == 2
    for call in posts:
        assert call.args == (ostrane_client.BASE_URL + "getOperationImportProcess",)
        assert call.kwargs["json"]["params"] == {"importProcessId": "fake-id"}
    assert [call.kwargs["json"]["id"] for call in posts] == [mock_os_client.request_id - 1, mock_os_client.request_id]


def test_failed_import(mock_os_client):
    mock_os_client.session.post.side_effect = [
        _json_response({"state": {"status": "completed", "result": "failure"}, "operationId": "op-1"}),
    ]
    expected = "Import failed. See more " + impl._get_import_url("fake-id")
    with pytest.raises(Exception, match="^" + re.escape(expected) + "$"):
        asyncio.run(impl.wait_for_import(mock_os_client, "fake-id"))
    assert mock_os_client.session.post.call_count == 1


@pytest.fixture
def pauses(monkeypatch):
    """The pauses the retry loop asks for, taken without sleeping."""
    taken = []

    async def pause(seconds):
        taken.append(seconds)

    monkeypatch.setattr(ostrane_client, "sleep", pause)
    return taken


def test_retry_of_ordinary_errors(pauses):
    calls = []

    @ostrane_client.retry
    async def flaky():
        calls.append(len(calls))
        if len(calls) == 1:
            raise ValueError("temporary")
        return {"good": "response"}

    assert asyncio.run(flaky()) == {"good": "response"}
    assert (len(calls), pauses) == (2, [ostrane_client.RETRY_PAUSE])


def test_retry_stops_at_fatal_errors(pauses):
    calls = []

    @ostrane_client.retry
    async def fatal():
        calls.append(len(calls))
        raise ExceptionToFail({"code": 1})

    with pytest.raises(Exception, match="^Request failed!$"):
        asyncio.run(fatal())
    assert (len(calls), pauses) == (1, [])


def test_server_errors_are_retried(mock_os_client):
    def server_error():
        request_info = mock.Mock(real_url="https://ostrane.test/")
        return aiohttp.ClientResponseError(request_info, (), status=500, message="Internal Server Error")

    responses = [MockResponse("", 500, error=server_error()) for _ in range(4)]
    responses.append(MockResponse(json.dumps({"result": "good"}), 200))
    mock_os_client.session.post.side_effect = responses
    assert asyncio.run(mock_os_client.request("someMethod", {"a": 1})) == "good"
    posts = mock_os_client.session.post.call_args_list
    assert len(posts) == 5
    # Every attempt of one request carries the same payload, id included.
    assert len({json.dumps(call.kwargs["json"], sort_keys=True) for call in posts}) == 1
    assert posts[0].kwargs["json"]["method"] == "someMethod"
