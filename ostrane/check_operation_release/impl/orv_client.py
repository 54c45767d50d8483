"""Synchronous client of the version-control service's public gRPC API
(package DUda.NPublic): commits, changelists, file contents, directory walks,
ancestry, refs and diffs.

One client owns one secure channel; use it from one thread at a time. Service
errors and transport errors reach the caller unchanged.
"""

import os

import grpc

from library.python.func import lazy_property
from orv.api.public import repo_pb2, repo_pb2_grpc, shared_pb2

# Host name of the version-control service: a deployment setting, without a
# built-in value. The service listens on ORV_PORT.
ORV_HOST_NAME = None
ORV_PORT = 6734


def orv_host():
    """The service's endpoint, host and port."""
    if not ORV_HOST_NAME:
        raise ValueError("ORV_HOST_NAME is not configured")
    return "{}:{}".format(ORV_HOST_NAME, ORV_PORT)


class OrvClient(object):
    def __init__(self, token):
        # TLS with the default roots, and the token as a bearer authorisation
        # header on every call.
        self._credentials = grpc.composite_channel_credentials(
            grpc.ssl_channel_credentials(),
            grpc.access_token_call_credentials(token),
        )
        self._channel = self._open_channel()

    def _open_channel(self):
        return grpc.secure_channel(orv_host(), self._credentials)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, tb):
        self.close()
        return False

    def close(self):
        channel = getattr(self, "_channel", None)
        if channel is not None:
            channel.close()

    @lazy_property
    def file_service(self):
        return repo_pb2_grpc.FileServiceStub(self._channel)

    @lazy_property
    def commit_service(self):
        return repo_pb2_grpc.CommitServiceStub(self._channel)

    @lazy_property
    def branch_service(self):
        return repo_pb2_grpc.BranchServiceStub(self._channel)

    @lazy_property
    def history_service(self):
        return repo_pb2_grpc.HistoryServiceStub(self._channel)

    @lazy_property
    def diff_service(self):
        return repo_pb2_grpc.DiffServiceStub(self._channel)

    def walk(self, root, revision):
        """Yields every path below `root` (recursively) at the revision."""
        request = repo_pb2.ListDirRequest(Revision=revision, Path=root, Recursive=True)
        for response in self.file_service.ListDir(request):
            for entry in response.Entries:
                yield os.path.join(root, entry.Name)

    def read(self, path, revision):
        """The bytes of the file at the revision."""
        request = repo_pb2.ReadFileRequest(Revision=revision, Path=path)
        header = None
        chunks = []
        for response in self.file_service.ReadFile(request):
            payload = response.WhichOneof("Payload")
            if payload == "Data":
                chunks.append(response.Data)
            elif payload == "Header":
                if header is not None:
                    raise RuntimeError("Two headers in response")
                header = response.Header
        if header is None:
            raise RuntimeError("No header is response")
        data = b"".join(chunks)
        if len(data) != header.FileSize:
            raise RuntimeError(f"Wrong data size: {len(data)=}, {header.FileSize=}")
        return data

    def is_ancestor(self, child, ancestor):
        request = repo_pb2.IsAncestorRequest(ChildRevision=child, AncestorRevision=ancestor)
        return self.history_service.IsAncestor(request).Result

    def get_commit(self, revision):
        return self.commit_service.GetCommit(repo_pb2.GetCommitRequest(Revision=revision)).Commit

    def set_ref(self, branch, commit_oid):
        self.branch_service.SetRef(repo_pb2.SetRefRequest(Branch=branch, CommitOid=commit_oid))

    def list_refs(self, prefix, lightweight=False):
        request = repo_pb2.ListRefsRequest(PrefixFilter=prefix, Lightweight=lightweight)
        for response in self.branch_service.ListRefs(request):
            for ref in response.Refs:
                yield ref

    def diff(self, to_revision, from_revision=None, context_size=0):
        """The text of the diff; without `from_revision` against the parent."""
        request = repo_pb2.DiffRequest(ToRevision=to_revision, Mode=shared_pb2.FlatPath, ContextSize=context_size)
        if from_revision is not None:
            request.FromRevision = from_revision
        data = b"".join(response.Data for response in self.diff_service.Diff(request))
        return data.decode("utf-8")

    def get_changelist(self, to_revision, from_revision=None):
        """The stream of changelist responses; without `from_revision` against the parent."""
        request = repo_pb2.ChangelistRequest(ToRevision=to_revision, Mode=shared_pb2.FlatPath)
        if from_revision is not None:
            request.FromRevision = from_revision
        return self.diff_service.Changelist(request)
