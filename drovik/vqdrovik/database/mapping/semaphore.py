"""Stored documents: Semaphore, SemaphoreAudit."""

from mongoengine import BooleanField, DateTimeField, EmbeddedDocumentField, IntField, ListField, SequenceField, StringField

from drovik.vqdrovik.database.mapping.base import Document, EmbeddedDocument, _utcnow


class Semaphore(Document):
    meta = {'collection': 'semaphore', 'indexes': [{"fields": ['owner', 'shared']}, 'name', 'auto']}

    class Time(EmbeddedDocument):
        created = DateTimeField(required=True, default=_utcnow)  # creation date and time
        updated = DateTimeField(required=True, default=_utcnow)  # last change time

    id = SequenceField(primary_key=True)  # primary key
    name = StringField(required=True, unique=True)  # name
    owner = StringField(required=True)  # group owns the semaphore
    shared = ListField(StringField())  # list of groups which owned tasks that allowed to require this semaphore
    time = EmbeddedDocumentField(Time, required=True)  # time marks
    auto = BooleanField(default=False)  # shows that the semaphore created automatically
    capacity = IntField(default=1, min_value=0)  # maximum capacity
    public = BooleanField(default=False)  # shows that the semaphore is available to acquire by everyone


class SemaphoreAudit(Document):
    meta = {'collection': 'semaphore_audit', 'indexes': ['semaphore_id', 'time', 'author']}
    semaphore_id = IntField(required=True)  # id of semaphore
    time = DateTimeField(required=True, default=_utcnow)  # date and time of the entry
    description = StringField()  # entry description
    author = StringField()  # the entry author
    target = StringField()  # host that added the entry
    source = StringField()  # IP address of the remote host that asked for the change
