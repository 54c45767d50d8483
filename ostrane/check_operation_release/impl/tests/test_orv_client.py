"""Reading files from the response stream of the version-control client, and
the requests of its other calls."""

import pytest

from ostrane.check_operation_release.impl import orv_client
from ostrane.check_operation_release.impl.orv_client import OrvClient
from orv.api.public import repo_pb2, shared_pb2


def header(size):
    return repo_pb2.ReadFileResponse(Header=repo_pb2.ReadFileResponse.ReadFileHeader(Oid="oid", FileSize=size))


def data(chunk):
    return repo_pb2.ReadFileResponse(Data=chunk)


class Recorder(object):
    """A stub whose every method records its request and answers from a table."""

    def __init__(self, answers):
        self.answers = answers
        self.requests = []

    def __getattr__(self, method):
        def call(request):
            self.requests.append((method, request))
            return self.answers[method]

        return call


def client_with(**stubs):
    client = OrvClient.__new__(OrvClient)
    for name, stub in stubs.items():
        setattr(client, "_lazy_" + name, stub)
    return client


@pytest.mark.parametrize(
    "stream, content",
    [
        ([header(6), data(b"abc"), data(b"def")], b"abcdef"),
        ([header(0)], b""),
        ([data(b"ab"), header(3), data(b"c")], b"abc"),
    ],
)
def test_read_joins_the_data_of_the_stream(stream, content):
    files = Recorder({"ReadFile": iter(stream)})
    assert client_with(file_service=files).read("a/b.py", "r7") == content
    assert files.requests == [("ReadFile", repo_pb2.ReadFileRequest(Revision="r7", Path="a/b.py"))]


@pytest.mark.parametrize(
    "stream, message",
    [
        ([data(b"abc")], "^No header is response$"),
        ([header(2), data(b"ab"), header(2)], "^Two headers in response$"),
        ([header(5), data(b"abcd")], r"^Wrong data size: len\(data\)=4, header\.FileSize=5$"),
        ([header(1), data(b"ab")], r"^Wrong data size: len\(data\)=2, header\.FileSize=1$"),
    ],
)
def test_broken_read_streams_fail(stream, message):
    files = Recorder({"ReadFile": iter(stream)})
    with pytest.raises(Exception, match=message):
        client_with(file_service=files).read("a/b.py", "r7")


def test_changelist_and_diff_compare_with_the_parent_unless_told():
    diff_data = [repo_pb2.DiffResponse(Data=d) for d in (b"+x\n", "ü\n".encode())]
    diffs = Recorder({"Changelist": iter([]), "Diff": diff_data})
    client = client_with(diff_service=diffs)
    client.get_changelist("r5")
    client.get_changelist("r5", "r2")
    assert client.diff("r5", context_size=3) == "+x\nü\n"
    requests = [request for _, request in diffs.requests]
    assert [(r.FromRevision, r.ToRevision, r.Mode) for r in requests[:2]] == [
        ("", "r5", shared_pb2.FlatPath), ("r2", "r5", shared_pb2.FlatPath)]
    assert (requests[2].ToRevision, requests[2].ContextSize, requests[2].Mode) == ("r5", 3, shared_pb2.FlatPath)


def test_walk_refs_commit_and_ancestry():
    files = Recorder({"ListDir": iter([
        repo_pb2.ListDirResponse(Entries=[repo_pb2.ListDirResponse.Entry(Name="x.py")]),
        repo_pb2.ListDirResponse(Entries=[repo_pb2.ListDirResponse.Entry(Name="sub/y.py")]),
    ])})
    branches = Recorder({"ListRefs": iter([repo_pb2.ListRefsResponse(Refs=[repo_pb2.ListRefsResponse.Ref(Name="a")]),
                                           repo_pb2.ListRefsResponse(Refs=[repo_pb2.ListRefsResponse.Ref(Name="b")])]),
                         "SetRef": repo_pb2.SetRefResponse()})
    commits = Recorder({"GetCommit": repo_pb2.GetCommitResponse(Commit=shared_pb2.Commit(Oid="c1", Author="me"))})
    history = Recorder({"IsAncestor": repo_pb2.IsAncestorResponse(Result=True)})
    client = client_with(file_service=files, branch_service=branches, commit_service=commits, history_service=history)

    assert list(client.walk("root", "r1")) == ["root/x.py", "root/sub/y.py"]
    assert files.requests[0][1] == repo_pb2.ListDirRequest(Revision="r1", Path="root", Recursive=True)
    assert [ref.Name for ref in client.list_refs("users/", lightweight=True)] == ["a", "b"]
    assert branches.requests[0][1] == repo_pb2.ListRefsRequest(PrefixFilter="users/", Lightweight=True)
    assert client.set_ref("branch", "c1") is None
    assert branches.requests[1][1] == repo_pb2.SetRefRequest(Branch="branch", CommitOid="c1")
    assert client.get_commit("r3").Author == "me"
    assert client.is_ancestor("r3", "r1") is True
    assert history.requests[0][1] == repo_pb2.IsAncestorRequest(ChildRevision="r3", AncestorRevision="r1")


def test_the_service_host_is_a_setting(monkeypatch):
    monkeypatch.setattr(orv_client, "ORV_HOST_NAME", None)
    with pytest.raises(ValueError, match="ORV_HOST_NAME is not configured"):
        OrvClient("token")
    monkeypatch.setattr(orv_client, "ORV_HOST_NAME", "orv.example")
    assert orv_client.orv_host() == "orv.example:6734"
    # Opening a channel connects lazily: nothing is reached until the first call.
    with OrvClient("token") as client:
        assert client.file_service is client.file_service
