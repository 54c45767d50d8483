"""Stored documents: ResourceMeta, Resource, ResourceCache, ResourceLink, Bucket, ResourceForBackup, ResourcesToWarehouse."""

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
