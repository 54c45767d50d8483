"""Stored documents: AutoEnum."""

from mongoengine import ListField, StringField

from drovik.vqdrovik.database.mapping.base import Document


class AutoEnum(Document):
    meta = {'collection': 'auto_enum'}
    name = StringField(primary_key=True)  # name of the enumeration column
    values = ListField(StringField(), required=True)  # its values
