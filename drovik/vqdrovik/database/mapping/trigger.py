"""Stored documents: TimeTrigger, TaskStatusTrigger, TaskOutputTrigger, TaskStatusNotificationTrigger."""

import datetime as _datetime

from mongoengine import BooleanField, DateTimeField, EmbeddedDocumentField, ListField, StringField

from drovik.vqdrovik.database.mapping.base import Document, EmbeddedDocument, ReferenceField, _utcnow


class TimeTrigger(Document):
    meta = {'collection': 'time_trigger', 'indexes': ['time']}
    source = ReferenceField(primary_key=True)  # task id that owns the trigger
    time = DateTimeField()  # time in UTC at which the trigger will work
    ctime = DateTimeField(default=_utcnow, required=True)  # creation time
    token = StringField()  # task session token
    # set to true when source task switches to WAIT_TIME and ready to be restarted
    activated = BooleanField(default=False)


class TaskStatusTrigger(Document):
    meta = {'collection': 'task_status_trigger', 'indexes': ['targets', 'statuses']}
    source = ReferenceField(primary_key=True)  # task id that owns the trigger
    targets = ListField(ReferenceField())  # task ids that will be checked by the trigger
    statuses = ListField(StringField())  # task statuses that are waiting by the trigger
    wait_all = BooleanField()  # wait all of the targets or any of them
    ctime = DateTimeField(default=_utcnow, required=True)  # creation time
    token = StringField()  # task session token
    # set to true when source task switches to WAIT_TASK and ready to be restarted
    activated = BooleanField(default=False)
    # last check by the garbage collector of wait triggers
    last_gc_check = DateTimeField(default=_datetime.datetime.min, required=True)
    fired_at = DateTimeField()  # time the task was ready to execute again


class TaskOutputTrigger(Document):
    meta = {'collection': 'task_output_trigger', 'indexes': ['targets']}

    class TargetField(EmbeddedDocument):
        target = ReferenceField(required=True)  # task id
        field = StringField(required=True)  # task output field

    source = ReferenceField(primary_key=True)  # task id that owns the trigger
    targets = ListField(EmbeddedDocumentField(TargetField))  # task ids that will be checked by the trigger
    wait_all = BooleanField()  # wait all of the targets or any of them
    ctime = DateTimeField(default=_utcnow, required=True)  # creation time
    token = StringField()  # task session token


class TaskStatusNotificationTrigger(Document):
    meta = {'collection': 'task_status_notification_trigger', 'indexes': ['source']}
    id = StringField(primary_key=True)  # hash of source, statuses, transport and recipients (avoids duplicates)
    source = ReferenceField()  # task id that owns the trigger
    statuses = ListField(StringField())  # task statuses that are waiting by the trigger
    transport = StringField(required=True)  # notification transport
    recipients = ListField(StringField(), required=True)  # recipients
    ctime = DateTimeField(default=_utcnow, required=True)  # creation time
    check_status = StringField()  # monitoring check status

    def save(self, *args, **kwargs):
        from drovik.common.hash import json_hash
        self.id = json_hash({"source": self.source, "statuses": list(self.statuses or ()),
                             "transport": self.transport, "recipients": list(self.recipients or ())},
                            sort_lists=True)
        return super(TaskStatusNotificationTrigger, self).save(*args, **kwargs)
