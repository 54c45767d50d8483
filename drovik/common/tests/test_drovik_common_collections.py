"""drovik.common.collections: immutable and attribute dictionaries."""

import copy
import pickle

import pytest

from drovik.common.collections import (
    AttrDict, ImmutableAttrDict, ImmutableAttrOrderedDict, ImmutableDict, ImmutableOrderedDict,
)

CHANGES = [
    ("set item", lambda d: d.__setitem__("a", 2)),
    ("del item", lambda d: d.__delitem__("a")),
    ("set attr", lambda d: setattr(d, "a", 2)),
    ("clear", lambda d: d.clear()),
    ("pop", lambda d: d.pop("a")),
    ("popitem", lambda d: d.popitem()),
    ("setdefault", lambda d: d.setdefault("z", 1)),
    ("update", lambda d: d.update(z=1)),
]


@pytest.mark.parametrize("cls", [ImmutableDict, ImmutableOrderedDict, ImmutableAttrDict, ImmutableAttrOrderedDict])
@pytest.mark.parametrize("what, change", CHANGES, ids=[c[0] for c in CHANGES])
def test_immutable_dictionaries_refuse_changes(cls, what, change):
    d = cls({"a": 1})
    with pytest.raises(NotImplementedError):
        change(d)
    assert d == {"a": 1}


def test_ordered_dictionary_keeps_its_order():
    d = ImmutableOrderedDict([("z", 1), ("a", 2), ("m", 3)])
    assert list(d) == ["z", "a", "m"] and list(reversed(d)) == ["m", "a", "z"]
    assert d.keys() == ["z", "a", "m"] and d.values() == [1, 2, 3]
    assert d.items() == [("z", 1), ("a", 2), ("m", 3)]
    assert list(d.iteritems()) == d.items() and list(d.itervalues()) == [1, 2, 3] and list(d.iterkeys()) == d.keys()
    again = pickle.loads(pickle.dumps(d))
    assert type(again) is ImmutableOrderedDict and again.items() == d.items()
    assert copy.deepcopy(d).items() == d.items()


def test_attribute_dictionaries():
    d = AttrDict(a=1)
    d.b = 2
    assert d == {"a": 1, "b": 2} and d.a == 1
    del d.a
    assert d == {"b": 2}
    with pytest.raises(KeyError):
        d.missing
    assert copy.deepcopy(d) == d
    frozen = ImmutableAttrDict(a=1)
    assert frozen.a == 1
    with pytest.raises(NotImplementedError):
        frozen.a = 2
    ordered = ImmutableAttrOrderedDict([("y", 1), ("x", 2)])
    assert ordered.x == 2 and list(ordered) == ["y", "x"]
