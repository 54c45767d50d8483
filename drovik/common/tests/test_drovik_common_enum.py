"""drovik.common.enum: string enumerations and group enumerations."""

import pytest

from drovik.common.enum import Enum, GroupEnum


class Fruit(Enum):
    APPLE = None
    ORANGE = "plum"
    helper = "not a member"


class Cat(Enum):
    Enum.lower_case()
    Enum.no_underscores()
    RUSSIAN_BLUE = None
    SIAMESE = None


class Kind(Enum):
    class Item(Enum.Item):
        pass

    SMALL = Item("a small one")
    LARGE = None


class Status(Enum):
    class Group(GroupEnum):
        DRAFT = None
        QUEUE = None
        WORK = None
        ALL = None
        DONE = None

    with Group.DRAFT:
        DRAFT = None
    with Group.WORK:
        PREPARING = None
        with Group.QUEUE:
            ENQUEUED = None
        EXECUTING = None
    FINISHED = None


Status.Group.ALL = list(Status)


class Ordered(Enum):
    Enum.preserve_order()
    Enum.lower_case()
    B = None
    A = None


def test_members_default_to_their_names():
    assert Fruit.APPLE == "APPLE"
    assert list(Fruit) == ["APPLE", "plum"]
    assert "plum" in Fruit and "ORANGE" not in Fruit and "not a member" not in Fruit
    assert Fruit.val2str("plum") == "ORANGE"
    assert list(Fruit.iteritems()) == [("APPLE", "APPLE"), ("ORANGE", "plum")]
    assert Fruit["ORANGE"] == "plum"
    assert Cat.RUSSIAN_BLUE == "russianblue" and list(Cat) == ["russianblue", "siamese"]
    assert list(Ordered) == ["b", "a"]


def test_lookup_failures_name_the_enumeration():
    with pytest.raises(KeyError, match=r"Enumerator '.*\.Fruit' does not contain key 'PEAR'"):
        Fruit["PEAR"]
    with pytest.raises(ValueError, match=r"Enumerator '.*\.Fruit' does not contain value 'pear'"):
        Fruit.val2str("pear")


def test_item_members_are_named_immutable_classes():
    assert Kind.SMALL == "SMALL" and Kind.SMALL.__name__ == "SMALL"
    assert Kind.SMALL.__doc__ == "a small one" and issubclass(Kind.SMALL, Kind.Item)
    assert str(Kind.SMALL) == "SMALL" and hash(Kind.SMALL) == hash("SMALL")
    assert Kind.SMALL < "T" and Kind.SMALL > "R" and Kind.SMALL != "LARGE"
    assert "SMALL" in Kind
    with pytest.raises(AttributeError, match="Object is immutable"):
        Kind.SMALL.x = 1
    with pytest.raises(AttributeError, match="Object is immutable"):
        del Kind.SMALL.__doc__


def test_primary_groups_are_filled_by_blocks():
    groups = Status.Group
    assert set(groups.WORK) == {"PREPARING", "ENQUEUED", "EXECUTING"}
    assert set(groups.QUEUE) == {"ENQUEUED"}
    assert set(groups.DRAFT) == {"DRAFT"}
    assert groups.WORK.primary and not groups.ALL.primary and not groups.DONE.primary
    assert set(groups.ALL) == {"DRAFT", "PREPARING", "ENQUEUED", "EXECUTING", "FINISHED"}
    assert list(Status) == ["DRAFT", "PREPARING", "ENQUEUED", "EXECUTING", "FINISHED"]


def test_groups_compare_by_name():
    groups = Status.Group
    assert groups.WORK == "WORK" and hash(groups.WORK) == hash("WORK")
    assert "WORK" in groups and groups.QUEUE in groups and "NOPE" not in groups
    with pytest.raises(AttributeError, match="Object is immutable"):
        groups.WORK.primary = False
    joined = groups.QUEUE + groups.DRAFT
    assert joined == "QUEUE+DRAFT" and set(joined) == {"ENQUEUED", "DRAFT"}
    assert set(groups.QUEUE | ["X"]) == {"ENQUEUED", "X"}


def test_secondary_groups_are_set_once():
    with pytest.raises(AttributeError, match="Group cannot be modified"):
        Status.Group.ALL = ["DRAFT"]
    Status.Group.DONE = ["FINISHED"]
    assert set(Status.Group.DONE) == {"FINISHED"}


def test_expand_and_collapse():
    groups = Status.Group
    assert groups.expand("WORK", "FINISHED") == {"PREPARING", "ENQUEUED", "EXECUTING", "FINISHED"}
    assert groups.expand(groups.QUEUE, ["DRAFT"]) == {"ENQUEUED", "DRAFT"}
    assert groups.QUEUE.expand() == {"ENQUEUED"}

    class Task(Enum):
        class Group(GroupEnum):
            RUN = None
            END = None
            ANY = None

        with Group.RUN:
            STARTING = None
            RUNNING = None
        with Group.END:
            DONE = None

    Task.Group.ANY = Task.Group.RUN + Task.Group.END
    assert Task.Group.collapse("STARTING", "RUNNING", "OTHER") == {"RUN", "OTHER"}
    assert Task.Group.collapse(Task.Group.ANY) == {"RUN", "END"}
    assert Task.Group.collapse("RUNNING") == {"RUNNING"}
