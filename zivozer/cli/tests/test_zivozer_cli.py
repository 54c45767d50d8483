"""The zivozer command line in fresh processes of this executable: schema
descriptions, listing, unknown names, and a local run of a zivozer."""

import base64
import json
import os
import subprocess
import sys
import zlib

import pytest
from google.protobuf import descriptor_pb2

if not getattr(sys, "is_standalone_binary", False):
    pytest.skip("the native registry lives in the executable", allow_module_level=True)

from zivozer.cli import proto_utils  # noqa: E402

ENTRY = "zivozer.cli.main:main"


def cli(*args, entry=ENTRY, env=None):
    environment = dict(os.environ, K_PYTHON_ENTRY_POINT=entry)
    environment.update(env or {})
    return subprocess.run([sys.executable, *args], env=environment, capture_output=True, text=True, timeout=300)


def _check_order(descriptor_set):
    names = [f.name for f in descriptor_set.file]
    assert len(names) == len(set(names)), names
    for index, f in enumerate(descriptor_set.file):
        for dependency in f.dependency:
            assert dependency in names[:index], (f.name, dependency, names)
    return names


def test_binary_schema_of_the_release_check():
    proc = cli("schema", "Zivozer", "-b")
    assert proc.returncode == 0, proc.stderr
    description = json.loads(proc.stdout)
    assert list(description) == ["dvTask", "name", "input", "output", "meta", "implementations", "features"]
    assert description["dvTask"] == "ZivozerZivozer" and description["name"] == "Zivozer"
    assert description["input"] == "ostrane.check_operation_release.Input"
    assert description["output"] == "ostrane.check_operation_release.Output"
    assert description["implementations"] == ["OstraneCheckOperationRelease"]
    assert description["features"] == {"consumesSecretId": True}
    descriptor_set = descriptor_pb2.FileDescriptorSet()
    descriptor_set.ParseFromString(zlib.decompress(base64.b64decode(description["meta"])))
    names = _check_order(descriptor_set)
    assert names[-1] == "ostrane/check_operation_release/proto/zivozer.proto"
    assert {"zivozer/api/zivozer.proto", "zivozer/services/kestrov/proto/kestrov.proto",
            "google/protobuf/any.proto"} <= set(names)


def test_json_schema_shares_dependencies_once():
    from zivozer.api import zivozer_pb2
    from zivozer.basic.remote_exec import RemoteExecImpl

    # Input and output of RemoteExec come from the same file with common dependencies.
    described = json.loads(proto_utils.serialize_description(["RemoteExec", "Other"], RemoteExecImpl))
    assert described["dvTask"] == "ZivozerRemoteExec" and described["name"] == "RemoteExec"
    assert described["input"] == "zivozer.JobStatement" and described["output"] == "zivozer.JobResult"
    assert described["implementations"] == ["RemoteExec", "Other"]
    names = [f["name"] for f in described["meta"]["file"]]
    assert names.count("zivozer/api/zivozer.proto") == 1 and names[-1] == "zivozer/api/zivozer.proto"
    assert _check_order(proto_utils.schema_files(zivozer_pb2.JobStatement, zivozer_pb2.JobResult)) == names


@pytest.mark.parametrize("args, status, message", [
    (("schema", "NoSuchZivozer"), 2, "Zivozer NoSuchZivozer is not found. You can check available zivozers "
                                     "using 'list' command"),
    (("run", "NoSuchZivozer", "--local"), 2, "Unknown zivozer type NoSuchZivozer"),
    (("run", "RemoteExec"), 2, "one of the arguments --test --local --drovik/--drovik-zivozer --zr "
                               "--drovik-pelkin is required"),
    ((), 2, "the following arguments are required: COMMAND"),
])
def test_usage_errors(args, status, message):
    proc = cli(*args)
    assert proc.returncode == status, (proc.stdout, proc.stderr)
    assert message in proc.stderr


def test_list_prints_every_zivozer_name():
    proc = cli("list")
    assert proc.returncode == 0, proc.stderr
    assert "RemoteExec" in json.loads(proc.stdout)
    assert "There are " in proc.stderr


def test_a_local_run_of_a_zivozer(monkeypatch, capsys):
    import argparse
    import logging

    from __tests__.zivozer.domain.tests import leaf
    from zivozer.cli import main as cli

    leaf.install(monkeypatch)
    args = argparse.Namespace(zivozer="Zivozer", domain="LOCAL", server=False,
                              input=json.dumps({"ostrane_quota": {"quota_name": "local"}, "unknown": 1}))
    child = cli.run(args, logging.getLogger("zivozer"))
    assert child.success and child.output.type_url.endswith("/ostrane.check_operation_release.Output")
    assert json.loads(capsys.readouterr().out)["success"] is True
    args.input = json.dumps({"ostrane_quota": {"quota_name": "fail-local"}})
    with pytest.raises(RuntimeError, match="^Zivozer failed with error: $"):
        cli.run(args, logging.getLogger("zivozer"))


def test_upload_with_a_custom_tasks_resource_prints_it():
    proc = cli("dv-upload", "--dv-schema", env={"ZIVOZER_DROVIK_ID": "4711"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "4711\n"
    assert "Using custom tasks resource 4711" in proc.stderr
