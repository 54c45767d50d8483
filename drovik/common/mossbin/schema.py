"""Per-file metadata of a resource stored in blob storage."""

from drovik.common import api
from drovik.common.types.resource import FileType


class MOSSBINApi(api.Api):
    swagger = "2.0"
    info = {"title": "blob-storage metadata", "version": "1"}


class MOSSBINFileMeta(MOSSBINApi.Schema):
    """One file, directory or link of a stored resource."""
    key = api.String("storage key of the file's own object")
    type = api.Enum("entry type", values=tuple(FileType), required=True)
    path = api.String("path relative to the resource root", required=True)
    executable = api.Boolean("executable bit", default=False)
    symlink = api.String("link target")
    size = api.Integer("size in bytes")
    md5 = api.String("MD5 of the content")
    sha1_blocks = api.Array(api.String, "SHA1 of each 4 MiB block")
    offset = api.Integer("offset of the data in the resource's tar")
    mime = api.String("MIME type")

    def __getattribute__(self, name):
        # Fields that are not set read as their default (None for most).
        values = object.__getattribute__(self, "__dict__")
        if name in values:
            return values[name]
        fields = type(self).__fields__
        if name in fields:
            return fields[name].__params__.get("default")
        return object.__getattribute__(self, name)
