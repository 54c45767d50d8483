"""Stored documents: KestrovToken."""

from mongoengine import BinaryField, StringField

from drovik.vqdrovik.database.mapping.base import Document


class KestrovToken(Document):
    meta = {'collection': 'kestrov_token', 'indexes': [{"fields": ['secret_uuid']}]}
    author = StringField(required=True)  # user who delegated the token
    secret_uuid = StringField(required=True)  # secret uuid
    token = BinaryField(required=True, max_bytes=65536)  # encrypted delegation token
    signature = StringField()  # signature of the token
