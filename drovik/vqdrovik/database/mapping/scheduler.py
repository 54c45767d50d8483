"""Stored documents: Scheduler."""

from mongoengine import BooleanField, DateTimeField, EmbeddedDocumentField, IntField, ListField, SequenceField, StringField

from drovik.vqdrovik.database.mapping.base import EmbeddedDocument, _utcnow
from drovik.vqdrovik.database.mapping.task import Template


class Scheduler(Template):
    meta = {'collection': 'scheduler', 'indexes': ['type', 'owner', 'author', 'tags', 'status']}

    class SchedulerNotifications(EmbeddedDocument):

        class Notification(Template.BaseNotification):
            statuses = ListField(StringField(), db_field='st', required=True)  # scheduler statuses for notification
            resolved_recipients = ListField(StringField(), required=True)  # resolved scheduler recipients

        # scheduler notification info
        notifications = ListField(EmbeddedDocumentField(Notification), db_field='sched_noti')
        updated = DateTimeField(db_field='up', default=_utcnow, required=True)  # time of the last notification update

    class Time(EmbeddedDocument):
        created = DateTimeField(db_field='ct', default=_utcnow, required=True)  # creation time
        updated = DateTimeField(db_field='up', default=_utcnow, required=True)  # update time
        next_run = DateTimeField()  # next run time
        last_run = DateTimeField()  # last run time
        checked = DateTimeField()  # check time

    class Plan(EmbeddedDocument):
        days_of_week = IntField(required=True, default=127)  # days of week to run mask
        retry = StringField(default='NO', required=True)  # retry mode
        interval = IntField(required=True, default=3600)  # time interval in seconds between task runs
        # time interval in seconds to run next task after failed task
        retry_interval = IntField(required=True, default=3600)
        start_mode = StringField(default='IMMEDIATELY', required=True)  # start mode
        start_time = DateTimeField()  # first task start time
        repetition = StringField(default='NO', required=True)  # repetition mode
        sequential_run = BooleanField(default=False, required=True)  # schedule tasks sequentially

    id = SequenceField(primary_key=True)  # object id (positive integer from a counter)
    plan = EmbeddedDocumentField(Plan, default=Plan, required=True)  # task planning parameters
    status = StringField(default='STOPPED', required=True)  # current scheduler's state
    # the time border for the last task state information message to be sent
    last_notification_time = DateTimeField(default=_utcnow, required=True)
    time = EmbeddedDocumentField(Time, default=Time, required=True)  # time data
    cur_tasks_ids = ListField(IntField(), db_field='tids')  # current executing tasks ids
    scheduler_notifications = EmbeddedDocumentField(SchedulerNotifications)  # scheduler notification info
