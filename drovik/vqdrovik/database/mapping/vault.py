"""Stored documents: Vault."""

from mongoengine import BinaryField, BooleanField, ListField, SequenceField, StringField

from drovik.vqdrovik.database.mapping.base import Document


class Vault(Document):
    meta = {'collection': 'vault', 'indexes': [{"fields": ['owner', 'allowed_users']}, {"fields": ['owner', 'name'], "unique": True}]}
    id = SequenceField(primary_key=True)  # primary key
    owner = StringField(required=True)  # owner of the data
    name = StringField(required=True)  # name of data
    allowed_users = ListField(StringField())  # list of users allowed to use the data
    data = BinaryField(required=True, max_bytes=65536)  # data
    encrypted = BooleanField(default=True)  # whether the data is encrypted
    description = StringField(default="")  # description of vault record
