"""Stored documents: Notification, UINotification."""

import datetime as _datetime

from mongoengine import BooleanField, DateTimeField, EmbeddedDocumentField, IntField, ListField, StringField

from drovik.vqdrovik.database.mapping.base import Document
from drovik.vqdrovik.database.mapping.task import Task


class Notification(Document):
    meta = {'collection': 'notification', 'indexes': ['author', 'transport', 'date', 'sent', 'host']}
    author = StringField(required=True, default="drovik")  # notification author
    date = DateTimeField(required=True, default=_datetime.datetime.now)  # creation date
    send_to = ListField(StringField(regex='[^@<>]*$'), required=True)  # recipients (logins or group names)
    subject = StringField(default="[DROVIK] default subject")  # notification subject
    body = StringField(default="")  # notification body
    transport = StringField(required=True)  # notification transport
    type = StringField(required=True)  # notification type: text or html
    sent = BooleanField(default=False)  # the notification was sent
    host = StringField(default="")  # host of the sending script
    headers = ListField(StringField())  # notification headers
    charset = StringField(required=True)  # notification content charset
    view = StringField(default="DEFAULT")  # notification view type: DEFAULT, EXECUTION_REPORT, RELEASE_REPORT
    task_id = IntField()  # task_id to generate task execution or release report
    inconsistent = BooleanField(default=False)  # stamp used by mailman to mark inconsistent notifications
    execution = EmbeddedDocumentField(Task.Execution, db_field='exc')  # execution info
    urgent = BooleanField(default=False)  # the notification is important (sent from the urgent sender address)
    check_status = StringField()  # monitoring check status


class UINotification(Document):
    meta = {'collection': 'u_i_notification'}
    content = StringField(required=True)  # notification text shown in the web interface
    severity = StringField(default='INFO')  # severity
