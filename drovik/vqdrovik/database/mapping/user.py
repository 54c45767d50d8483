"""Stored documents: OAuthCache, User, Group, RobotOwner."""

from mongoengine import BinaryField, BooleanField, DateTimeField, DictField, EmbeddedDocumentField, IntField, ListField, LongField, MapField, StringField

from drovik.vqdrovik.database.mapping.base import Document, EmbeddedDocument, _utcnow
from drovik.vqdrovik.database.mapping.kettrad import KETTRADAccount


class OAuthCache(Document):
    meta = {'collection': 'oauth_cache', 'indexes': ['source', 'app_id', {"fields": ['task_id'], "unique": True, "sparse": True}]}

    class UpdateData(EmbeddedDocument):
        kill_timeout = IntField(db_field='kt')  # execution kill timeout

    class Properties(EmbeddedDocument):
        session_maker = StringField()  # login of author for session creation request
        service = StringField()  # session for this service
        drovik_task_id = IntField()  # associated task id

    token = StringField(primary_key=True)  # the token (key of the entry)
    login = StringField(required=True)  # user's login, which can be identified by the token
    owner = StringField()  # task owner
    created = DateTimeField(default=_utcnow, required=True)  # token creation time
    validated = DateTimeField(default=_utcnow, required=True)  # token validation time
    ttl = IntField(min_value=1)  # token validation limit in seconds
    source = StringField(required=True)  # source of the token (host client, ssh, user session, zivozer installation)
    app_id = StringField()  # application id specific to the source (task id, authentication source id or zivozer id)
    task_id = IntField()  # task id associated with this token
    state = StringField()  # task session state
    abort_reason = StringField()  # task abort reason
    vault = BinaryField()  # vault encryption key
    update_data = EmbeddedDocumentField(UpdateData)  # information to be updated for the current session
    properties = EmbeddedDocumentField(Properties)  # session properties

    HOST_TOKEN_SOURCE = "host"
    EXTERNAL_SESSION_SOURCE = "external"

    @property
    def expired(self):
        return self.state == "EXPIRED"

    @property
    def aborted(self):
        return self.state == "ABORTED"

    @property
    def client_id(self):
        source = self.source or ""
        return source.split(":", 1)[1] if ":" in source else None

    client = client_id

    @property
    def task(self):
        return self.task_id

    @property
    def is_task_session(self):
        return (self.source or "").startswith(self.HOST_TOKEN_SOURCE)

    @property
    def is_external_session(self):
        return self.source == self.EXTERNAL_SESSION_SOURCE

    def get_update_options(self):
        if self.update_data is not None and self.update_data.kill_timeout is not None:
            return {"kill_timeout": self.update_data.kill_timeout}
        return None

    @classmethod
    def client_sessions(cls, host):
        return cls.objects(source="{}:{}".format(cls.HOST_TOKEN_SOURCE, host))

    @classmethod
    def locked_task_ids(cls):
        return [tid for tid in cls.objects(task_id__ne=None).fast_scalar("task_id") if tid is not None]

    @classmethod
    def touch(cls, token):
        from drovik.vqdrovik.database.mapping.base import _utcnow
        cls.objects(token=token).update_one(set__validated=_utcnow())


class User(Document):
    meta = {'collection': 'user', 'indexes': ['session.id', 'uid']}

    class Session(EmbeddedDocument):
        id = StringField(required=True)  # session id of the user-authentication service
        updated = DateTimeField(default=_utcnow, required=True)  # time of the last check

    login = StringField(primary_key=True)  # user login
    super_user = BooleanField()  # super_user rights
    allowed_api_methods = ListField(StringField())  # API methods that are allowed to execute
    quorbit_validate_timestamp = DateTimeField()  # time of the last check against the employee directory
    session = EmbeddedDocumentField(Session)  # authentication cache of the user-authentication service
    robot = BooleanField(default=False)  # whether user is robot
    preferences = DictField()  # user preferences. Selected filters, options
    roles = ListField(StringField())  # user roles
    telegram_login = StringField()  # the user's telegram login
    messenger_chat_id = StringField()  # the user's private chat id with the service's bot
    api_quota = LongField(min_value=0)  # API request quota
    uid = StringField()  # user id in the user-authentication service

    @property
    def groups(self):
        cached = self.__dict__.get("_groups")
        if cached is None:
            cached = list(Group.objects(users=self.login))
            self.__dict__["_groups"] = cached
        return cached

    @property
    def groups_names(self):
        return [group.name for group in self.groups]

    def reload(self, *fields, **kwargs):
        self.__dict__.pop("_groups", None)
        return super(User, self).reload(*fields, **kwargs)


class Group(Document):
    meta = {'collection': 'group', 'indexes': ['parent', {"fields": ['user_tags.name'], "unique": True, "sparse": True}, 'telegram_chat_id', 'kettra', 'kettrad_account.id', 'kettrad_account.folder_id', 'bucket']}

    class PriorityLimits(EmbeddedDocument):
        ui = IntField()  # user Interface priority limits
        api = IntField()  # API (REST, XML-RPC) priority limits

    class SyncSource(EmbeddedDocument):

        class SyncSourceContent(EmbeddedDocument):
            name = StringField()  # group name in the source
            logins = ListField(StringField())  # its logins

        source = StringField()  # source name for syncing content of the group
        # names of groups in source from which to sync, plus users to be added independently. all comma-separated
        group = StringField()
        content = ListField(EmbeddedDocumentField(SyncSourceContent))  # actual users per group in sync groups

        def get_users(self):
            logins = []
            for item in self.content or ():
                logins.extend(login for login in item.logins or () if login not in logins)
            return logins

    class UserTag(EmbeddedDocument):
        name = StringField()  # tag name (unique over all groups)

    class WexleySettings(EmbeddedDocument):

        class WexleyCheck(EmbeddedDocument):
            host = StringField()  # monitoring host of the check
            service = StringField()  # monitoring service of the check

        default_host = StringField()  # monitoring host used when a check names none
        default_service = StringField()  # monitoring service used when a check names none
        checks = MapField(EmbeddedDocumentField(WexleyCheck), default=dict)  # checks by name

    name = StringField(primary_key=True, min_length=1)  # group name
    users = ListField(StringField(), required=True)  # group users (superseded by the sync sources)
    kettra = StringField()  # id of the catalogue service the group is linked with
    email = StringField()  # group email address
    priority_limits = EmbeddedDocumentField(PriorityLimits)  # maximum allowed priority for the group
    quota = IntField(min_value=0)  # computational quota, scaled by a server setting
    parent = StringField()  # group used to account quota consumption
    sources = ListField(EmbeddedDocumentField(SyncSource))  # source for syncing content of the group
    messenger_chat_id = StringField()  # the group's private chat id with the service's bot
    telegram_chat_id = StringField()  # telegram chat id
    wexley_settings = EmbeddedDocumentField(WexleySettings)  # monitoring settings
    user_tags = ListField(EmbeddedDocumentField(UserTag))  # user tags
    mossbin_strong_mode = BooleanField(default=False)  # the group keeps its resources in the blob storage
    mossbin_transfer_resources = BooleanField(default=True)  # old resources are moved to the blob storage
    public = BooleanField(default=False)  # group is public
    kettrad_account = EmbeddedDocumentField(KETTRADAccount, db_field='kettrad')  # quota-account fields
    bucket = StringField()  # S3 bucket name (a `Bucket`)

    def get_sources(self):
        from drovik.common.types.user import GroupSource
        return [source for source in self.sources or () if source.source in set(GroupSource)]

    def get_users(self):
        logins = []
        for source in self.get_sources():
            logins.extend(login for login in source.get_users() if login not in logins)
        return logins or list(self.users or ())


class RobotOwner(Document):
    meta = {'collection': 'robot_owner'}
    login = StringField(primary_key=True)  # user login
    robots = ListField(StringField(), required=True)  # list of robots owned by the user
