"""The version-control API's Python modules and gRPC stubs, against a loopback fake server."""

import os
import subprocess
import sys
from concurrent import futures

import grpc
import pytest

from __tests__.orv.api.public.tests.fake_repo import FakeRepo, serve
from orv.api.public import message_pb2_grpc
from orv.api.public import repo_pb2
from orv.api.public import repo_pb2_grpc
from orv.api.public import shared_pb2
from orv.api.public import shared_pb2_grpc

METHODS = {
    "FileService": ["ReadFile", "ListDir", "Stat"],
    "CommitService": ["GetCommit", "CommitFile", "CherryPick", "Revert", "Rebase"],
    "BranchService": ["ListRefs", "SetRef", "DeleteRef", "CheckRefAccess"],
    "HistoryService": ["Log", "Mergebase", "IsAncestor", "Reflog", "Neighbours"],
    "DiffService": ["Blame", "Changelist", "Diff", "Diffstat"],
    "OutstaffService": ["GetUserInfo", "CheckPathsInOutstaff"],
}
# Answered by the shared fake from its data (test_typed_answers), the others by _answer.
TYPED = {"ReadFile", "GetCommit", "Changelist", "Diff"}
STREAMING = {"ReadFile", "ListDir", "ListRefs", "Log", "Reflog", "Blame", "Changelist", "Diff", "Diffstat"}


class _RecordingChannel:
    """Stands in for a channel: records what a stub asks of it."""

    def __init__(self):
        self.calls = []

    def _record(kind):
        def factory(self, path, request_serializer=None, response_deserializer=None):
            self.calls.append((kind, path, request_serializer, response_deserializer))
            return (kind, path)

        return factory

    unary_unary = _record("unary_unary")
    unary_stream = _record("unary_stream")
    stream_unary = _record("stream_unary")
    stream_stream = _record("stream_stream")


class _MethodRecorder(grpc.ServerInterceptor):
    def __init__(self):
        self.methods = []

    def intercept_service(self, continuation, handler_call_details):
        self.methods.append(handler_call_details.method)
        return continuation(handler_call_details)


def _answer(method):
    """A servicer method that answers a typed response naming the request's type."""
    response_class = getattr(repo_pb2, method + "Response")

    def unary(self, request, context):
        assert type(request).__name__ == method + "Request"
        return response_class()

    def stream(self, request, context):
        assert type(request).__name__ == method + "Request"
        yield response_class()
        yield response_class()

    return stream if method in STREAMING else unary


def _fake_of_every_service():
    """The shared fake, serving every service: typed answers from its data, the
    other methods by _answer. Contents go out one byte a chunk, so that the
    text of the diff arrives cut inside a character."""
    change = repo_pb2.ChangelistResponse.Change
    kinds = repo_pb2.ChangelistResponse.ChangeType
    bases = (FakeRepo, repo_pb2_grpc.BranchServiceServicer, repo_pb2_grpc.HistoryServiceServicer,
             repo_pb2_grpc.OutstaffServiceServicer)
    overrides = {m: _answer(m) for methods in METHODS.values() for m in methods if m not in TYPED}
    return type("FakeEveryService", bases, overrides)(
        files={("a.py", "r5"): "def f()"},
        commits={"r42": shared_pb2.Commit(Oid="cr42", Author="alice")},
        changelists={"r123": [
            repo_pb2.ChangelistResponse(Changes=[change(Path="my/some/a.py", Change=kinds.Modify)]),
            repo_pb2.ChangelistResponse(
                Changes=[change(Path="my/b.py", Change=kinds.Add), change(Path="r123", Change=9)],
                PathsFiltered=True,
            ),
        ]},
        diffs={"r2": "é".encode()},
        chunk_size=1,
    )


@pytest.fixture
def loopback():
    recorder = _MethodRecorder()
    fake = _fake_of_every_service()
    server, port = serve(fake, interceptors=[recorder])
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    try:
        yield channel, recorder, fake
    finally:
        channel.close()
        server.stop(None)


def test_stub_method_paths_and_kinds():
    for service, methods in METHODS.items():
        channel = _RecordingChannel()
        stub = getattr(repo_pb2_grpc, service + "Stub")(channel)
        assert [call[1] for call in channel.calls] == ["/DUda.NPublic.%s/%s" % (service, m) for m in methods]
        for method, (kind, path, serializer, deserializer) in zip(methods, channel.calls):
            assert kind == ("unary_stream" if method in STREAMING else "unary_unary")
            assert getattr(stub, method) == (kind, path)
            assert serializer == getattr(repo_pb2, method + "Request").SerializeToString
            assert deserializer == getattr(repo_pb2, method + "Response").FromString


def test_descriptor_services_match_the_stubs():
    services = repo_pb2.DESCRIPTOR.services_by_name
    assert [s.name for s in repo_pb2.DESCRIPTOR.services_by_name.values()] == list(METHODS)
    for index, (service, methods) in enumerate(METHODS.items()):
        descriptor = services[service]
        assert descriptor.index == index
        assert descriptor.full_name == "DUda.NPublic." + service
        assert [m.name for m in descriptor.methods] == methods


def test_every_method_over_loopback(loopback):
    channel, recorder, _ = loopback
    for service, methods in METHODS.items():
        stub = getattr(repo_pb2_grpc, service + "Stub")(channel)
        for method in methods:
            request = getattr(repo_pb2, method + "Request")()
            if method in TYPED:
                continue
            answer = getattr(stub, method)(request, timeout=60)
            answers = list(answer) if method in STREAMING else [answer]
            response_class = getattr(repo_pb2, method + "Response")
            assert len(answers) == (2 if method in STREAMING else 1)
            assert all(type(a) is response_class for a in answers)
            assert recorder.methods[-1] == "/DUda.NPublic.%s/%s" % (service, method)
    assert len(recorder.methods) == 23 - len(TYPED)


def test_typed_answers(loopback):
    channel, recorder, fake = loopback
    files = repo_pb2_grpc.FileServiceStub(channel)
    chunks = list(files.ReadFile(repo_pb2.ReadFileRequest(Revision="r5", Path="a.py"), timeout=60))
    assert chunks[0].WhichOneof("Payload") == "Header"
    assert chunks[0].Header.FileSize == 7
    assert [c.WhichOneof("Payload") for c in chunks[1:]] == ["Data"] * 7
    assert b"".join(c.Data for c in chunks[1:]).decode() == "def f()"
    request = fake.calls[0][1]
    assert (request.Revision, request.Path, request.OffsetBytes, request.LimitLines) == ("r5", "a.py", 0, 0)
    with pytest.raises(grpc.RpcError) as error:
        list(files.ReadFile(repo_pb2.ReadFileRequest(Revision="r5", Path="b.py"), timeout=60))
    assert (error.value.code(), error.value.details()) == (grpc.StatusCode.NOT_FOUND, "no b.py at r5")

    commits = repo_pb2_grpc.CommitServiceStub(channel)
    commit = commits.GetCommit(repo_pb2.GetCommitRequest(Revision="r42"), timeout=60).Commit
    assert isinstance(commit, shared_pb2.Commit)
    assert (commit.Oid, commit.Author) == ("cr42", "alice")

    diffs = repo_pb2_grpc.DiffServiceStub(channel)
    query = repo_pb2.ChangelistRequest(ToRevision="r123", Mode=shared_pb2.FlatPath)
    assert query.SerializeToString() == b"\x12\x04r123"
    answer = list(diffs.Changelist(query, timeout=60))
    changes = [(c.Path, c.Change) for message in answer for c in message.Changes]
    kinds = repo_pb2.ChangelistResponse.ChangeType
    assert changes == [("my/some/a.py", kinds.Modify), ("my/b.py", kinds.Add), ("r123", 9)]
    assert [m.PathsFiltered for m in answer] == [False, True]

    text = b"".join(r.Data for r in diffs.Diff(repo_pb2.DiffRequest(ToRevision="r2"), timeout=60))
    assert text.decode() == "é"
    assert recorder.methods == [
        "/DUda.NPublic.FileService/ReadFile",
        "/DUda.NPublic.FileService/ReadFile",
        "/DUda.NPublic.CommitService/GetCommit",
        "/DUda.NPublic.DiffService/Changelist",
        "/DUda.NPublic.DiffService/Diff",
    ]


def test_unimplemented_method():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=1))
    repo_pb2_grpc.add_OutstaffServiceServicer_to_server(repo_pb2_grpc.OutstaffServiceServicer(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
            outstaff = repo_pb2_grpc.OutstaffServiceStub(channel)
            with pytest.raises(grpc.RpcError) as error:
                outstaff.GetUserInfo(repo_pb2.GetUserInfoRequest(Login="u"), timeout=60)
            assert error.value.code() == grpc.StatusCode.UNIMPLEMENTED
            assert error.value.details() == "Method not implemented!"
    finally:
        server.stop(None)


def test_servicer_base_marks_unimplemented():
    class Context:
        def set_code(self, code):
            self.code = code

        def set_details(self, details):
            self.details = details

    for service, methods in METHODS.items():
        servicer = getattr(repo_pb2_grpc, service + "Servicer")()
        for method in methods:
            context = Context()
            with pytest.raises(NotImplementedError, match="Method not implemented!"):
                getattr(servicer, method)(None, context)
            assert (context.code, context.details) == (grpc.StatusCode.UNIMPLEMENTED, "Method not implemented!")


def test_modules_without_services_are_empty():
    for module in (message_pb2_grpc, shared_pb2_grpc):
        assert [name for name in vars(module) if not name.startswith("__")] == ["grpc"]
        assert module.__doc__ == "Client and server classes corresponding to protobuf-defined services."


def test_shared_enums():
    assert shared_pb2.FlatPath == 0
    assert shared_pb2.DiffMode.keys() == ["FlatPath", "FlatPathWithDirs", "FlatContent", "TreeAwareContent"]
    assert shared_pb2.DiffMode.Value("FlatPathWithDirs") == 3
    assert shared_pb2.TypeDelete == 4
    assert repo_pb2.ChangelistResponse.ChangeType.Add == 2
    assert repo_pb2.ChangelistResponse.ChangeType.Value("None") == 0
    assert repo_pb2.ListDirResponse.Entry.DESCRIPTOR.full_name == "DUda.NPublic.ListDirResponse.Entry"
    assert repo_pb2.ReadFileRequest.__module__ == "orv.api.public.repo_pb2"
    request = repo_pb2.LogRequest(UseLogV2_LEov2gIH8lJfisVSesNBMw=True)
    assert request.SerializeToString() == b"\x58\x01"


def test_modules_bind_to_the_native_classes():
    """Inside the program the schema files sit in the native generated pool before any import."""
    if "__res" not in sys.modules:
        pytest.skip("only inside the program, whose native classes register the files")
    code = (
        "from google.protobuf import descriptor_pool\n"
        "from google.protobuf.internal import api_implementation\n"
        "pool = descriptor_pool.Default()\n"
        "print(api_implementation.Type(), pool.FindFileByName('orv/api/public/repo.proto').name,"
        " pool.FindMessageTypeByName('DUda.NPublic.DiffRequest').fields[4].name)\n"
    )
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["cpp", "orv/api/public/repo.proto", "SmartSort"]
