"""The service's MongoDB collections as documents of the mongoengine mapper:
connections for the three read preferences, error classification, the retry
of temporary replica-set errors, and every document class."""

import collections
import time
from urllib.parse import urlsplit

import mongoengine
from mongoengine import (DoesNotExist, InvalidDocumentError, NotUniqueError, OperationError,  # noqa: F401
                         Q, SaveConditionError, ValidationError)
from mongoengine.connection import ConnectionFailure  # noqa: F401
from mongoengine.context_managers import switch_db  # noqa: F401
from pymongo import ReadPreference as _PyReadPreference
from pymongo.errors import AutoReconnect, DocumentTooLarge, OperationFailure  # noqa: F401
from bson.errors import BSONError  # noqa: F401

from drovik.common.types.database import ReadPreference
from drovik.common.types.task import Priority  # noqa: F401
from drovik.vqdrovik.database.mapping import base  # noqa: F401
from drovik.vqdrovik.database.mapping.auto_enum import AutoEnum  # noqa: F401
from drovik.vqdrovik.database.mapping.client import Client  # noqa: F401
from drovik.vqdrovik.database.mapping.kestrov import KestrovToken  # noqa: F401
from drovik.vqdrovik.database.mapping.kettrad import KETTRADAccount  # noqa: F401
from drovik.vqdrovik.database.mapping.notification import Notification, UINotification  # noqa: F401
from drovik.vqdrovik.database.mapping.resource import (Bucket, Resource, ResourceCache, ResourceForBackup,  # noqa
                                                       ResourceLink, ResourceMeta, ResourcesToWarehouse)
from drovik.vqdrovik.database.mapping.scheduler import Scheduler  # noqa: F401
from drovik.vqdrovik.database.mapping.semaphore import Semaphore, SemaphoreAudit  # noqa: F401
from drovik.vqdrovik.database.mapping.service import Service  # noqa: F401
from drovik.vqdrovik.database.mapping.settings import Settings  # noqa: F401
from drovik.vqdrovik.database.mapping.state import State  # noqa: F401
from drovik.vqdrovik.database.mapping.statistics import Statistics, Weather  # noqa: F401
from drovik.vqdrovik.database.mapping.task import (Audit, ClientTagsToHostsCache, ParametersMeta, Task,  # noqa
                                                   TaskTagCache, Template)
from drovik.vqdrovik.database.mapping.task_status_event import BaseEvent, TaskStatusEvent  # noqa: F401
from drovik.vqdrovik.database.mapping.template import TaskTemplate, TemplateAudit  # noqa: F401
from drovik.vqdrovik.database.mapping.trigger import (TaskOutputTrigger, TaskStatusNotificationTrigger,  # noqa
                                                      TaskStatusTrigger, TimeTrigger)
from drovik.vqdrovik.database.mapping.user import Group, OAuthCache, RobotOwner, User  # noqa: F401
from drovik.vqdrovik.database.mapping.vault import Vault  # noqa: F401

ConnectionError = mongoengine.connection.ConnectionFailure
ObjectId = int
PYMONGO_POOL_SIZE = 10
DB_TEMPORARY_ERRORS = ("write results unavailable", "could not contact primary", "(not master)")
DB_QUERY_ERRORS = ("command document too large", "document after update is larger", "Exceeded memory limit",
                   "Sort operation used more than the maximum")

Connections = collections.namedtuple("Connections", ("rw", "rwp", "ro"))
_PREFERENCES = ((ReadPreference.SECONDARY, _PyReadPreference.SECONDARY),
                (ReadPreference.PRIMARY_PREFERRED, _PyReadPreference.PRIMARY_PREFERRED),
                (ReadPreference.PRIMARY, _PyReadPreference.PRIMARY))


def _uri_setting():
    from drovik.common.config import Registry
    return Registry().server.mongodb.connection_url


def ensure_connection(uri=None, max_pool_size=None, **kws):
    from drovik.common.fs import read_settings_value_from_file
    if uri is None:
        uri = _uri_setting()
    if uri and uri.startswith("file://"):
        uri = read_settings_value_from_file(uri)
    try:
        parts = urlsplit(uri or "")
    except ValueError:      # a malformed address (unbalanced brackets...), as far as urlsplit checks one
        parts = None
    if parts is None or parts.scheme != "mongodb" or not parts.path.strip("/"):
        raise Exception("Invalid database URI: {}".format(uri))
    db = parts.path.strip("/")
    connections = {}
    for alias, preference in _PREFERENCES:
        connection = mongoengine.connect(db=db, alias=alias, host=uri, read_preference=preference,
                                         maxPoolSize=max_pool_size or PYMONGO_POOL_SIZE, **kws)
        connections[alias] = (connection, uri)
    if mongoengine.DEFAULT_CONNECTION_NAME not in mongoengine.connection._connection_settings:
        mongoengine.connect(db=db, alias=mongoengine.DEFAULT_CONNECTION_NAME, host=uri,
                            maxPoolSize=max_pool_size or PYMONGO_POOL_SIZE, **kws)
    return Connections(connections[ReadPreference.PRIMARY], connections[ReadPreference.PRIMARY_PREFERRED],
                       connections[ReadPreference.SECONDARY])


def get_connection(alias=ReadPreference.PRIMARY, reconnect=False):
    return mongoengine.connection.get_connection(alias, reconnect)


def _document_classes(cls):
    for sub in cls.__subclasses__():
        yield sub
        for inner in _document_classes(sub):
            yield inner


def disconnect():
    for alias in list(mongoengine.connection._connection_settings):
        mongoengine.connection.disconnect(alias)
    for cls in _document_classes(base.Document):
        cls.__dict__.get("_collections_by_alias", {}).clear()
        if "_collection" in cls.__dict__:
            type.__setattr__(cls, "_collection", None)


def to_dict(value):
    if isinstance(value, dict):
        return {k: to_dict(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return to_list(value)
    return value


def to_list(value):
    return [to_dict(v) for v in value]


def is_query_error(error):
    return isinstance(error, (OperationError, OperationFailure)) and any(e in str(error) for e in DB_QUERY_ERRORS)


def retry_temporary_errors(fn, warn_fn=None, timeout=600, _sleep=time.sleep, _now=time.time):
    deadline = _now() + timeout
    pause = 0
    while True:
        try:
            return fn()
        except (OperationError, OperationFailure, AutoReconnect) as ex:
            if not any(e in str(ex) for e in DB_TEMPORARY_ERRORS):
                raise
            if warn_fn is not None:
                warn_fn(ex)
            if _now() + pause > deadline:
                raise
            if pause:
                _sleep(pause)
            pause = min(pause * 55 / 34, 3.0) if pause else 0.1
