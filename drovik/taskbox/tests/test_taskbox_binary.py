"""Command line of a tasks binary: token resolution, logging, contents."""

import collections
import io
import json
import logging
import os

import pytest

from drovik.taskbox import binary

from __tests__.drovik.sdk2.tests.sdk_fakes import body, service  # noqa: F401


@pytest.fixture
def no_env_token(monkeypatch):
    monkeypatch.delenv(binary.TOKEN_ENV_VAR, raising=False)


def test_token_sources(tmp_path, monkeypatch, caplog, no_env_token):
    token_file = tmp_path / "token"
    token_file.write_text("  from-file \n")
    assert binary.LazyAuth(str(token_file)).token == "from-file"

    with caplog.at_level(logging.INFO, logger="tasks_binary"):
        assert binary.LazyAuth("raw-secret-value").token == "raw-secret-value"
    assert binary.RAW_TOKEN_WARNING in caplog.text and "raw-secret-value" not in caplog.text

    caplog.clear()
    monkeypatch.setenv(binary.TOKEN_ENV_VAR, "env-secret")
    with caplog.at_level(logging.INFO, logger="tasks_binary"):
        assert binary.LazyAuth("ignored").token == "env-secret"
    assert "Using token from environment variable DROVIK_TOKEN" in caplog.text and "env-secret" not in caplog.text
    monkeypatch.delenv(binary.TOKEN_ENV_VAR)

    default = str(tmp_path / "user.oauth")
    monkeypatch.setattr(binary.LazyAuth, "_default_token_path", classmethod(lambda cls: default))
    assert binary.LazyAuth(default, from_ssh=lambda: "by-ssh").token == "by-ssh"
    with pytest.raises(SystemExit):
        binary.LazyAuth("rejected", validate=lambda token: False).token
    from drovik.common import auth
    assert isinstance(binary.LazyAuth(None).auth, auth.NoAuth)


def test_logging_goes_to_a_dated_file_with_a_last_link(tmp_path, monkeypatch):
    monkeypatch.setenv(binary.LOGS_DIR_ENV_VAR, str(tmp_path))
    root = logging.getLogger()
    saved = list(root.handlers), root.level
    try:
        named, last = binary.setup_logging("cli_test", logging.INFO)
        named.info("hello")
        assert os.path.islink(last) and os.path.basename(last) == "last_cli_test.log"
        assert "hello" in open(last).read()
    finally:
        for handler in list(root.handlers):
            root.removeHandler(handler)
        for handler in saved[0]:
            root.addHandler(handler)
        root.setLevel(saved[1])


def test_content(monkeypatch):
    Location = collections.namedtuple("Location", ("package", "cls", "revision"))

    class Sample(object):
        pass
    monkeypatch.setattr(binary, "_task_types", lambda: {"SAMPLE": Location("projects.sample", Sample, 1)})
    parser = binary.build_parser()
    out, err = io.StringIO(), io.StringIO()
    assert binary.content(parser.parse_args(["content", "--list-types"]), out, err) == 0
    assert json.loads(out.getvalue()) == {"types": ["SAMPLE"]}
    out = io.StringIO()
    assert binary.content(parser.parse_args(["content", "--task-type", "sample"]), out, err) == 0
    assert json.loads(out.getvalue()) == {"type": "SAMPLE", "class": "Sample", "module": "projects.sample"}
    assert binary.content(parser.parse_args(["content", "--task-type", "none"]), out, err) == 1
    assert binary.content(parser.parse_args(["content", "--extract-resource", "no/such/key"]), out, err) == 1
    assert binary.content(parser.parse_args(["content", "--extract-module", "no.such.module"]), out, err) == 1
    assert err.getvalue().splitlines() == ["Resource with name 'no/such/key' doesn't exist in binary",
                                           "Python module with name 'no.such.module' doesn't exist in binary"]
    out = io.StringIO()
    assert binary.content(parser.parse_args(["content", "--extract-module", "drovik.taskbox.age"]), out, err) == 0
    assert "AGE = 9" in out.getvalue()
    assert binary.resource_attributes("h")["binary_age"] == "9"


def test_run_creates_starts_and_waits(service, monkeypatch):  # noqa: F811
    from drovik import sdk2
    Location = collections.namedtuple("Location", ("package", "cls", "revision"))

    class Binary(sdk2.Task):
        pass
    types = {"BINARY": Location("projects.b", Binary, 1), "OLD": Location("projects.o", object, 1)}
    monkeypatch.setattr(binary, "_task_types", lambda: types)
    service.on("POST", "task", (201, {"id": 31}))
    service.on("PUT", "batch/tasks/start", (200, [{"id": 31, "status": "SUCCESS", "message": "started"}]))
    service.on("GET", "task/31", (200, {"id": 31, "status": "ENQUEUED"}), (200, {"id": 31, "status": "SUCCESS"}))

    class Uploader(object):
        def upload(self, *args):
            return {"id": 77}
    args = binary.build_parser().parse_args(["run", "--no-auth", "--type", "BINARY", "--wait",
                                             "--url", service.url, '{"description": "d"}'])
    out = io.StringIO()
    assert binary.run_command(args, out=out, uploader=Uploader(), sleep=lambda s: None) == 0
    assert json.loads(out.getvalue()) == {"id": 31, "type": "BINARY", "owner": args.owner,
                                          "execution_status": "SUCCESS"}
    created = body(service.last("POST", "task"))
    assert created["requirements"] == {"tasks_resource": 77} and created["description"] == "d"
    for type_name, code in (("OLD", 1), ("NONE", 1)):
        args = binary.build_parser().parse_args(["run", "--no-auth", "--type", type_name, "--url", service.url])
        assert binary.run_command(args, uploader=Uploader()) == code


class _Uploading(object):
    """An upload handle that reports the states of an upload through blob storage."""

    def __init__(self, meta, auth, file_meta):
        from drovik.common.types.misc import Upload
        self.meta, self.file_meta = meta, file_meta
        self.resource_id = 12
        record = {"id": 12, "type": meta.type, "task": {"id": 11}, "attributes": meta.attributes}
        self.states = [
            Upload.Check(1, file_meta.size), Upload.Prepare(), Upload.Prepare(11), Upload.Prepare(11, 12),
            Upload.DataTransfer(0, file_meta.size), Upload.DataTransfer(file_meta.size, file_meta.size, "sha"),
            Upload.ShareResource("NOT_READY"), Upload.ShareResource("NOT_READY"),
            Upload.ShareResource("READY", None, "0123abcd", record)]

    def __call__(self):
        return iter(self.states)


def test_upload_logs_its_progress(service, tmp_path, caplog):  # noqa: F811
    service.on("GET", "resource", (200, {"items": []}))
    path = tmp_path / "tasks-binary"
    path.write_bytes(b"x" * 2048)
    drovik = binary.Drovik(service.url, "http://proxy.invalid", binary.LazyAuth(None))
    made = []

    def factory(meta, auth, file_meta):
        made.append(_Uploading(meta, auth, file_meta))
        return made[-1]
    with caplog.at_level(logging.INFO, logger="tasks_binary"):
        resource = binary.CommandLineUploader(drovik, binary.logger).upload(
            str(path), "DROVIK_TASKS_BINARY", "Tasks binary.", "team", "hash", False, True, {"extra": "1"}, False,
            True, handle_factory=factory)
    [handle] = made
    assert resource["id"] == 12 and resource["attributes"]["binary_hash"] == "hash"
    assert (handle.meta.owner, handle.meta.attributes["taskbox_enabled"], handle.meta.attributes["extra"],
            handle.meta.release_to_qx) == ("team", "True", "1", False)
    assert (handle.file_meta.size, handle.file_meta.name) == (2048, "tasks-binary")
    lines = [r.getMessage() for r in caplog.records if r.name == "tasks_binary"]
    assert lines == [
        "1 file (2.00KiB) to upload",
        "Uploading task #11 created: {}/task/11".format(service.url),
        "Resource #12 registered: {}/resource/12".format(service.url),
        "Resource is in NOT_READY state",
        "Resource is in READY state",
        "Upload finished in READY state",
        "MD5: 0123abcd",
    ]


def test_upload_through_the_copier_needs_its_api(service, tmp_path, caplog, monkeypatch):  # noqa: F811
    import builtins
    service.on("GET", "resource", (200, {"items": []}))
    path = tmp_path / "tasks-binary"
    path.write_bytes(b"x")
    drovik = binary.Drovik(service.url, None, binary.LazyAuth(None))
    real_import = builtins.__import__

    def no_copier(name, *args, **kwargs):
        if name.startswith("api.copier") or name == "api":
            raise ImportError("No module named 'api'")
        return real_import(name, *args, **kwargs)
    monkeypatch.setattr(builtins, "__import__", no_copier)
    with pytest.raises(SystemExit) as exit_info:
        binary.CommandLineUploader(drovik, binary.logger).upload(
            str(path), "DROVIK_TASKS_BINARY", "Tasks binary.", "team", "hash", True, False, {}, False)
    assert exit_info.value.code == 1
    assert "Vantry python API not found, option --vantry is not available" in caplog.text
