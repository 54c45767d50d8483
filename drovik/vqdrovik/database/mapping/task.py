"""Stored documents: Audit, ParametersMeta, Template, Task, ClientTagsToHostsCache, TaskTagCache."""

import datetime as _datetime

from mongoengine import BinaryField, BooleanField, DateTimeField, DictField, EmbeddedDocumentField, IntField, ListField, SequenceField, StringField
from mongoengine import ReferenceField as MongoReferenceField

from drovik.vqdrovik.database.mapping.base import Document, EmbeddedDocument, ParameterValue, ReferenceField, _utcnow


class Audit(Document):
    meta = {'collection': 'audit', 'indexes': ['task_id', 'date', 'status']}
    task_id = IntField(db_field='ti', required=True)  # id of task
    status = StringField(db_field='st')  # task status
    # date and time since which task entered to given status
    date = DateTimeField(db_field='dt', required=True, default=_utcnow)
    content = StringField(db_field='ct')  # entry content
    author = StringField(db_field='a')  # the entry author
    hostname = StringField(db_field='h')  # the host, which added the history entry
    request_id = StringField(db_field='ri')  # request id of the XML-RPC call that changed the task
    remote_ip = StringField(db_field='ip')  # IP address of the remote host that asked for the change
    source = StringField(db_field='sc', default='SYS')  # source of the change (web or XML-RPC API)
    client = StringField(db_field='cl')  # client host that requested changes
    wait_targets = DictField(default=None)  # ids of the tasks or resources the task waits for

    @classmethod
    def first_preparing_for_tasks(cls, task_ids):
        rows = cls.aggregate([{"$match": {"ti": {"$in": list(task_ids)}, "st": "PREPARING"}},
                              {"$project": {"ti": 1, "dt": 1}}, {"$sort": {"dt": 1}},
                              {"$group": {"_id": "$ti", "first": {"$first": "$dt"}}}])
        return {row["_id"]: row["first"] for row in rows}


class ParametersMeta(Document):
    meta = {'collection': 'parameters_meta', 'indexes': ['hash', 'accessed']}

    class ParameterMeta(EmbeddedDocument):
        meta = {'allow_inheritance': True, 'abstract': False}
        name = StringField(db_field='n', required=True)  # name
        required = BooleanField(db_field='re')  # parameter is required for task execution
        title = StringField(db_field='ti')  # title, short description
        description = StringField(db_field='de')  # long description
        # view modifiers for GUI, for example: repetition, multiline, checkboxes, format
        modifiers = DictField(db_field='mo')
        # context contains fields that define parameter behaviour and filtration option
        context = DictField(db_field='ctx')
        output = BooleanField(db_field='out')  # parameter is output
        type = StringField(db_field='tp')  # parameter type; defines encoding, decoding and the web view
        sub_fields = DictField(db_field='sf')  # map parameter value to the names of the parameters that depend on it
        complex = BooleanField(db_field='co')  # parameter is complex and its value is stored in DB as dumped json
        default = ParameterValue(db_field='dv')  # default value
        do_not_copy = BooleanField(db_field='cop')  # the value is not copied with the task

    hash = StringField()  # parameters hash
    params = ListField(EmbeddedDocumentField(ParameterMeta))  # parameters meta
    accessed = DateTimeField(db_field='up', required=True, default=_utcnow)  # update time

    @property
    def calculated_hash(self):
        import hashlib
        import json
        digest = hashlib.md5()
        for param in self.params or ():
            digest.update(json.dumps(param.to_mongo().to_dict(), sort_keys=True).encode("utf-8"))
        return digest.hexdigest()

    def save(self, *args, **kwargs):
        self.hash = self.calculated_hash
        return super(ParametersMeta, self).save(*args, **kwargs)


class Template(Document):
    meta = {'abstract': True, 'indexes': [{"fields": ["#parameters_meta"], "sparse": True}]}

    class Requirements(EmbeddedDocument):

        class RamDrive(EmbeddedDocument):
            # required amount of space to be allocated for the RAM drive in megabytes
            size = IntField(min_value=0, required=True)
            type = StringField(required=True)  # type of RAM drive to be mounted on task execution

        class Semaphores(EmbeddedDocument):

            class Acquire(EmbeddedDocument):
                name = StringField(required=True)  # semaphore's name
                weight = IntField(default=1, min_value=1)  # task's weight
                capacity = IntField(default=0, min_value=0)  # capacity for automatically created semaphore
                public = BooleanField(default=False)  # semaphore allowed for all

            acquires = ListField(EmbeddedDocumentField(Acquire))  # semaphores to acquire
            release = ListField(StringField())  # list of statuses in which semaphore will be released

        class Cache(EmbeddedDocument):
            key = StringField(db_field='k', required=True)  # cache key
            value = StringField(db_field='v')  # cache value

        class TasksResource(EmbeddedDocument):
            id = ReferenceField(required=True)  # id of resource
            taskbox_enabled = BooleanField(db_field='tb')  # taskbox enabled
            age = IntField()  # age of tasks resource API

        class BucketReserve(EmbeddedDocument):
            bucket = StringField()  # bucket name
            size = IntField(min_value=0)  # reserve size in bytes

        platform = StringField(db_field='plat')  # platform name the task is bound on
        platforms = ListField(StringField(), db_field='plats')  # platform names
        cpu_model = StringField(db_field='cpu')  # CPU model the client should have
        cores = IntField()  # minimum number of CPU cores
        host = StringField()  # host the task is bound on
        resources = ListField(ReferenceField(), db_field='res')  # resource ID(s) the task is required to run
        # estimated disk usage in MiB provided by the user
        disk_space = IntField(db_field='disk', min_value=0, required=True)
        ram = IntField(default=0, min_value=0, required=True)  # RAM in MiB
        ramdrive = EmbeddedDocumentField(RamDrive)  # RAM drive requirements if specified
        privileged = BooleanField(db_field='pri')  # execute task with root privileges
        dns = StringField()  # DNS type
        client_tags = StringField(db_field='tags')  # client tags
        semaphores = EmbeddedDocumentField(Semaphores, db_field='sem')  # semaphores
        caddock_layers = ListField(ReferenceField(), db_field='pl')  # container-system layers (resource ids)
        caches = ListField(EmbeddedDocumentField(Cache), db_field='ca', default=None)  # caches
        tasks_resource = EmbeddedDocumentField(TasksResource, db_field='tr')  # tasks resource for task executing
        container_resource = ReferenceField(db_field='cr')  # resource id of the container
        # space to reserve in blob-storage buckets for the resources the task will create
        resources_space_reserve = ListField(EmbeddedDocumentField(BucketReserve), db_field='reserve', default=None)

    class BaseNotification(EmbeddedDocument):
        meta = {'allow_inheritance': True, 'abstract': False}
        transport = StringField(db_field='tr', required=True)  # notification transport
        recipients = ListField(StringField(), db_field='rs', required=True)  # recipients
        check_status = StringField()  # monitoring check status

    class Notification(BaseNotification):
        statuses = ListField(StringField(), db_field='st', required=True)  # task statuses that trigger the notification

    class Parameters(EmbeddedDocument):

        class Parameter(EmbeddedDocument):
            key = StringField(db_field='k', required=True)  # key
            value = ParameterValue(db_field='v')  # value
            reset_on_restart = BooleanField(db_field='r')  # reset on task restart

        input = ListField(EmbeddedDocumentField(Parameter), db_field='i')  # input parameters
        output = ListField(EmbeddedDocumentField(Parameter), db_field='o')  # output parameters

    class ReportInfo(EmbeddedDocument):
        label = StringField(db_field='l')  # label (id)
        title = StringField(db_field='t')  # title

    class DefaultHooks(EmbeddedDocument):
        on_create = BooleanField(db_field='c', default=False)  # on_create hook
        on_save = BooleanField(db_field='s', default=False)  # on_save hook
        on_enqueue = BooleanField(db_field='e', default=False)  # on_enqueue hook

    owner = StringField()  # task owner
    author = StringField(required=True)  # task author
    type = StringField(required=True)  # task type
    hidden = BooleanField(db_field='hid')  # the task is hidden in lists
    priority = IntField(db_field='pr', required=True)  # task queueing priority
    flagged = BooleanField(db_field='flg')  # importance flag set by the user
    description = StringField(db_field='desc')  # user-provided description
    requirements = EmbeddedDocumentField(Requirements, db_field='req', required=True)  # task execution requirements
    context = BinaryField(db_field='ctx')  # user-provided task context
    notifications = ListField(EmbeddedDocumentField(Notification), db_field='noti')  # notification info
    se_tag = StringField(db_field='se')  # tag of tasks that must not execute simultaneously
    max_restarts = IntField(db_field='mr')  # max allowed number of restarts from status TEMPORARY
    kill_timeout = IntField(db_field='kt')  # maximum task execution time interval
    fail_on_any_error = BooleanField(db_field='fae')  # switch to FAILURE on any error
    tasks_archive_resource = ReferenceField(db_field='tar')  # id of the resource with the tasks archive (obsolete)
    dump_disk_usage = BooleanField(db_field='ddu')  # enable detailed disk usage statistics
    tcpdump_args = StringField(db_field='tda')  # tcpdump arguments that are used for network packets logging
    parameters = EmbeddedDocumentField(Parameters, db_field='param')  # task parameters (SDK2)
    parameters_meta = MongoReferenceField(ParametersMeta, db_field='pm')  # parameters meta
    reports = ListField(EmbeddedDocumentField(ReportInfo), db_field='rs', default=None)  # reports info
    tags = ListField(StringField())  # task tags
    hints = ListField(StringField(), db_field='h')  # task hints
    explicit_hints = ListField(StringField(), db_field='eh')  # explicit hints (set by user, not from task parameters)
    unique_key = StringField(db_field='uk')  # task deduplication unique key
    expires_delta = IntField(db_field='exd')  # expiry delta in seconds (expires_at = restart time + expires_delta)
    enable_kestrov = BooleanField(db_field='kestrov', default=False)  # access to the kestrov vault is enabled
    suspend_on_status = ListField(StringField(), db_field='suspend_st')  # suspend on statuses
    score = IntField(default=0)  # task score
    push_tasks_resource = BooleanField(db_field='ptr', default=False)  # push tasks resource to subtasks
    # if hosts_match_score is not overridden in task class
    use_default_hosts_match_score = BooleanField(db_field='dhms', default=False)
    default_hooks = EmbeddedDocumentField(DefaultHooks, db_field='hooks')  # not overridden hooks

    @property
    def ctx(self):
        """The task's context (plain data only; an empty map without one)."""
        cached = self.__dict__.get("_ctx")
        if cached is None:
            from drovik.common.data import loads_plain
            cached = loads_plain(self.context) if self.context else {}
            self.__dict__["_ctx"] = cached
        return cached

    @property
    def is_new(self):
        return self._data.get(self._meta["id_field"]) is None

    def cast_to(self, dst_cls, fields_cls=None):
        fields_cls = fields_cls or Template
        assert isinstance(self, fields_cls) and issubclass(dst_cls, fields_cls)
        values = {name: getattr(self, name) for name in fields_cls._fields
                  if name not in ("id", "pk") and not fields_cls._fields[name].primary_key}
        return dst_cls(**values)

    def clone(self):
        return self.cast_to(type(self))


class Task(Template):
    meta = {'collection': 'task', 'indexes': ['type', 'parent_id', 'template_alias', 'scheduler', 'owner', 'author', 'hidden', 'lock_host', 'time.created', 'time.updated', 'requirements.resources', 'execution.host', 'execution.status', 'release.creation_time', 'parameters.output.key', 'acquired_semaphore', 'tags', 'hints', 'unique_key', 'expires_at']}

    class Time(EmbeddedDocument):
        created = DateTimeField(db_field='ct', required=True, default=_utcnow)  # creation date and time
        updated = DateTimeField(db_field='up', required=True, default=_utcnow)  # task's status last change time

    class Execution(EmbeddedDocument):

        class Time(EmbeddedDocument):
            started = DateTimeField(db_field='st')  # date and time the task started to execute
            finished = DateTimeField(db_field='fin')  # date and time the task finished the execution

        class DiskUsage(EmbeddedDocument):
            max = IntField(db_field='m', min_value=0, default=0)  # maximal disk usage by task during execution
            last = IntField(db_field='l', min_value=0, default=0)  # used disk space after task execution

        class AutoRestart(EmbeddedDocument):
            left = IntField(db_field='r')  # number of remaining restarts from status TEMPORARY
            interval = IntField(db_field='i')  # time in seconds to wait for next restart

        class Intervals(EmbeddedDocument):

            class IntervalData(EmbeddedDocument):
                start = DateTimeField(db_field='st')  # start of the interval
                duration = IntField(db_field='d')  # duration of the interval
                consumption = IntField(db_field='qp')  # quota consumption in the interval
                pool = StringField(db_field='p')  # quota pool name

                @property
                def finish(self):
                    if self.start is None or self.duration is None:
                        return None
                    return self.start + _datetime.timedelta(seconds=self.duration)

            # intervals for task staying in the queue
            queue = ListField(EmbeddedDocumentField(IntervalData), db_field='q')
            # intervals for task staying in WAIT_* state
            wait = ListField(EmbeddedDocumentField(IntervalData), db_field='w')
            # intervals for task staying in EXECUTE state
            execute = ListField(EmbeddedDocumentField(IntervalData), db_field='e')

        host = StringField()  # client hostname the task execution was performed on
        status = StringField(db_field='st', required=True)  # execution status
        time = EmbeddedDocumentField(Time, required=True)  # time marks
        intervals = EmbeddedDocumentField(Intervals, db_field='in')  # time intervals of task execution stages
        description = StringField(db_field='desc')  # description, which was provided during the execution
        disk_usage = EmbeddedDocumentField(DiskUsage, db_field='du')  # disk usage by task
        release_params = DictField(db_field='rel')  # parameters for method `on_release`
        # parameters of auto restart from TEMPORARY
        auto_restart = EmbeddedDocumentField(AutoRestart, db_field='ar', required=True)

        @property
        def last_execution_start(self):
            if self.intervals and self.intervals.execute:
                return self.intervals.execute[-1].start
            return self.time.started if self.time else None

        @property
        def last_execution_finish(self):
            if self.intervals and self.intervals.execute:
                return self.intervals.execute[-1].finish
            return self.time.finished if self.time else None

    class Release(EmbeddedDocument):

        class Message(EmbeddedDocument):
            subject = StringField(required=True)  # release summary - name, tag, branch, etc
            body = StringField()  # text about changes and release info

        creation_time = DateTimeField(db_field='ctime', default=_utcnow, required=True)  # release creation time
        author = StringField(required=True)  # release author
        status = StringField(required=True)  # release status (one of Status class values)
        message = EmbeddedDocumentField(Message, required=True)  # user message for release (notification)
        changelog = ListField(StringField())  # bullet list of changes

    id = SequenceField(primary_key=True)  # object id (positive integer from a counter)
    parent_id = ReferenceField(db_field='pid')  # parent task ID if the entry is actually a sub-task
    scheduler = IntField(db_field='sch')  # scheduler ID if the task has been created by scheduler
    template_alias = StringField(db_field='tmpl')  # template alias if the task has been created from template
    time = EmbeddedDocumentField(Time, required=True)  # time marks
    execution = EmbeddedDocumentField(Execution, db_field='exc', required=True)  # last execution results
    release = EmbeddedDocumentField(Release, db_field='rel')  # release info
    lock_host = StringField(db_field='lock')  # server hostname that acquired lock for the task
    lock_time = DateTimeField(db_field='ltime')  # time when the lock was acquired
    source_id = ReferenceField(db_field='sid')  # id of task from which this task is copied
    acquired_semaphore = BooleanField(db_field='sem', default=False)  # shows that the task is acquired semaphore(s)
    expires_at = DateTimeField(db_field='ext')  # time when the task expires
    last_action_user = StringField()  # user requested last action with task
    effective_client_tags = StringField(db_field='ect')  # effective client tags for last enqueueing
    notify_queue_ids = ListField(ReferenceField(), db_field='nq')  # links to NotifyQueue records

    @classmethod
    def ensure_indexes(cls):
        super(Task, cls).ensure_indexes()
        # Listings sorted by id descending would otherwise walk the id index.
        cls.set_plan_cache_filter({"sch": 1}, [{"sch": 1}])
        cls.set_plan_cache_filter(
            {"type": {"$in": []}, "pid": {"$exists": False}, "hid": {"$ne": True}, "exc.st": {"$ne": "DELETED"}},
            ["type_1", "_id_"])

    @classmethod
    def last_task_per_scheduler(cls, scheduler_ids):
        rows = cls.aggregate([{"$match": {"sch": {"$in": list(scheduler_ids)}}},
                              {"$group": {"_id": "$sch", "last": {"$max": "$_id"}}}])
        return {row["_id"]: row["last"] for row in rows}

    EXCEPTIONAL_STATUSES = ("FAILURE", "SUCCESS", "DELETED", "RELEASED", "DRAFT")

    @classmethod
    def tasks_per_status(cls, delta=_datetime.timedelta(hours=1), exceptional=True):
        from drovik.common.types.task import Status
        result = {str(status).lower(): 0 for status in Status}
        if delta is not None:
            now = _utcnow()
            match = {"exc.time.fin": {"$gte": now - delta - _datetime.timedelta(seconds=1),
                                      "$lt": now - _datetime.timedelta(seconds=1)}}
            if exceptional:
                match["exc.st"] = {"$in": list(cls.EXCEPTIONAL_STATUSES)}
            for row in cls.aggregate([{"$match": match}, {"$group": {"_id": "$exc.st", "n": {"$sum": 1}}}]):
                result[str(row["_id"]).lower()] = row["n"]
            if not exceptional:
                return result
        for row in cls.aggregate([{"$match": {"exc.st": {"$nin": list(cls.EXCEPTIONAL_STATUSES)}}},
                                  {"$group": {"_id": "$exc.st", "n": {"$sum": 1}}}]):
            result[str(row["_id"]).lower()] = row["n"]
        return result

    @classmethod
    def tasks_count(cls, delta=None, by="type", status=None):
        match = {}
        if delta is not None:
            match["time.up"] = {"$gte": _utcnow() - delta}
        if status is not None:
            match["exc.st"] = {"$in": list(status)} if isinstance(status, (list, tuple, set)) else status
        rows = cls.aggregate([{"$match": match}, {"$group": {"_id": "$" + by, "n": {"$sum": 1}}}])
        return {row["_id"]: row["n"] for row in rows}


class ClientTagsToHostsCache(Document):
    meta = {'collection': 'client_tags_to_hosts_cache'}
    client_tags = StringField(primary_key=True)  # tag expression
    hosts = ListField(StringField())  # hosts list
    accessed = DateTimeField(default=_utcnow, required=True)  # time when last accessed


class TaskTagCache(Document):
    meta = {'collection': 'task_tag_cache', 'indexes': ['login', 'hits']}
    tag = StringField(primary_key=True)  # task tag
    login = StringField(required=True)  # login of the users who created the tag
    created = DateTimeField(db_field='ct', default=_utcnow, required=True)  # time when created
    accessed = DateTimeField(db_field='at', default=_utcnow, required=True)  # time when last accessed
    hits = IntField()  # number of tasks with this tag
