"""Resources that task code creates while the task box runs it (a task's enqueue
hook registers one): the resource document with its type descriptions, and the
resource's entry as the REST API gives it."""

import json


def _meta_hashes(metas):
    """Hashes of the stored type descriptions of the meta list `metas` (most derived
    first), storing those the database does not have yet: equal descriptions share
    one document."""
    from drovik.vqdrovik.database import mapping
    hashes = []
    for entry in metas or ():
        document = mapping.ResourceMeta(resource_meta=mapping.ResourceMeta.Meta(**dict(entry)))
        digest = document.calculated_hash
        if mapping.ResourceMeta.objects(hash=digest).first() is None:
            document.save()
        hashes.append(digest)
    return hashes


def create(name, file_name, md5, resource_type, task_id, meta, task, arch, attrs, system_attributes=None):
    """Stores a NOT_READY resource of `task_id` made by `task` (the task document of the
    running call, whose owner owns the resource) and returns its document."""
    from drovik.vqdrovik.database import mapping
    document = mapping.Resource(
        type=str(resource_type), name=name, path=file_name, owner=task.owner, task_id=int(task_id),
        arch=str(arch), md5=md5, time=mapping.Resource.Time(), resource_meta=_meta_hashes(meta),
        attributes=[mapping.Resource.Attribute(key=str(key), value=value) for key, value in (attrs or {}).items()])
    if system_attributes:
        document.system_attributes = mapping.Resource.SystemAttributes(**dict(system_attributes))
    document.save()
    return document


def _http_proxy(document, settings):
    """The link to the resource's data: through the file server's proxy when one is set,
    else, for a local installation, the file server itself; None otherwise."""
    from urllib.parse import quote
    from drovik.common.types.misc import Installation
    from drovik.common.types.task import relpath
    fileserver = settings.client.fileserver
    if fileserver.proxy.host:
        return "{}://{}/{}".format(fileserver.proxy.scheme.http, fileserver.proxy.host, document.id)
    if settings.common.installation in Installation.Group.LOCAL:
        return "http://{}:{}/{}/{}".format(settings.server.web.address.host, fileserver.port,
                                          "/".join(relpath(document.task_id)), quote(document.path))
    return None


def _api_time(value):
    """A date-time as the API writes one (ISO 8601 in UTC with "Z"), or None."""
    from drovik.common.format import utcdt2iso
    return None if value is None else utcdt2iso(value)


def entry(document, metas=None):
    """The REST API's entry of the resource `document`; `metas` is the meta list of its
    type, given as "resource_meta" as the API gives it on request."""
    from drovik.common import urls
    from drovik.common.config import Registry
    settings = Registry()
    times = document.time
    system_attributes = document.system_attributes
    return {
        "id": document.id,
        "type": document.type,
        "description": document.name,
        "file_name": document.path,
        "owner": document.owner,
        "task": {"id": document.task_id, "url": urls.get_task_link(document.task_id, settings)},
        "arch": document.arch,
        "state": document.state,
        "size": (document.size or 0) << 10,
        "md5": document.md5,
        "vantry_id": document.vantry_id,
        "multifile": bool(document.multifile),
        "executable": bool(document.executable),
        "time": {name: _api_time(getattr(times, name)) for name in ("created", "accessed", "updated", "expires")},
        "attributes": {a.key: a.value for a in document.attributes or ()},
        "system_attributes": None if system_attributes is None else
        system_attributes.to_mongo(use_db_field=False).to_dict(),
        "url": urls.get_resource_link(document.id, settings),
        "http": {"proxy": _http_proxy(document, settings), "links": []},
        "resource_meta": list(metas or ()),
    }


def entry_text(document, metas=None):
    return json.dumps(entry(document, metas))
