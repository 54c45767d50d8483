"""Stored documents: Settings."""

from mongoengine import DateTimeField, EmbeddedDocumentField, ListField, StringField

from drovik.vqdrovik.database.mapping.base import Document, EmbeddedDocument, _utcnow


class Settings(Document):
    meta = {'collection': 'settings'}

    class Time(EmbeddedDocument):
        created = DateTimeField(required=True, default=_utcnow)  # database initialization date
        updated = DateTimeField(required=True, default=_utcnow)  # last update execution
        used = DateTimeField(required=True, default=_utcnow)  # last usage time. Updated each minute by running server

    class Updates(EmbeddedDocument):

        class Appiled(EmbeddedDocument):
            pre = ListField(StringField())  # updates applied before the server starts
            main = ListField(StringField())  # updates applied during the main stage
            post = ListField(StringField())  # updates applied after the main stage

        applied = EmbeddedDocumentField(Appiled, required=True)  # lists collection of applied database updates
        executor = StringField()  # A host name, which currently executes updates

    operation_mode = StringField(required=True, default='NORMAL')  # current server operation mode
    operation_mode_set_by = StringField()  # who set the operation mode
    time = EmbeddedDocumentField(Time, required=True)  # various timestamps
    updates = EmbeddedDocumentField(Updates, required=True)  # database updates information
