"""Stored documents: Service."""

from mongoengine import DateTimeField, DictField, EmbeddedDocumentField, IntField, StringField

from drovik.vqdrovik.database.mapping.base import Document, EmbeddedDocument, _utcnow


class Service(Document):
    meta = {'collection': 'service'}

    class Time(EmbeddedDocument):
        last_run = DateTimeField(required=True, default=_utcnow)  # last execution time
        next_run = DateTimeField(required=True, default=_utcnow)  # next execution time

    name = StringField(primary_key=True)  # service thread name
    time = EmbeddedDocumentField(Time, required=True)  # various timestamps
    host = StringField(required=True)  # last execution host ID
    context = DictField()  # service-specific custom data
    timeout = IntField()  # minutes after which a frozen service thread is reported
    threads = DictField()  # sub-threads execution times and statistics, if the process has these
