"""Stored documents: KETTRADAccount."""

from mongoengine import DateTimeField, EmbeddedDocumentField, IntField, StringField

from drovik.vqdrovik.database.mapping.base import EmbeddedDocument, _utcnow


class KETTRADAccount(EmbeddedDocument):

    class LastUpdate(EmbeddedDocument):
        author = StringField()  # who made the last update
        timestamp = DateTimeField(default=_utcnow, required=True)  # when
        operation_id = StringField()  # id of the operation that made it

    id = StringField(db_field='account_id')  # account id
    folder_id = StringField()  # folder id
    version = IntField(db_field='account_version', default=0)  # account version
    last_update = EmbeddedDocumentField(LastUpdate)  # last update
