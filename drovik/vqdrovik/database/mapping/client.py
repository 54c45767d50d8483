"""Stored documents: Client."""

from mongoengine import BinaryField, DateTimeField, EmbeddedDocumentField, IntField, ListField, StringField

from drovik.vqdrovik.database.mapping.base import Document, EmbeddedDocument, _utcnow


class Client(Document):
    meta = {'collection': 'client', 'indexes': [{"fields": ['tags', 'hostname']}]}

    class Hardware(EmbeddedDocument):

        class CPU(EmbeddedDocument):
            model = StringField(required=True)  # CPU model, for example "e5-2660"
            # amount of CPU cores (including virtual in case of HyperThreading enabled)
            cores = IntField(min_value=0, required=True)

        cpu = EmbeddedDocumentField(CPU, required=True)  # CPU information
        ram = IntField(min_value=0, required=True)  # total amount of RAM
        disk_free = IntField(min_value=0, required=True)  # available disk space for tasks execution

    class Command(EmbeddedDocument):
        command = StringField()  # the command for the host
        author = StringField(default="")  # who gave it
        comment = StringField(default="")  # why

    hostname = StringField(primary_key=True, min_length=1)  # first part of the host's fully qualified domain name
    updated = DateTimeField(required=True, default=_utcnow)  # time of last information update
    platform = StringField(required=True)  # agent's platform (i.e., operating system) information
    hardware = EmbeddedDocumentField(Hardware, required=True)  # agent's hardware information
    reloading = ListField(StringField())  # stack of service commands for agent
    # stack of service commands for agent with meta information
    pending_commands = ListField(EmbeddedDocumentField(Command))
    # pickled details: package revisions, tasks being executed, system information (job slots, kernel version, container capabilities)
    context = BinaryField()
    tags = ListField(StringField())  # tags, including tag groups
    pure_tags = ListField(StringField())  # tags only
    revision = IntField(required=True, default=0)  # revision to control session consistency

    @classmethod
    def tags_query(cls, tags):
        """A condition selecting the hosts that satisfy a client-tag query."""
        from mongoengine import Q
        from drovik.common.types.client import Tag
        query = tags if isinstance(tags, Tag.Query) else Tag.Query(tags)
        condition = None
        for conjunction in query:
            positive = [str(t) for t in conjunction if not str(t).startswith(Tag.Query.NOT)]
            negative = [str(t)[len(Tag.Query.NOT):] for t in conjunction if str(t).startswith(Tag.Query.NOT)]
            part = Q(tags__all=positive) if positive else Q()
            if negative:
                part &= Q(tags__nin=negative)
            condition = part if condition is None else condition | part
        return condition if condition is not None else Q()

    @property
    def info(self):
        """The host's reported context (plain data only)."""
        cached = self.__dict__.get("_info")
        if cached is None:
            from drovik.common.data import loads_plain
            cached = loads_plain(self.context) if self.context else {}
            self.__dict__["_info"] = cached
        return cached

    @property
    def fqdn(self):
        return (self.info.get("system") or {}).get("fqdn")

    @property
    def tags_set(self):
        return set(self.tags or ())

    def _has(self, tag):
        return tag in self.tags_set

    @property
    def lxc(self):
        return self._has("LXC")

    @property
    def caddock(self):
        return self._has("CADDOCKD")

    @property
    def multislot(self):
        return self._has("MULTISLOT")

    @property
    def alive(self):
        import datetime
        from drovik.common.config import Registry
        limit = Registry().server.web.mark_client_as_dead_after
        return (datetime.datetime.utcnow() - self.updated).total_seconds() <= limit

    @property
    def available(self):
        if self.alive:
            return "ALIVE"
        return "DEAD" if self._has("MAINTENANCE") else "UNKNOWN"

    @property
    def ncpu(self):
        return self.hardware.cpu.cores if self.hardware and self.hardware.cpu else None

    @property
    def ram(self):
        return self.hardware.ram if self.hardware else None

    @property
    def model(self):
        return self.hardware.cpu.model if self.hardware and self.hardware.cpu else None

    @property
    def arch(self):
        from drovik.common.platform import get_arch_from_platform
        try:
            return get_arch_from_platform(self.platform)
        except ValueError:
            return None

    @property
    def platforms(self):
        """The platforms of the containers the host runs, when it runs any."""
        if not (self.lxc or self.caddock):
            return None
        from drovik.common.platform import LXC_PLATFORMS
        return list(LXC_PLATFORMS)

    @property
    def updated_timestamp(self):
        import calendar
        return calendar.timegm(self.updated.utctimetuple())
