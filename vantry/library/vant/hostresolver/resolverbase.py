"""`ResolverBase`: evaluates the normal form of a host expression into
hosts, instances, shards or slots."""

import logging
import time

from kernel.util.functional import singleton
from library.vant.hostresolver.errors import HrHostCheckFailedError
from library.vant.hostresolver.expression import transform_literals
from library.vant.hostresolver.helpers import hostsDictsIntersection, hostsDictsUnion
from library.vant.hostresolver.parser import Parser

__all__ = ["ResolverBase", "usageLogger"]

_NO_RESTRICTION = None
_FILTER_INSTANCES = "KkPDOodlISs"
_FILTER_SLOTS = "KkPDOodl"


class _DropHandler(logging.Handler):
    def emit(self, record):
        pass


@singleton
def usageLogger():
    logger = logging.getLogger("resolver.metrics")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    try:
        from api.logger import VantryLoggingHandler
        handler = VantryLoggingHandler(app="hostresolver", filename="hostresolver.log")
    except Exception:
        handler = _DropHandler()
    handler.setLevel(logging.INFO)
    logger.addHandler(handler)
    return logger


def _userName():
    from kernel.util.sys.user import getUserName
    return getUserName()


def _splitService(name):
    """(service, configuration, tags) of an f literal."""
    head, tags = name, None
    if "?" in name:
        head, rest = name.split("?", 1)
        tags = set(rest.split(","))
    service, configuration = (head.split(":", 1) + [None])[:2] if ":" in head else (head, None)
    return service, configuration, tags


def _splitConfiguration(name):
    """(service, configuration, tags) of a C literal; service None when the
    configuration names none."""
    configuration, tags = name, None
    if "?" in name:
        configuration, rest = name.split("?", 1)
        tags = set(rest.split(","))
    index = configuration.rfind("-")
    return (configuration[:index] if index > 0 else None), configuration, tags


def _splitGroup(name):
    group, _, tag = name.partition(":")
    return group, tag or None


class ResolverBase(object):
    def __init__(self, host_source, check_host_name, no_tag, use_service_resolve_policy=None):
        self.parser = Parser()
        self.host_source = host_source
        self.check_host_name = check_host_name
        self.no_tag = no_tag
        self.use_service_resolve_policy = use_service_resolve_policy
        try:
            from api.tolbe import TolbeResolver
        except ImportError:
            self.tolbe = None
        else:
            try:
                self.tolbe = TolbeResolver(use_service_resolve_policy=use_service_resolve_policy)
            except TypeError:
                self.tolbe = TolbeResolver()
        from api.grenlow import Grenlow
        self.grenlow = Grenlow()

    # Preparation.
    def _prepare(self, command):
        dnf = self.parser.parse(command)

        def check(literal):
            if literal.prefix != "h":
                return literal
            checked = literal.copy()
            checked.name = self.check_host_name(literal.name)
            return checked
        dnf, errors = transform_literals(dnf, check)
        if errors:
            raise HrHostCheckFailedError(errors)
        literals = set()
        for clause in dnf.clauses:
            literals.update(str(l) for l in clause.positive_literals | clause.negative_literals)
        usageLogger().info("[%s] %s %s", _userName(), time.time(), " ".join(sorted(literals)))
        return dnf

    def _filter(self, clause, codes):
        raw = clause.get_positive_names_by_prefixes()["h"]
        groups = sorted(clause.get_p_literals_by_prefix_set(codes))
        if not raw and not groups:
            return _NO_RESTRICTION
        if len(raw) > 1:
            return set()
        if groups:
            hosts = self.host_source.get_hosts_by_groups([groups[0]])
            for group in groups[1:]:
                hosts &= self.host_source.get_hosts_by_groups([group])
            if raw:
                hosts &= raw
            return hosts
        return set(raw)

    def _negativeHosts(self, clause, codes):
        hosts = set(clause.get_negative_names_by_prefixes()["h"])
        negatives = sorted(clause.get_n_literals_by_prefix_set(codes))
        if negatives:
            hosts |= self.host_source.get_hosts_by_groups(negatives)
        return hosts

    # Hosts.
    def _clauseHosts(self, clause):
        codes = "".join(sorted(set(l.prefix for l in clause.positive_literals) - {"h"}))
        hosts = self._filter(clause, codes)
        if not hosts:
            return set()
        negativeCodes = "".join(sorted(set(l.prefix for l in clause.negative_literals) - {"h"}))
        return hosts - self._negativeHosts(clause, negativeCodes)

    def resolve_hosts(self, command):
        result = set()
        for clause in self._prepare(command).clauses:
            result |= self._clauseHosts(clause)
        return result

    # Instances.
    def _instancesOf(self, literal, hosts):
        name = literal.name
        if literal.prefix == "G":
            group, tag = _splitGroup(name)
            if hosts:
                return self.grenlow.get_instances(group, tag, self.no_tag, hosts)
            return self.grenlow.get_instances(group, tag, self.no_tag)
        if self.tolbe is None:
            return None
        if literal.prefix == "f":
            service, configuration, tags = _splitService(name)
        else:
            service, configuration, tags = _splitConfiguration(name)
            if service is None:
                return None
        if hosts:
            return self.tolbe.get_instances(service, configuration, hosts, tags)
        return self.tolbe.get_instances(service, configuration, tags=tags)

    def _clauseInstances(self, clause):
        if clause.positive_literals & clause.negative_literals:
            return {}
        hosts = self._filter(clause, _FILTER_INSTANCES)
        if hosts is not _NO_RESTRICTION and not hosts:
            return {}
        result = None
        for literal in sorted(clause.get_p_literals_by_prefix_set("GfC")):
            instances = self._instancesOf(literal, hosts)
            if instances is None:
                continue
            result = dict(instances) if result is None else hostsDictsIntersection(result, instances)
        if not result:
            return {}
        for host in self._negativeHosts(clause, _FILTER_INSTANCES):
            result.pop(host, None)
        negative = {}
        for literal in sorted(clause.get_n_literals_by_prefix_set("GfC")):
            instances = self._instancesOf(literal, None)
            if instances is not None:
                negative = hostsDictsUnion(negative, instances)
        for host in set(result) & set(negative):
            result[host] = set(result[host]) - set(negative[host])
        return dict((host, pairs) for host, pairs in result.items() if pairs)

    def resolve_instances(self, command):
        result = {}
        for clause in self._prepare(command).clauses:
            result = hostsDictsUnion(result, self._clauseInstances(clause))
        return result

    def resolve_shards(self, command):
        result = {}
        for host, pairs in self.resolve_instances(command).items():
            shards = set(shard for shard, _ in pairs if shard != "none")
            if shards:
                result[host] = shards
        return result

    # Slots.
    def _clauseSlots(self, clause):
        if clause.positive_literals & clause.negative_literals:
            return set()
        hosts = self._filter(clause, _FILTER_SLOTS)
        if hosts is not _NO_RESTRICTION and not hosts:
            return set()
        table = None
        for literal in sorted(clause.get_p_literals_by_prefix_set("f")):
            grouped = {}
            if self.tolbe is not None:
                service, configuration, tags = _splitService(literal.name)
                for slot in self.tolbe.get_slots(service, configuration, hosts, tags):
                    grouped.setdefault(slot[0], set()).add(slot)
            table = dict(grouped) if table is None else hostsDictsIntersection(table, grouped)
        if not table:
            return set()
        for host in self._negativeHosts(clause, _FILTER_SLOTS):
            table.pop(host, None)
        return set(slot for slots in table.values() for slot in slots)

    def resolve_slots(self, command):
        result = set()
        for clause in self._prepare(command).clauses:
            result |= self._clauseSlots(clause)
        return result
