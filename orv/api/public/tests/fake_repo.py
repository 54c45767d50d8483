"""A loopback fake of the version-control service for tests of its clients:
the file, commit and diff calls a client makes (ReadFile, GetCommit,
Changelist, Diff) answered from data the test gives, every call recorded.

    fake = FakeRepo(files={("a.py", "r5"): "text"}, commits={"r5": shared_pb2.Commit(Oid="c5")})
    server, port = serve(fake)
    ...
    server.stop(None)

Import it as __tests__.orv.api.public.tests.fake_repo (a test module of the
API's package).
"""

import threading
from concurrent import futures

import grpc

from orv.api.public import repo_pb2, repo_pb2_grpc

_SERVICES = list(repo_pb2.DESCRIPTOR.services_by_name)


class FakeRepo(repo_pb2_grpc.FileServiceServicer, repo_pb2_grpc.CommitServiceServicer,
               repo_pb2_grpc.DiffServiceServicer):
    """files: {(path, revision): bytes or str}; commits: {revision: Commit};
    changelists: {to_revision: [ChangelistResponse, ...]}; diffs: {to_revision:
    bytes}. File contents go out as a header and chunks of chunk_size bytes,
    diffs as chunks. What the data lacks is answered NOT_FOUND. calls holds
    (method name, request, the authorization metadata) in the order of arrival;
    the other methods of the three services answer UNIMPLEMENTED."""

    def __init__(self, files=None, commits=None, changelists=None, diffs=None, chunk_size=10):
        self.files = {k: v.encode("utf-8") if isinstance(v, str) else v for k, v in (files or {}).items()}
        self.commits = dict(commits or {})
        self.changelists = dict(changelists or {})
        self.diffs = dict(diffs or {})
        self.chunk_size = chunk_size
        self.calls = []
        self._lock = threading.Lock()

    def _record(self, method, request, context):
        with self._lock:
            self.calls.append((method, request, dict(context.invocation_metadata()).get("authorization")))

    def _chunks(self, data):
        return [data[i:i + self.chunk_size] for i in range(0, len(data), self.chunk_size)]

    def _lookup(self, table, key, context, what):
        if key not in table:
            context.abort(grpc.StatusCode.NOT_FOUND, "no {}".format(what))
        return table[key]

    def ReadFile(self, request, context):
        self._record("ReadFile", request, context)
        data = self._lookup(self.files, (request.Path, request.Revision), context,
                            "{} at {}".format(request.Path, request.Revision))
        header = repo_pb2.ReadFileResponse.ReadFileHeader(Oid="o", FileSize=len(data))
        yield repo_pb2.ReadFileResponse(Header=header)
        for chunk in self._chunks(data):
            yield repo_pb2.ReadFileResponse(Data=chunk)

    def GetCommit(self, request, context):
        self._record("GetCommit", request, context)
        commit = self._lookup(self.commits, request.Revision, context, "commit " + request.Revision)
        return repo_pb2.GetCommitResponse(Commit=commit)

    def Changelist(self, request, context):
        self._record("Changelist", request, context)
        for response in self._lookup(self.changelists, request.ToRevision, context, "changelist " + request.ToRevision):
            yield response

    def Diff(self, request, context):
        self._record("Diff", request, context)
        for chunk in self._chunks(self._lookup(self.diffs, request.ToRevision, context, "diff " + request.ToRevision)):
            yield repo_pb2.DiffResponse(Data=chunk)


def serve(servicer, server_credentials=None, interceptors=()):
    """Starts a server on a free port of 127.0.0.1 that answers, through
    servicer, every service of the API its class derives from (TLS with
    server_credentials, else plain); returns the server and the port."""
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), interceptors=list(interceptors))
    for name in _SERVICES:
        if isinstance(servicer, getattr(repo_pb2_grpc, name + "Servicer")):
            getattr(repo_pb2_grpc, "add_{}Servicer_to_server".format(name))(servicer, server)
    if server_credentials is None:
        port = server.add_insecure_port("127.0.0.1:0")
    else:
        port = server.add_secure_port("127.0.0.1:0", server_credentials)
    if not port:
        raise RuntimeError("no free port on 127.0.0.1")
    server.start()
    return server, port
