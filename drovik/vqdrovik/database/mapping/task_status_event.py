"""Stored documents: BaseEvent, TaskStatusEvent."""

from mongoengine import DateTimeField, ListField, StringField

from drovik.vqdrovik.database.mapping.base import Document, ReferenceField


class BaseEvent(Document):
    meta = {'abstract': True}
    created = DateTimeField(db_field='cr', required=True)  # event datetime


class TaskStatusEvent(BaseEvent):
    meta = {'collection': 'task_status_event', 'indexes': ['created']}
    task_id = ReferenceField(db_field='tid', required=True)  # task entity reference
    status = StringField(db_field='st', required=True)  # task status
    # task tags; these values needs to be captured at the moment of the event because they are mutable
    tags = ListField(StringField())
    hints = ListField(StringField(), db_field='h')  # task hints
