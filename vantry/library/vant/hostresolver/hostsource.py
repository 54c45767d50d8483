"""`HostSource`: every prefix code of a host expression mapped to one
operation of a service client, with a cache per literal."""

import inspect

from api.grenlow import Grenlow, GrenlowHttpError, GrenlowNotFoundError
from api.hostrell import Hostrell

try:
    from api.grenlow import GrenlowBadRequest
except ImportError:
    GrenlowBadRequest = GrenlowHttpError
try:
    from api.quillan import Quillan
except ImportError:
    Quillan = None
try:
    from api.tolbe import TolbeResolver, TolbeServiceNotFoundError
except ImportError:
    TolbeResolver = None

    class TolbeServiceNotFoundError(Exception):
        pass
try:
    from api.hollin_dns import HollinDNS, HollinHostResolver
except ImportError:
    HollinDNS = HollinHostResolver = None
try:
    from api.pingard import PingardResolver
except ImportError:
    PingardResolver = None
try:
    from api.tessaly import TessalyResolver
except ImportError:
    TessalyResolver = None
try:
    from api.vondel import VondelResolver
except ImportError:
    VondelResolver = None

__all__ = ["HostSource", "splitTags", "splitLocation"]

_MTN_FALLBACK_ERRORS = (GrenlowNotFoundError, GrenlowBadRequest, GrenlowHttpError, TolbeServiceNotFoundError)


def splitTags(name):
    """(text before the first "?", set of the comma-separated items up to the
    next "?", or None)."""
    if "?" not in name:
        return name, None
    head, rest = name.split("?", 1)
    return head, set(rest.split("?", 1)[0].split(","))


def splitLocation(name):
    if "?" not in name:
        return name, None
    head, rest = name.split("?", 1)
    return head, rest.split("?", 1)[0]


def _split(text, sep):
    if sep in text:
        head, tail = text.split(sep, 1)
        return head, tail
    return text, None


def _make(cls, **kwargs):
    if cls is None:
        return None
    try:
        return cls(**kwargs)
    except TypeError:
        return cls()


def _serviceOfConfiguration(configuration):
    index = configuration.rfind("-")
    return configuration if index <= 0 else configuration[:index]


class HostSource(object):
    def __init__(self, hostrell=None, grenlow=None, tolbe=None, hollin_dns=None, quillan=None, pingard=None,
                 tessaly=None, vondel=None, hollin=None, vondel_use_sd_resolver=None, use_service_resolve_policy=None):
        self.hostrell = hostrell or Hostrell()
        self.grenlow = grenlow or Grenlow()
        self.tolbe = tolbe or _make(TolbeResolver, use_service_resolve_policy=use_service_resolve_policy)
        self.hollin_dns = hollin_dns or _make(HollinDNS)
        self.quillan = quillan or _make(Quillan)
        self.pingard = pingard or _make(PingardResolver)
        self.tessaly = tessaly or _make(TessalyResolver)
        self.vondel = vondel or _make(VondelResolver, use_sd_resolver=vondel_use_sd_resolver)
        self.hollin = hollin or _make(HollinHostResolver)
        self.cache = {}
        self.sources = {
            "K": lambda n: self.hostrell.hosts_by_group(n),
            "k": lambda n: self.hostrell.hosts_by_tag(n),
            "P": lambda n: self.hostrell.hosts_by_project(n),
            "D": lambda n: self.hostrell.hosts_by_dc(n),
            "G": self._grenlow,
            "W": self._client("quillan", "get_hosts"),
            "w": self._client("quillan", "get_hosts_by_tag"),
            "t": self._switch,
            "f": self._family,
            "C": self._configuration,
            "d": self._client("pingard", "get_hosts_by_dc"),
            "l": self._client("pingard", "get_hosts_by_line"),
            "M": self._mtns,
            "m": self._slaveMtns,
            "O": self._client("hollin_dns", "resolve_hosts"),
            "o": self._hollin,
            "z": self._tessaly,
            "V": self._client("vondel", "get_pods"),
            "p": self._client("vondel", "get_pods_ex"),
            "b": self._client("vondel", "get_boxes"),
            "I": lambda n: [],
            "S": lambda n: [],
            "s": lambda n: [],
        }

    def _client(self, attr, method):
        def call(name):
            client = getattr(self, attr)
            operation = getattr(client, method, None) if client is not None else None
            return list(operation(name)) if operation is not None else []
        return call

    def _grenlow(self, name):
        head, tags = splitTags(name)
        group, tag = _split(head, ":")
        return self.grenlow.get_hosts(group, tag, tags)

    def _switch(self, name):
        operation = getattr(self.quillan, "get_hosts_by_switch", None) if self.quillan is not None else None
        if operation is None:
            return []
        switch, count = _split(name, ":")
        return operation(switch, int(count) if count is not None else None)

    def _family(self, name):
        if self.tolbe is None:
            return []
        head, tags = splitTags(name)
        service, configuration = _split(head, ":")
        return self.tolbe.get_hosts(service, configuration, tags)

    def _configuration(self, name):
        if self.tolbe is None:
            return []
        configuration, tags = splitTags(name)
        return self.tolbe.get_hosts(_serviceOfConfiguration(configuration), configuration, tags)

    def _mtns(self, name):
        head, tags = splitTags(name)
        group, tag = _split(head, ":")
        clients = [self.grenlow]
        if self.tolbe is not None:
            clients = [self.grenlow, self.tolbe] if group == group.upper() else [self.tolbe, self.grenlow]
        try:
            return clients[0].get_mtns(group, tag, tags)
        except _MTN_FALLBACK_ERRORS:
            if len(clients) < 2:
                raise
            return clients[1].get_mtns(group, tag, tags)

    def _slaveMtns(self, name):
        head, tags = splitTags(name)
        group, tag = _split(head, ":")
        return self.grenlow.get_slave_mtns(group, tag, tags)

    def _hollin(self, name):
        if self.hollin is None:
            return []
        head, dc = splitLocation(name)
        head, state = _split(head, ":")
        installation, segment = _split(head, ".")
        return self.hollin.resolve_hosts(installation, segment, state, dc)

    def _tessaly(self, name):
        if self.tessaly is None:
            return []
        head, location = splitLocation(name)
        service, servant = _split(head, ":")
        try:
            return self.tessaly.get_hosts(service, servant, location)
        except TypeError:
            if len(inspect.signature(self.tessaly.get_hosts).parameters) >= 3:
                raise
            return self.tessaly.get_hosts(service, servant)

    def get_hosts_by_groups(self, groups):
        result = set()
        for literal in groups:
            key = str(literal)
            if key not in self.cache:
                source = self.sources.get(literal.prefix)
                if source is None:
                    raise Exception("Impossible happened: HostSource got unknown prefix '{0}'".format(literal.prefix))
                self.cache[key] = list(source(literal.name))
            result.update(self.cache[key])
        return result

    getHostsByGroups = get_hosts_by_groups
