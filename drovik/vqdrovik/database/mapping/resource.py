"""Stored documents: ResourceMeta, Resource, ResourceCache, ResourceLink, Bucket, ResourceForBackup, ResourcesToWarehouse."""

import collections
import datetime as _datetime

from bson import json_util
from mongoengine import BooleanField, DateTimeField, DictField, EmbeddedDocumentField, IntField, ListField, MapField, SequenceField, StringField

from drovik.vqdrovik.database.mapping.base import AttributeValueField, Document, EmbeddedDocument, ReferenceField, _utcnow
from drovik.vqdrovik.database.mapping.kettrad import KETTRADAccount


class ResourceMeta(Document):
    meta = {'collection': 'resource_meta', 'indexes': ['hash']}

    class Meta(EmbeddedDocument):

        class AttributesMeta(EmbeddedDocument):
            class_name = StringField()  # attribute type
            description = StringField()  # attribute description
            default = AttributeValueField()  # attribute default
            required = BooleanField()  # attribute is required
            value = AttributeValueField()  # attribute value

        name = StringField(required=True)  # type name
        releasable = BooleanField(db_field='rel')  # resource can be released
        any_arch = BooleanField(db_field='arch')  # resource can be stored on any arch
        releasers = ListField(StringField())  # list of resource releasers
        executable = BooleanField(db_field='exe')  # the data is executable
        auto_backup = BooleanField(db_field='back')  # create backup for resource
        calc_md5 = BooleanField(db_field='md5')  # compute the MD5 of the data
        on_restart = StringField()  # restart policy
        release_subscribers = ListField(StringField())  # release subscribers
        share = BooleanField()  # share resource
        parent = StringField()  # name of the parent type
        default_attribute = StringField()  # name of the default attribute type
        attributes = MapField(DictField(), db_field='attr')  # resource attributes

        def __init__(self, *args, **kwargs):
            # Older meta lists spell the release flag "releaseable"; the current spelling wins.
            legacy = kwargs.pop("releaseable", None)
            if "releasable" not in kwargs and legacy is not None:
                kwargs["releasable"] = legacy
            super(ResourceMeta.Meta, self).__init__(*args, **kwargs)

    resource_meta = EmbeddedDocumentField(Meta)  # one entry of a type's meta list
    hash = StringField()  # MD5 of the entry (see Interfaces)

    @property
    def calculated_hash(self):
        import hashlib
        import json
        return hashlib.md5(json.dumps(self.resource_meta.to_mongo().to_dict(), sort_keys=True).encode(
            "utf-8")).hexdigest()

    def save(self, *args, **kwargs):
        self.hash = self.calculated_hash
        return super(ResourceMeta, self).save(*args, **kwargs)


class Resource(Document):
    meta = {'collection': 'resource', 'indexes': ['type', 'state', 'task_id', 'time.accessed', 'time.created', 'time.expires', 'hosts_states.host', 'attributes.key', 'mossbin.namespace']}

    class Attribute(EmbeddedDocument):
        key = StringField(db_field='k', required=True)  # key
        value = AttributeValueField(db_field='v', required=True)  # value

    class HostState(EmbeddedDocument):
        host = StringField(db_field='h', required=True)  # host name
        state = StringField(db_field='st', required=True)  # resource state

    class Time(EmbeddedDocument):
        created = DateTimeField(db_field='ct', default=_utcnow, required=True)  # date of resource registration
        accessed = DateTimeField(db_field='at', default=_utcnow, required=True)  # date of last resource synchronization
        # estimated date of resource expiration. In case of `None` - never expires
        expires = DateTimeField(db_field='ex')
        updated = DateTimeField(db_field='up', default=_utcnow, required=True)  # date of last resource meta info update

    class MOSSBIN(EmbeddedDocument):
        key = StringField(db_field='k', required=True)  # S3 key of the file or of its metadata
        namespace = StringField(db_field='n')  # S3 bucket
        backup_namespace = StringField(db_field='bn')  # backup S3 bucket

    class SystemAttributes(EmbeddedDocument):
        linux_platform = StringField(db_field='l')  # path to the binary for Linux
        osx_platform = StringField(db_field='o')  # path to the binary for macOS
        osx_arm_platform = StringField(db_field='oa')  # path to the binary for macOS on arm64
        win_nt_platform = StringField(db_field='w')  # path to the binary for Windows

    id = SequenceField(primary_key=True)  # object id (positive integer from a counter)
    type = StringField(required=True)  # resource type
    name = StringField(required=True)  # resource name
    path = StringField(required=True)  # resource path (relative)
    owner = StringField(required=True)  # resource owner
    task_id = ReferenceField(db_field='tid', required=True)  # associated task
    arch = StringField(required=True)  # supported OS architectures
    system_attributes = EmbeddedDocumentField(SystemAttributes)  # platforms description for resources
    time = EmbeddedDocumentField(Time, required=True)  # time marks
    state = StringField(default='NOT_READY', required=True)  # resource state
    size = IntField(min_value=0)  # whole resource size, in KiB
    md5 = StringField()  # whole resource hashsum
    vantry_id = StringField(db_field='vantid')  # download id of the data in the cluster suite
    attributes = ListField(EmbeddedDocumentField(Attribute), db_field='attrs')  # resource user attributes
    hosts_states = ListField(EmbeddedDocumentField(HostState), db_field='hosts')  # resource hosts states
    mossbin = EmbeddedDocumentField(MOSSBIN)  # blob-storage record
    force_cleanup = BooleanField(db_field='fc')  # force cleanup flag
    multifile = BooleanField(db_field='mf')  # true if the resource consists of multiple files
    executable = BooleanField(db_field='ex')  # executable bit
    resource_meta = ListField(StringField(), db_field='rmet')  # resource meta information

    def attributes_dict(self, exclude=None):
        exclude = set(exclude or ())
        return {a.key: a.value.encode("utf-8") if isinstance(a.value, str) else str(a.value)
                for a in self.attributes or () if a.key not in exclude}

    def to_json(self, *args, **kwargs):
        """Extended JSON of the document plus "resource_meta_objects": the type
        descriptions of its `resource_meta` hashes, in the same order."""
        use_db_field = kwargs.pop("use_db_field", True)
        data = self.to_mongo(use_db_field)
        hashes = list(self.resource_meta or ())
        by_hash = {meta.hash: meta for meta in ResourceMeta.objects(hash__in=hashes)} if hashes else {}
        data["resource_meta_objects"] = [by_hash[h].to_mongo(use_db_field) for h in hashes if h in by_hash]
        return json_util.dumps(data, *args, **kwargs)

    @classmethod
    def from_json(cls, json_data, created=False, **kwargs):
        data = json_util.loads(json_data)
        metas = data.pop("resource_meta_objects", None) or ()
        resource = cls._from_son(data, created=created, **kwargs)
        resource.resource_meta_objects = [ResourceMeta._from_son(meta) for meta in metas]
        return resource

    @classmethod
    def ensure_indexes(cls):
        super(Resource, cls).ensure_indexes()
        # Listings sorted by id descending would otherwise walk the id index.
        base = {"type": "", "state": ""}
        indexes = [{"type": 1}, {"state": 1}]
        for extra, index in ((None, None), ("tid", {"tid": 1}), ("attrs", {"attrs": 1}),
                             ("attrs.k", {"attrs.k": 1})):
            query = dict(base)
            if extra:
                query[extra] = ""
            cls.set_plan_cache_filter(query, indexes + ([index] if index else []))

    # Replication and statistics aggregations ----------------------------------

    InsufficientRedundancy = collections.namedtuple("InsufficientRedundancy", "id task type size host")
    TopUsage = collections.namedtuple("TopUsage", "group size amount")

    @classmethod
    def storage_excessive_redundancy(cls, host, hosts, limit=None):
        """READY resources on `host` kept by more than two storage hosts (a
        resource without a blob-storage record counts one more)."""
        pipeline = [
            {"$match": {"state": _READY, "hosts.h": host}},
            {"$project": {"type": 1, "size": 1, "mossbin": 1, "amount": {"$add": [
                _count_copies({"$in": ["$$copy.h", list(hosts)]}),
                {"$cond": [{"$ifNull": ["$mossbin", False]}, 0, 1]}]}}},
            {"$match": {"amount": {"$gt": 2}}},
            {"$sort": {"amount": -1}},
        ]
        if limit:
            pipeline.append({"$limit": limit})
        return cls.aggregate(pipeline, allowDiskUse=True)

    @classmethod
    def client_excessive_redundancy(cls, host, copies, limit=None):
        """READY resources with an OK copy on `host` that have more than `copies`
        OK copies (the blob storage, when it has the data, counts as two)."""
        pipeline = [
            {"$match": {"state": _READY, "hosts": {"$elemMatch": {"h": host, "st": _OK}}}},
            {"$project": {"type": 1, "size": 1, "atime": "$time.at", "amount": {"$add": [
                _count_copies({"$eq": ["$$copy.st", _OK]}),
                {"$cond": [{"$ifNull": ["$mossbin", False]}, 2, 0]}]}}},
            {"$match": {"amount": {"$gt": copies}}},
            {"$sort": collections.OrderedDict([("atime", 1), ("amount", -1)])},
        ]
        if limit:
            pipeline.append({"$limit": limit})
        return cls.aggregate(pipeline)

    @classmethod
    def clients_insufficient_redundancy(cls, storages, hosts=None):
        """READY resources meant for backup that neither the blob storage nor any
        storage host keeps."""
        query = {"state": _READY, "attrs.k": "backup_task", "mossbin": None,
                 "$nor": [{"hosts": {"$elemMatch": {"h": {"$in": list(storages)}, "st": _OK}}}]}
        if hosts is not None:
            query["hosts.h"] = {"$in": list(hosts)}
        fields = {"tid": 1, "type": 1, "size": 1, "hosts": 1, "attrs": 1}
        for raw in cls._get_collection().find(query, fields).sort("_id", 1):
            task = next((a.get("v") for a in raw.get("attrs") or () if a.get("k") == "backup_task"), None)
            if not isinstance(task, int) or isinstance(task, bool):
                task = int(task) if isinstance(task, str) and task.isdigit() else 0
            host = next((c.get("h") for c in raw.get("hosts") or () if c.get("st") == _OK), None)
            yield cls.InsufficientRedundancy(raw["_id"], task, raw.get("type"), raw.get("size"), host)

    @classmethod
    def host_resources_stats(cls, host):
        """State to (count, total size in KiB) of the resources with a copy on `host`."""
        rows = cls.aggregate([
            {"$match": {"hosts.h": host}},
            {"$group": {"_id": "$state", "count": {"$sum": 1}, "size": {"$sum": "$size"}}}])
        return {row["_id"]: (row["count"], row["size"]) for row in rows}

    @classmethod
    def storage_top_usage(cls, storages, since=None, to=None, owner=None, immortal=False, group_by="type",
                          order_by="size", state="READY"):
        """Disk use of the storage hosts, one row per copy on a storage host,
        grouped by `group_by` and ordered by `order_by` descending."""
        now = _datetime.datetime.now()
        since = since if since is not None else now - _datetime.timedelta(days=30)
        to = to if to is not None else now
        match = {"hosts.st": _OK, "hosts.h": {"$in": list(storages)}, "time.ct": {"$gt": since, "$lte": to}}
        if immortal:
            match["time.ex"] = None
        if owner is not None:
            match["owner"] = owner
        if state is not None:
            match["state"] = state
        rows = cls.aggregate([
            {"$match": match},
            {"$unwind": "$hosts"},
            {"$match": {"hosts.h": {"$in": list(storages)}}},
            {"$group": {"_id": "$" + group_by, "size": {"$sum": "$size"}, "amount": {"$sum": 1}}},
            {"$sort": {order_by: -1}},
        ], allowDiskUse=True)
        for row in rows:
            yield cls.TopUsage(row["_id"], row["size"], row["amount"])

    @classmethod
    def released_resources(cls, resource_type=None, release_status=None, include_broken=False, task_id=None,
                           arch=None, limit=None, offset=None):
        """(task id, set of resource ids) of released resources, newest task first."""
        released = {"k": "released"}
        if release_status is not None:
            released["v"] = release_status
        match = {"state": {"$in": [_READY, "BROKEN"] if include_broken else [_READY]},
                 "attrs": {"$elemMatch": released}}
        if resource_type is not None:
            match["type"] = resource_type
        if task_id is not None:
            match["tid"] = task_id
        if arch is not None:
            match["arch"] = {"$in": [arch, "any"]}
        pipeline = [{"$match": match}, {"$group": {"_id": "$tid", "ids": {"$addToSet": "$_id"}}},
                    {"$sort": {"_id": -1}}]
        if offset:
            pipeline.append({"$skip": offset})
        if limit:
            pipeline.append({"$limit": limit})
        return [(row["_id"], set(row["ids"])) for row in cls.aggregate(pipeline)]

    @classmethod
    def hosters(cls):
        """Host to the number of READY resources with a copy there."""
        rows = cls.aggregate([{"$match": {"state": _READY}}, {"$unwind": "$hosts"},
                              {"$group": {"_id": "$hosts.h", "amount": {"$sum": 1}}}])
        return {row["_id"]: row["amount"] for row in rows}

    @classmethod
    def ready_resources_size(cls):
        """Per host the total size in KiB of the READY resources it keeps."""
        return cls.aggregate([{"$match": {"state": _READY}}, {"$unwind": "$hosts"},
                              {"$group": {"_id": "$hosts.h", "total_size": {"$sum": "$size"}}}])

    @classmethod
    def resources_per_state(cls, delta=_datetime.timedelta(hours=1)):
        """Every state (lower case) to the number of resources last accessed
        within `delta` before the last second."""
        from drovik.common.types.resource import State
        result = {str(state).lower(): 0 for state in State}
        now = _utcnow()
        second = _datetime.timedelta(seconds=1)
        rows = cls.aggregate([
            {"$match": {"time.at": {"$gte": now - delta - second, "$lt": now - second}}},
            {"$group": {"_id": "$state", "amount": {"$sum": 1}}}])
        for row in rows:
            result[str(row["_id"]).lower()] = row["amount"]
        return result

    @classmethod
    def last_resources(cls, group_by, resource_type=None, state=None, order_by="-_id"):
        """For each value of `group_by`, the id of the first resource in `order_by`
        order (a leading "-" for descending)."""
        match = {}
        for field, value in (("type", resource_type), ("state", state)):
            if value is not None:
                match[field] = {"$in": list(value)} if isinstance(value, (list, tuple, set)) else value
        descending = order_by.startswith("-")
        rows = cls.aggregate([
            {"$match": match},
            {"$sort": {order_by.lstrip("-"): -1 if descending else 1}},
            {"$group": {"_id": "$" + group_by, "id": {"$first": "$_id"}}}])
        for row in rows:
            yield row["_id"], row["id"]


_READY = "READY"
_OK = "OK"


def _count_copies(condition):
    """The number of host copies of a resource (stored "hosts") that satisfy a
    condition on `$$copy`."""
    return {"$size": {"$filter": {"input": {"$ifNull": ["$hosts", []]}, "as": "copy", "cond": condition}}}


class ResourceCache(Document):
    meta = {'collection': 'resource_cache'}
    query_hash = StringField(primary_key=True, required=True)  # MD5 hash for resource list query
    # optimistic inclusive lower bound of resource ID for the query
    resource_id = ReferenceField(db_field='rid', required=True)
    updated = DateTimeField(db_field='ut', default=_utcnow, required=True)  # timestamp of the last resource ID update

    TTL = 600

    @classmethod
    def ttl_threshold(cls):
        import datetime
        return _utcnow() - datetime.timedelta(seconds=cls.TTL)


class ResourceLink(Document):
    meta = {'collection': 'resource_link', 'indexes': ['resource_id', 'accessed']}
    id = StringField(primary_key=True)  # link identifier
    author = StringField(required=True)  # user's login, which can be identified by the link
    resource_id = IntField(required=True)  # resource id
    accessed = DateTimeField(db_field='at', default=_utcnow, required=True)  # date of last link access


BUCKET_PREFIX = "drovik-"
BUCKET_NAME_REGEXP = "^{}(\\d+)(-([-\\w]+))?$".format(BUCKET_PREFIX)
SPECIAL_BUCKETS = (BUCKET_PREFIX + "tmp", BUCKET_PREFIX + "backup")
DEFAULT_KETTRAD_ACCOUNT = "default"


class Bucket(Document):
    meta = {'collection': 'bucket', 'indexes': ['kettra', 'kettrad_account.id', 'kettrad_account.folder_id', 'free']}
    name = StringField(primary_key=True)  # bucket name
    kettrad_account = EmbeddedDocumentField(KETTRADAccount, db_field='kettrad')  # quota-account fields
    kettra = StringField()  # slug of the catalogue service that owns the bucket
    ignore_bucket_exhaust = BooleanField(default=False)  # disable notifications about bucket exhausting

    @staticmethod
    def kettrad_account_name(name):
        import re
        if name in SPECIAL_BUCKETS:
            return name[len(BUCKET_PREFIX):]
        match = re.match(BUCKET_NAME_REGEXP, name or "")
        if match is None:
            return None
        return match.group(3) or DEFAULT_KETTRAD_ACCOUNT
    # free space threshold in bytes, when decreasing it, removing of resources without TTL will be started
    lru_threshold = IntField(default=None, min_value=0)
    free = IntField(default=0)  # free space in bytes
    total = IntField(default=0)  # total space in bytes
    updated_at = DateTimeField()  # last update time


class ResourceForBackup(Document):
    meta = {'collection': 'resource_for_backup', 'indexes': ['sources', 'lock', 'till']}
    id = IntField(primary_key=True)  # resource id
    size = IntField(min_value=0)  # resource size, in KiB
    sources = ListField(StringField())  # source hosts
    lock = StringField()  # host that acquired lock
    added = DateTimeField(default=_utcnow, required=True)  # time of adding to queue
    till = DateTimeField()  # resource lock expiration time


class ResourcesToWarehouse(Document):
    meta = {'collection': 'resources_to_warehouse'}
    id = IntField(primary_key=True)  # resource id
    size = IntField(min_value=0)  # resource size, in KiB
    bucket = StringField(required=True)  # S3 bucket
    added_at = DateTimeField(default=_utcnow, required=True)  # time of adding to queue
