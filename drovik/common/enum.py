"""String enumerations whose members default to their own names, and group
enumerations whose groups are filled by the members defined inside a block.

    class Color(Enum):
        Enum.lower_case()
        RED = None              # "red"
        DARK_BLUE = None        # "dark_blue"

    class Status(Enum):
        class Group(GroupEnum):
            ACTIVE = None
        with Group.ACTIVE:
            RUNNING = None
        STOPPED = None

    Status.Group.ACTIVE == "ACTIVE"; "RUNNING" in Status.Group.ACTIVE
"""

import sys
import threading
from collections import abc as _abc


def _is_member_name(name):
    return isinstance(name, str) and name.isupper()


class _Namespace(dict):
    """Class-body namespace of enumerations: remembers the transformation flags and
    the order in which upper-case names are first mentioned."""

    def __init__(self):
        super(_Namespace, self).__init__()
        self.lower_case = False
        self.no_underscores = False
        self.preserve_order = False
        self.mentions = []
        self._mentioned = set()

    def _mention(self, key):
        if _is_member_name(key) and key not in self._mentioned:
            self._mentioned.add(key)
            self.mentions.append(key)

    def __getitem__(self, key):
        value = super(_Namespace, self).__getitem__(key)
        self._mention(key)
        return value

    def __setitem__(self, key, value):
        self._mention(key)
        super(_Namespace, self).__setitem__(key, value)

    def transform(self, name):
        if self.lower_case:
            name = name.lower()
        if self.no_underscores:
            name = name.replace("_", "")
        return name


def _calling_namespace(depth=2):
    """The namespace of the class body that called the caller."""
    namespace = sys._getframe(depth).f_locals
    if not isinstance(namespace, _Namespace):
        raise RuntimeError("must be called in the body of an enumeration class")
    return namespace


class ItemMeta(type):
    """Item classes compare, hash and print by their name and are immutable."""

    def __call__(cls, doc=None):
        return ItemMeta(cls.__name__, (cls,), {"__doc__": doc, "__module__": cls.__module__})

    def __str__(cls):
        return cls.__name__

    def __repr__(cls):
        return cls.__name__

    def __hash__(cls):
        return hash(cls.__name__)

    def __eq__(cls, other):
        return cls.__name__ == str(other)

    def __ne__(cls, other):
        return cls.__name__ != str(other)

    def __lt__(cls, other):
        return cls.__name__ < str(other)

    def __gt__(cls, other):
        return cls.__name__ > str(other)

    def __le__(cls, other):
        return cls.__name__ <= str(other)

    def __ge__(cls, other):
        return cls.__name__ >= str(other)

    def __setattr__(cls, name, value):
        raise AttributeError("Object is immutable")

    def __delattr__(cls, name):
        raise AttributeError("Object is immutable")


class Item(metaclass=ItemMeta):
    """Base of class-valued enumeration members."""


class EnumMeta(type):
    @classmethod
    def __prepare__(mcs, name, bases, **kwargs):
        return _Namespace()

    def __new__(mcs, name, bases, namespace, **kwargs):
        attrs = dict(namespace)
        item_base = attrs.get("Item")
        if item_base is None:
            for base in bases:
                item_base = getattr(base, "Item", None)
                if item_base is not None:
                    break
        own_names = [key for key in attrs if _is_member_name(key)]
        mcs._fill_values(attrs, own_names, namespace, item_base)
        cls = super(EnumMeta, mcs).__new__(mcs, name, bases, attrs, **kwargs)
        if namespace.preserve_order:
            ordered = [key for key in namespace.mentions if key in attrs]
            ordered += [key for key in own_names if key not in ordered]
        else:
            ordered = own_names
        inherited = []
        for base in reversed(cls.__mro__[1:]):
            for key in base.__dict__.get("_member_names_", ()):
                if key not in inherited and key not in ordered:
                    inherited.append(key)
        type.__setattr__(cls, "_member_names_", tuple(inherited + ordered))
        mcs._after_create(cls, own_names)
        return cls

    @staticmethod
    def _fill_values(attrs, names, namespace, item_base):
        for key in names:
            value = attrs[key]
            if value is None:
                attrs[key] = namespace.transform(key)
            elif item_base is not None and isinstance(value, type) and issubclass(value, item_base):
                attrs[key] = ItemMeta(key, (value,), {"__doc__": value.__doc__, "__module__": None})

    @classmethod
    def _after_create(mcs, cls, own_names):
        pass

    def _members(cls):
        for key in cls._member_names_:
            value = getattr(cls, key, None)
            if value is not None:
                yield key, value

    def __iter__(cls):
        return iter([value for _, value in cls._members()])

    def __len__(cls):
        return len(list(cls._members()))

    def __contains__(cls, value):
        return any(member == value for _, member in cls._members())

    def __getitem__(cls, key):
        if isinstance(key, str) and key in cls._member_names_:
            value = getattr(cls, key, None)
            if value is not None:
                return value
        raise KeyError("Enumerator '{}.{}' does not contain key {!r}".format(cls.__module__, cls.__name__, key))

    def iteritems(cls):
        return iter(list(cls._members()))

    def val2str(cls, value):
        for key, member in cls._members():
            if member == value:
                return key
        raise ValueError("Enumerator '{}.{}' does not contain value {!r}".format(cls.__module__, cls.__name__, value))


class Enum(metaclass=EnumMeta):
    """String enumeration: upper-case attributes are the members; a member declared
    as None takes its own name (see lower_case, no_underscores)."""

    Item = Item

    @staticmethod
    def lower_case():
        """In a class body: members declared as None take their lower-cased name."""
        _calling_namespace().lower_case = True

    @staticmethod
    def no_underscores():
        """In a class body: members declared as None take their name without underscores."""
        _calling_namespace().no_underscores = True

    @staticmethod
    def preserve_order():
        """In a class body: iteration follows the order in which names are first mentioned."""
        _calling_namespace().preserve_order = True


class _BlockState(threading.local):
    def __init__(self):
        self.stack = []


_blocks = _BlockState()


def _flatten(items):
    for item in items:
        if isinstance(item, (str, bytes)) or not isinstance(item, _abc.Iterable):
            yield item
        else:
            for sub in item:
                yield sub


class Group(frozenset):
    """An immutable set of member values named after its attribute; compares and
    hashes by its name. `with group:` in an enumeration body fills it with the
    members defined inside the block."""

    def __new__(cls, name, items=(), owner=None, item_cls=None, primary=False):
        self = super(Group, cls).__new__(cls, items)
        object.__setattr__(self, "_name", str(name))
        object.__setattr__(self, "_owner", owner)
        object.__setattr__(self, "item_cls", item_cls)
        object.__setattr__(self, "primary", primary)
        return self

    def __init__(self, *args, **kwargs):
        pass

    @property
    def name(self):
        return self._name

    def __str__(self):
        return self._name

    def __repr__(self):
        return self._name

    def __hash__(self):
        return hash(self._name)

    def __eq__(self, other):
        return self._name == str(other)

    def __ne__(self, other):
        return self._name != str(other)

    def __setattr__(self, name, value):
        raise AttributeError("Object is immutable")

    def __delattr__(self, name):
        raise AttributeError("Object is immutable")

    def __reduce__(self):
        return (type(self), (self._name, frozenset(self), None, self.item_cls, self.primary))

    def _join(self, left, right):
        return Group(str(left) + "+" + str(right), set(_flatten([left])) | set(_flatten([right])), owner=self._owner)

    def __add__(self, other):
        return self._join(self, other)

    def __radd__(self, other):
        return self._join(other, self)

    __or__ = __add__
    __ror__ = __radd__

    def expand(self):
        if self._owner is not None:
            return self._owner.expand(self)
        return set(self)

    def __enter__(self):
        namespace = _calling_namespace()
        _blocks.stack.append((self, set(namespace.keys())))
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        group, before = _blocks.stack.pop()
        if exc_type is not None:
            return False
        namespace = _calling_namespace()
        items = []
        for key in list(namespace.keys()):
            if key in before or not _is_member_name(key):
                continue
            value = namespace[key]
            if value is None:
                value = namespace.transform(key)
            elif isinstance(value, type) and isinstance(value, ItemMeta):
                value = key
            items.append(value)
        owner = group._owner
        filled = type(group)(group._name, items, owner=owner, item_cls=group.item_cls, primary=True)
        if owner is not None:
            type.__setattr__(owner, group._name, filled)
        return False


class GroupEnumMeta(EnumMeta):
    @staticmethod
    def _fill_values(attrs, names, namespace, item_base):
        # Groups are made once the class exists (they know their owner).
        pass

    @classmethod
    def _after_create(mcs, cls, own_names):
        for key in own_names:
            value = cls.__dict__[key]
            if isinstance(value, Group):
                continue
            if isinstance(value, type) and isinstance(value, ItemMeta):
                item_cls = value
            else:
                item_cls = cls.__dict__.get("Item") or getattr(cls, "Item", Item)
            type.__setattr__(cls, key, cls.__group_class__(key, (), owner=cls, item_cls=item_cls))

    def __setattr__(cls, name, value):
        current = cls.__dict__.get(name)
        if isinstance(current, Group):
            if len(current):
                raise AttributeError("Group cannot be modified")
            value = cls.__group_class__(name, _flatten([value]), owner=cls, item_cls=current.item_cls)
        elif _is_member_name(name):
            value = cls.__group_class__(name, _flatten([value]), owner=cls, item_cls=getattr(cls, "Item", Item))
            type.__setattr__(cls, "_member_names_", cls._member_names_ + (name,))
        type.__setattr__(cls, name, value)

    def __contains__(cls, name):
        return any(group == name for group in cls)


class GroupEnum(Enum, metaclass=GroupEnumMeta):
    """Enumeration of groups; see Group. A subclass may make its groups of a
    subclass of Group (__group_class__)."""

    __group_class__ = Group

    @classmethod
    def expand(cls, *items):
        """The set of the items, each group name replaced by the group's items."""
        groups = {group.name: group for group in cls}
        result = set()
        for item in _flatten(items):
            group = groups.get(str(item))
            if group is not None:
                result.update(group)
            else:
                result.add(item)
        return result

    @classmethod
    def collapse(cls, *items):
        """The set of the items, each complete primary group replaced by its name."""
        result = set(_flatten(items))
        for group in cls:
            if group.primary and len(group) and all(item in result for item in group):
                result.difference_update(group)
                result.add(group.name)
        return result
