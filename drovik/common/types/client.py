"""Execution hosts ("clients"): their tags and tag groups, the client-tag
expression language with its disjunctive normal form, and other client-side
enumerations.

    Tag.Query.cast("linux & ~multislot")      # [[LINUX, ~MULTISLOT]]
    Tag.LINUX | Tag.Group.OSX                 # a Query as well
    Tag.Query.predicates("LINUX")             # [({LINUX, GENERIC}, {SERVICE, ...})]
"""

import collections
import os
import re

from drovik.common.enum import Enum, EnumMeta, GroupEnum, Group, ItemMeta
from drovik.common.patterns import classproperty

CUSTOM_TAG_PREFIX = "CUSTOM_"
USER_TAG_PREFIX = "USER_"


class ServiceTokens(object):
    """Tokens with which the agent client opens the sessions of the service itself
    and of the taskbox. They are deployment settings without a built-in value,
    taken from the environment (DROVIK_SERVICE_TOKEN, DROVIK_TASKBOX_TOKEN)."""

    @classproperty
    def SERVICE_TOKEN(cls):
        return os.environ.get("DROVIK_SERVICE_TOKEN")

    @classproperty
    def TASKBOX_TOKEN(cls):
        return os.environ.get("DROVIK_TASKBOX_TOKEN")


class RejectionReason(Enum):
    SESSION_EXPIRED = None
    HOST_REJECTED = None
    HOST_REJECTED_NO_REASON = None
    RESTART_LIMIT_EXCEEDED = None
    ASSIGNED_TIMEOUT = None


class Command(Enum):
    CLEAR = None
    DELETE = None
    EXECUTE = None
    EXECUTE_PRIVILEGED = None
    EXECUTE_PRIVILEGED_CONTAINER = None
    IDLE = None
    RELEASE = None
    STOP = None
    SUSPEND = None
    TERMINATE = None


class ReloadCommand(Enum):
    """Reload commands in order of importance."""
    Enum.preserve_order()
    Enum.lower_case()
    SHUTDOWN = None
    RESET = None
    REBOOT = None
    POWEROFF = None
    RESTART = "reload"
    CLEANUP = None


class RemovableResources(Enum):
    Enum.preserve_order()
    Enum.lower_case()
    DELETED = None
    REPLICATED = None
    EXTRA = None


class ServiceActivity(Enum):
    Enum.lower_case()
    NONE = None
    CLEANUP = None
    RELOAD = None
    MAINTAIN = None


class ClientAvailability(Enum):
    Enum.lower_case()
    ALIVE = None
    DEAD = None
    UNKNOWN = None


class DiskStatus(Enum):
    Enum.lower_case()
    OK = None
    WARNING = None
    CRITICAL = None


Container = collections.namedtuple(
    "Container",
    ("platform", "executable", "rootfs", "name", "template", "instance", "no", "ip", "container_type",
     "resolvconf", "properties"),
)


class ContainerPlatforms(Enum):
    LUCID = "linux_ubuntu_10.04_lucid"
    PRECISE = "linux_ubuntu_12.04_precise"
    TRUSTY = "linux_ubuntu_14.04_trusty"
    XENIAL = "linux_ubuntu_16.04_xenial"
    BIONIC = "linux_ubuntu_18.04_bionic"
    FOCAL = "linux_ubuntu_20.04_focal"


# Queries -------------------------------------------------------------------

_PRIO_LITERAL, _PRIO_AND, _PRIO_OR = 0, -1, -2


def _negate(literal):
    return literal[1:] if literal.startswith(Query.NOT) else Query.NOT + literal


def _normal(conjunctions):
    return tuple(sorted({tuple(sorted({str(literal) for literal in conj})) for conj in conjunctions}))


def _default_prio(dnf):
    if len(dnf) > 1:
        return _PRIO_OR
    if dnf and len(dnf[0]) > 1:
        return _PRIO_AND
    return _PRIO_LITERAL


def _dnf_text(dnf):
    return " | ".join(" & ".join(conj) for conj in dnf)


_TOKEN = re.compile(r"""\s*(?:
    (?P<name>[A-Z_][A-Z0-9_]*)
  | (?P<op>[|&~()])
  | (?P<number>\d+(?:\.\d*)?(?:E[+-]?\d+)?|\.\d+)
  | (?P<string>'[^']*'?|"[^"]*"?)
  | (?P<comparison>==|!=|<=|>=|<>|<|>)
  | (?P<operator>\S)
)""", re.X)


def _tokens(text):
    """(kind, text) pairs; kinds other than name and op are outside the grammar."""
    pos = 0
    text = text.rstrip()
    while pos < len(text):
        match = _TOKEN.match(text, pos)
        pos = match.end()
        kind = match.lastgroup
        yield kind, match.group(kind)


class _Parser(object):
    """Recursive descent over the grammar of client-tag expressions:
    expression = term {"|" term}; term = factor {"&" factor};
    factor = "~" factor | name | "(" expression ")".
    The result is a tree of ("name", n), ("not", x), ("and", [x...]), ("or", [x...]);
    nothing is evaluated here."""

    def __init__(self, text):
        self.text = text
        self.tokens = list(_tokens(text))
        for index, (kind, token) in enumerate(self.tokens):
            if kind == "op" and token == "(" and index and self.tokens[index - 1][0] == "name":
                self._invalid("call", self.tokens[index - 1][1] + "(...)")
            if kind not in ("name", "op"):
                self._invalid(kind, token)
        self.pos = 0

    @staticmethod
    def _invalid(kind, token):
        raise ValueError("invalid token in client_tag expression: {} {!r}".format(kind, token))

    def _syntax(self):
        raise ValueError("syntax error in client_tag expression: {}".format(self.text))

    def _peek(self):
        return self.tokens[self.pos][1] if self.pos < len(self.tokens) else None

    def _next(self):
        if self.pos >= len(self.tokens):
            self._syntax()
        token = self.tokens[self.pos]
        self.pos += 1
        return token

    def parse(self):
        try:
            tree = self._expression()
        except RecursionError:
            self._syntax()
        if self.pos != len(self.tokens):
            self._syntax()
        return tree

    def _expression(self):
        terms = [self._term()]
        while self._peek() == "|":
            self.pos += 1
            terms.append(self._term())
        return terms[0] if len(terms) == 1 else ("or", terms)

    def _term(self):
        factors = [self._factor()]
        while self._peek() == "&":
            self.pos += 1
            factors.append(self._factor())
        return factors[0] if len(factors) == 1 else ("and", factors)

    def _factor(self):
        kind, token = self._next()
        if kind == "name":
            return ("name", token)
        if token == "~":
            return ("not", self._factor())
        if token == "(":
            inner = self._expression()
            if self._next()[1] != ")":
                self._syntax()
            return inner
        self._syntax()


class Query(object):
    """A client-tag expression in disjunctive normal form: a sorted tuple of
    distinct conjunctions, each a sorted tuple of distinct literals (a tag or group
    name, or such a name prefixed by NOT), with the text it prints and its
    precedence (0 literal or negation, -1 conjunction, -2 disjunction)."""

    NOT = "~"

    def __init__(self, dnf=()):
        if isinstance(dnf, str):
            other = self.cast(dnf)
            dnf, text, prio = other._dnf, other._text, other._prio
        elif isinstance(dnf, Query) or _is_tag_or_group(dnf):
            other = dnf.query
            dnf, text, prio = other._dnf, other._text, other._prio
        else:
            dnf = _normal(dnf)
            text, prio = _dnf_text(dnf), _default_prio(dnf)
        self._dnf, self._text, self._prio = dnf, text, prio

    @classmethod
    def _make(cls, dnf, text, prio):
        query = cls.__new__(cls)
        query._dnf, query._text, query._prio = _normal(dnf), text, prio
        return query

    @classmethod
    def literal(cls, name):
        return cls._make(((name,),), name, _PRIO_LITERAL)

    @classmethod
    def cast(cls, src):
        """Parses and evaluates the text of an expression (case-insensitive)."""
        text = str(src).upper()
        tree = _Parser(text).parse()
        try:
            return cls._evaluate(tree)
        except ValueError:
            raise
        except Exception as ex:
            raise ValueError("invalid client tag expression: {}".format(ex))

    @classmethod
    def _evaluate(cls, node):
        kind, value = node
        if kind == "name":
            if not Tag.is_name(value):
                raise ValueError("undefined client tag: {}".format(value))
            return cls.literal(value)
        if kind == "not":
            return ~cls._evaluate(value)
        items = [cls._evaluate(item) for item in value]
        result = items[0]
        for item in items[1:]:
            result = (result & item) if kind == "and" else (result | item)
        return result

    @staticmethod
    def _coerce(other):
        if isinstance(other, Query):
            return other
        if _is_tag_or_group(other):
            return other.query
        return None

    def __or__(self, other):
        other = self._coerce(other)
        if other is None:
            return NotImplemented
        dnf = _normal(self._dnf + other._dnf)
        if dnf == self._dnf:
            text = self._text
        elif dnf == other._dnf:
            text = other._text
        else:
            text = self._text + " | " + other._text
        return self._make(dnf, text, _PRIO_OR)

    def __ror__(self, other):
        other = self._coerce(other)
        return NotImplemented if other is None else other | self

    def __and__(self, other):
        other = self._coerce(other)
        if other is None:
            return NotImplemented
        dnf = _normal(a + b for a in self._dnf for b in other._dnf)
        if dnf == self._dnf:
            text = self._text
        elif dnf == other._dnf:
            text = other._text
        else:
            text = " & ".join(
                "(" + q._text + ")" if q._prio < _PRIO_AND else q._text for q in (self, other)
            )
        return self._make(dnf, text, _PRIO_AND)

    def __rand__(self, other):
        other = self._coerce(other)
        return NotImplemented if other is None else other & self

    def __invert__(self):
        # De Morgan: the product, over the conjunctions, of their negated literals.
        product = [()]
        for conj in self._dnf:
            product = [done + (_negate(literal),) for done in product for literal in conj]
        text = self.NOT + ("(" + self._text + ")" if self._prio < _PRIO_LITERAL else self._text)
        return self._make(product, text, _PRIO_LITERAL)

    def __eq__(self, other):
        other = self._coerce(other)
        return NotImplemented if other is None else self._dnf == other._dnf

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    def __hash__(self):
        return hash(self._dnf)

    def __bool__(self):
        return bool(self._dnf)

    def __iter__(self):
        return iter(self._dnf)

    def __len__(self):
        return len(self._dnf)

    def __repr__(self):
        return self._text

    __str__ = __repr__

    @property
    def query(self):
        return self

    @property
    def prio(self):
        return self._prio

    @property
    def text(self):
        return self._text

    def __getstate__(self):
        return self._text

    def __setstate__(self, state):
        parsed = self.cast(state)
        self._dnf, self._text = parsed._dnf, parsed._text
        self._prio = _PRIO_LITERAL if len(parsed._dnf) < 2 else _PRIO_OR

    def check(self):
        """Refuses expressions that no host or every host satisfies."""
        if not self._dnf:
            raise ValueError("Query expression is identically false")
        singles = {conj[0] for conj in self._dnf if len(conj) == 1}
        for conj in self._dnf:
            if all(_negate(literal) in singles for literal in conj):
                raise ValueError("Query expression is identically true")
        return self

    _predicates_cache = {}

    @classmethod
    def predicates(cls, tags, ignore_defaults=False):
        """(positive names, negative names) per conjunction of the expression,
        completed with the default tags of the groups the expression leaves open."""
        try:
            key = (tags, ignore_defaults)
            cached = cls._predicates_cache.get(key)
        except TypeError:
            key = cached = None
        if cached is not None:
            return list(cached)
        query = tags if isinstance(tags, Query) else cls(tags)
        conjunctions = list(query) or [()]
        result = []
        for conj in conjunctions:
            positive = {literal for literal in conj if not literal.startswith(cls.NOT)}
            negative = {literal[1:] for literal in conj if literal.startswith(cls.NOT)}
            negative.add(str(Tag.Group.SERVICE))
            custom = any(name in Tag.Group.CUSTOM for name in positive)
            if not ignore_defaults and not custom:
                for group in Tag.Group.defaults:
                    subgroups = {str(sub) for sub in group.subgroups}
                    if any(name in group or name in subgroups for name in positive):
                        continue
                    positive.update(str(name) for name in group.positive_defaults)
                    negative.update(str(name) for name in group.negative_defaults)
                negative.update(str(name) for name in Tag.negative_defaults if name not in positive)
                positive.update(str(name) for name in Tag.positive_defaults if name not in negative)
            result.append((frozenset(positive), frozenset(negative)))
        if key is not None:
            cls._predicates_cache[key] = tuple(result)
        return result


# Tags and groups -----------------------------------------------------------

class _Literal(object):
    """Tags and groups in expressions: each is the one-literal query of its name."""

    @property
    def query(self):
        return Query.literal(str(self))

    @property
    def prio(self):
        return _PRIO_LITERAL

    def __or__(self, other):
        return self.query | other

    def __ror__(self, other):
        return other | self.query

    def __and__(self, other):
        return self.query & other

    def __rand__(self, other):
        return other & self.query

    def __invert__(self):
        return ~self.query


class TagItemMeta(_Literal, ItemMeta):
    """Tag item classes: besides comparing by name, they combine into queries."""

    @property
    def doc(cls):
        return cls.__doc__

    def __iter__(cls):
        yield cls

    __hash__ = ItemMeta.__hash__


class TagItem(Enum.Item, metaclass=TagItemMeta):
    """A tag: doc, group_default (true, false or None: whether hosts of the tag's
    group carry it unless asked otherwise) and default (set by no tag)."""
    group_default = None
    default = None


def _tag(doc=None, group_default=None):
    return TagItemMeta("TagItem", (TagItem,), {"__doc__": doc, "group_default": group_default,
                                               "__module__": __name__})


class GroupItem(Enum.Item):
    """Item class of a tag group; `default` as for tags."""
    default = None


def _group(default=None, doc=None):
    return ItemMeta("GroupItem", (GroupItem,), {"__doc__": doc, "default": default, "__module__": __name__})


class TagGroup(_Literal, Group):
    """A group of tags; like tags it combines into queries."""

    def __new__(cls, name, items=(), owner=None, item_cls=None, primary=False):
        self = super(TagGroup, cls).__new__(cls, name, items, owner, item_cls, primary)
        for attr in ("subgroups", "positive_defaults", "negative_defaults"):
            object.__setattr__(self, attr, ())
        return self

    @property
    def default(self):
        return getattr(self.item_cls, "default", None)

    __hash__ = Group.__hash__


class _PrefixGroup(TagGroup):
    """A group of every tag whose name begins with a prefix (custom and user tags
    are made on demand, so membership goes by the name)."""

    def __contains__(self, item):
        return str(item).startswith(self.name + "_")


def _is_tag_or_group(value):
    return isinstance(value, TagGroup) or isinstance(value, TagItemMeta)


class TagGroupEnum(GroupEnum):
    __group_class__ = TagGroup


class TagMeta(EnumMeta):
    """Undeclared upper-case names with the custom or user prefix are valid tags,
    made on first use."""

    def __getattr__(cls, name):
        if name.isupper() and name.startswith((CUSTOM_TAG_PREFIX, USER_TAG_PREFIX)):
            made = cls.__dict__["_made_"]
            item = made.get(name)
            if item is None:
                item = made[name] = TagItemMeta(name, (TagItem,), {"__module__": None})
            return item
        raise AttributeError("Tag with name {!r} is not defined".format(name))


class Tag(Enum, metaclass=TagMeta):
    """Client tags; each tag's value is its name."""

    Enum.preserve_order()
    Item = TagItem
    _made_ = {}

    class Group(TagGroupEnum):
        PURPOSE = None
        VIRTUAL = None
        DENSITY = None
        OS = None
        CPU = None
        DISK = None
        NET = None
        SERVICE = None
        FEATURES = None
        VCS = None
        DC = None
        LINUX = None
        OSX = _group(default=False)
        INTEL = None
        AMD = None
        MULTISLOTS = _group(default=False)
        CUSTOM = None
        USER = None

    with Group.PURPOSE:
        GENERIC = _tag("generic clients", group_default=True)
        SERVER = _tag("service servers")
        STORAGE = _tag("storage hosts")
        POSTEXECUTE = _tag("hosts where the transient statuses STOPPING and RELEASING execute")
        CADDOCK = _tag("hosts with the container management system")
        ACCEPTANCE = _tag("hosts performing the acceptance of the service")
        VOID = _tag("defines an empty set of hosts")
        # dedicated host pools of teams and products
        BUILD_POOL = _tag("dedicated pool: builds")
        TEST_POOL = _tag("dedicated pool: tests")
        RELEASE_POOL = _tag("dedicated pool: releases")
        DATA_POOL = _tag("dedicated pool: data processing")
        ML_POOL = _tag("dedicated pool: machine learning")
        MEDIA_POOL = _tag("dedicated pool: media")
        MOBILE_POOL = _tag("dedicated pool: mobile applications")
        DESKTOP_POOL = _tag("dedicated pool: desktop applications")
        WEB_POOL = _tag("dedicated pool: web front ends")
        SEARCH_POOL = _tag("dedicated pool: search")
        ADS_POOL = _tag("dedicated pool: advertising")
        MAPS_POOL = _tag("dedicated pool: maps")
        MAIL_POOL = _tag("dedicated pool: mail")
        CLOUD_POOL = _tag("dedicated pool: cloud")
    with Group.VIRTUAL:
        LXC = _tag("tasks run in LXC containers")
        CADDOCKD = _tag("tasks run in containers of the container management system", group_default=False)
        OPENSTACK = _tag("OpenStack virtual machines")
    with Group.DENSITY:
        MULTISLOT = _tag("multi-slot host, 1 CPU, 8 GiB", group_default=False)
        CORES1 = _tag("1 CPU, 8 GiB")
        CORES4 = _tag("4 CPU, 16 GiB")
        CORES8 = _tag("8 CPU, 32 GiB")
        CORES12 = _tag("12 CPU")
        CORES16 = _tag("16 CPU")
        CORES24 = _tag("24 CPU")
        CORES32 = _tag("32 CPU")
        CORES56 = _tag("56 CPU")
        CORES64 = _tag("64 CPU")
        CORES80 = _tag("80 CPU")
    with Group.OS:
        LINUX_LUCID = _tag("Ubuntu 10.04")
        LINUX_PRECISE = _tag("Ubuntu 12.04")
        LINUX_TRUSTY = _tag("Ubuntu 14.04")
        LINUX_XENIAL = _tag("Ubuntu 16.04")
        LINUX_BIONIC = _tag("Ubuntu 18.04")
        LINUX_FOCAL = _tag("Ubuntu 20.04")
        OSX_MAVERICKS = _tag("OS X 10.9")
        OSX_YOSEMITE = _tag("OS X 10.10")
        OSX_EL_CAPITAN = _tag("OS X 10.11")
        OSX_SIERRA = _tag("macOS 10.12")
        OSX_HIGH_SIERRA = _tag("macOS 10.13")
        OSX_MOJAVE = _tag("macOS 10.14")
        OSX_CATALINA = _tag("macOS 10.15")
        OSX_BIG_SUR = _tag("macOS 10.16")
        OSX_MONTEREY = _tag("macOS 12")
        CYGWIN = _tag("Cygwin")
        FREEBSD = _tag("FreeBSD")
        WINDOWS = _tag("Windows host with a Linux subsystem", group_default=False)
    with Group.CPU:
        INTEL_E5_2683 = _tag()
        INTEL_E5_2683V4 = _tag()
        INTEL_E5_2650 = _tag()
        INTEL_E5_2650V2 = _tag()
        INTEL_E5_2660 = _tag()
        INTEL_E5_2660V1 = _tag()
        INTEL_E5_2660V4 = _tag()
        INTEL_E5_2667 = _tag()
        INTEL_E5_2667V2 = _tag()
        INTEL_E5_2667V4 = _tag()
        INTEL_X5675 = _tag()
        INTEL_GOLD_6230 = _tag()
        INTEL_GOLD_6230R = _tag()
        INTEL_GOLD_6338 = _tag()
        INTEL_E5645 = _tag()
        INTEL_E312XX = _tag()
        INTEL_3720QM = _tag()
        INTEL_4278U = _tag()
        INTEL_4578U = _tag()
        INTEL_8700B = _tag()
        AMD6176 = _tag()
        ARM = _tag()
        KVM = _tag()
        M1 = _tag("Apple M1", group_default=False)
    with Group.DISK:
        HDD = _tag()
        SSD = _tag()
    with Group.NET:
        IPV4 = _tag("the client has an IPv4 address")
        IPV6 = _tag("the client has an IPv6 address")
    with Group.SERVICE:
        NEW = _tag("new client")
        MAINTENANCE = _tag("client under maintenance")
    with Group.FEATURES:
        NEW_LAYOUT = _tag("new resource location layout")
        SQUASHFS_TASKS_IMAGE = _tag("experimental SquashFS tasks image")
        DYNAMIC_SLOTS = _tag("host with dynamic slots")
    with Group.VCS:
        TORVANE_HG = _tag("host has a current Mercurial cache of the monorepository")
    with Group.DC:
        # data centres of the deployment
        NTH = _tag("north data centre")
        STH = _tag("south data centre")
        EST = _tag("east data centre")
        WST = _tag("west data centre")
        UNK = _tag("unknown data centre")

    positive_defaults = frozenset()
    negative_defaults = frozenset()

    @classmethod
    def is_name(cls, name):
        """Whether `name` is a declared tag, a group or a custom or user tag name."""
        name = str(name)
        return (name in cls._member_names_ or name in cls.Group._member_names_
                or (name.isupper() and name.startswith((CUSTOM_TAG_PREFIX, USER_TAG_PREFIX))))

    @classmethod
    def filter(cls, tags, include_groups=True):
        """The known tags among `tags` (with custom and user tags) and, with
        include_groups, the names of the groups holding any of them."""
        kept = {str(tag) for tag in tags
                if str(tag) in cls._member_names_ or str(tag).startswith((CUSTOM_TAG_PREFIX, USER_TAG_PREFIX))}
        result = set(kept)
        if include_groups:
            for group in cls.Group:
                if any(tag in group for tag in kept):
                    result.add(group.name)
        return result


Tag.Query = Query


def _fill_groups():
    groups = Tag.Group
    groups.LINUX = [tag for tag in groups.OS if tag.startswith("LINUX")]
    groups.OSX = [tag for tag in groups.OS if tag.startswith("OSX")]
    groups.INTEL = [tag for tag in groups.CPU if tag.startswith("INTEL")]
    groups.AMD = [tag for tag in groups.CPU if tag.startswith("AMD")]
    groups.MULTISLOTS = [str(Tag.CORES1), str(Tag.CORES4), str(Tag.CORES8)]
    for name in ("CUSTOM", "USER"):
        type.__setattr__(groups, name, _PrefixGroup(name, (), owner=groups, item_cls=GroupItem))

    secondary = [group for group in groups if not group.primary and len(group)]
    defaults = []
    for group in groups:
        if not group.primary:
            continue
        subgroups = tuple(sub for sub in secondary if set(sub) <= set(group))
        positive = [tag for tag in group if getattr(Tag, tag).group_default is True]
        negative = [tag for tag in group if getattr(Tag, tag).group_default is False]
        positive += [sub.name for sub in subgroups if sub.default is True]
        negative += [sub.name for sub in subgroups if sub.default is False]
        if positive or negative:
            object.__setattr__(group, "subgroups", subgroups)
            object.__setattr__(group, "positive_defaults", tuple(positive))
            object.__setattr__(group, "negative_defaults", tuple(negative))
            defaults.append(group)
    type.__setattr__(groups, "defaults", tuple(defaults))


_fill_groups()
del _fill_groups
