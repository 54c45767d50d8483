"""drovik.common.patterns: properties, singletons, caches, records and registries."""

import threading

import pytest

from drovik.common import patterns


def test_classproperty_and_singleton_classproperty():
    calls = []

    class Base(object):
        name = patterns.classproperty(lambda cls: cls.__name__)
        once = patterns.singleton_classproperty(lambda cls: calls.append(cls) or cls.__name__)

    class Derived(Base):
        pass

    assert Base.name == "Base" and Derived.name == "Derived" and Derived().name == "Derived"
    assert Derived.once == "Derived"
    assert Base.once == "Derived" and Base().once == "Derived"
    assert calls == [Derived]
    assert patterns.is_classproperty(Derived, "name") is Base.__dict__["name"]
    assert patterns.is_classproperty(Derived, "missing") is None


def test_singleton_property_per_instance_and_per_class():
    calls = []

    class Thing(object):
        @patterns.singleton_property
        def value(self):
            calls.append(self)
            return len(calls)

    a, b = Thing(), Thing()
    assert (a.value, a.value, b.value) == (1, 1, 2)
    assert a.__dict__["value"] == 1
    del a.value
    assert a.value == 3
    assert isinstance(Thing.value, patterns.singleton_property)

    class Meta(type):
        @patterns.singleton_property
        def shared(cls):
            calls.append(cls)
            return cls.__name__

    class One(metaclass=Meta):
        pass

    class Two(metaclass=Meta):
        pass

    assert One.shared == "One" and Two.shared == "One"


def test_singleton_meta_keeps_one_instance():
    class Service(metaclass=patterns.SingletonMeta):
        def __init__(self, value):
            self.value = value
            self.again = Service(value + 1)  # re-entrant: the same object

    first = Service(1)
    assert Service(2) is first and first.again is first and first.value == 1
    assert Service.instance is first
    assert Service.tag == "_" + __name__ + "_Service__instance"
    with pytest.raises(AttributeError, match="Cannot set instance because it already exists"):
        Service.instance = object()
    del Service.instance
    assert Service.instance is None
    assert Service(5).value == 5


def test_thread_safe_singleton_is_built_once_under_contention():
    built = []
    barrier = threading.Barrier(8)

    class Pool(metaclass=patterns.ThreadSafeSingletonMeta):
        def __init__(self):
            built.append(self)

    results = []

    def make():
        barrier.wait()
        results.append(Pool())

    threads = [threading.Thread(target=make) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) == 1
    assert all(r is built[0] for r in results)


def test_thread_local_meta_one_instance_per_thread_and_arguments():
    class Conn(metaclass=patterns.ThreadLocalMeta):
        def __init__(self, host, port=0):
            self.host = host

    here = Conn("a", port=1)
    assert Conn("a", port=1) is here
    assert Conn("b", port=1) is not here
    other = []
    t = threading.Thread(target=lambda: other.append(Conn("a", port=1)))
    t.start()
    t.join()
    assert other[0] is not here


def test_ttl_cache_expires(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(patterns.time, "time", lambda: now[0])
    source = {"value": 1}

    @patterns.ttl_cache(10)
    def read(key, scale=1):
        return source["value"] * scale

    assert read("k") == 1
    source["value"] = 2
    now[0] += 9.9
    assert read("k") == 1
    assert read("k", scale=3) == 6
    now[0] += 0.2
    assert read("k") == 2
    assert len(read.cache) == 2

    shared = {}
    calls = []
    cached = patterns.ttl_cache(10, external_cache=shared, ignore_kws=True)(lambda x, y=0: calls.append(y) or y)
    assert cached(1, y=5) == 5 and cached(1, y=6) == 5
    assert list(shared) == [((1,), ())]

    forever = patterns.singleton(lambda: calls.append("f") or len(calls))
    now[0] += 1e9
    assert forever() == forever()


class Point(patterns.Abstract):
    __slots__ = ("x", "tags", "label")
    __defs__ = (0, [], None)


def test_abstract_record_fills_converts_and_copies():
    p = Point(x="7")
    q = Point(3, label="q")
    assert p.x == 7 and q.x == 3 and q.label == "q" and p.label is None
    p.tags.append("t")
    assert q.tags == []
    assert list(q) == [("x", 3), ("tags", []), ("label", "q")]
    assert q == [("x", 3), ("tags", []), ("label", "q")]
    assert repr(q) == "Point{'x': 3, 'tags': [], 'label': 'q'}"
    assert q.copy() == q and q.copy() is not q
    assert list(q.itervalues()) == [3, [], "q"]


def test_named_tuple_declarations():
    class Pair(patterns.NamedTuple):
        __slots__ = ("left", "right")
        __defs__ = (1, 2)
        KIND = "pair"

        def total(self):
            return self.left + self.right

    assert Pair() == (1, 2) and Pair(5).total() == 7 and Pair.KIND == "pair"
    assert Pair.__name__ == "Pair" and Pair._fields == ("left", "right")

    cases = [
        ({}, TypeError, "`__slots__` must be defined"),
        ({"__slots__": ("a",), "__defs__": (1, 2)}, TypeError, "same length"),
        ({"__slots__": ("a",), "__defs__": ([],)}, TypeError, "unhashable"),
        ({"__slots__": ("a",), "_make": None}, AttributeError, "Cannot overwrite NamedTuple attribute _make"),
    ]
    for body, error, text in cases:
        with pytest.raises(error, match=text):
            patterns.NamedTupleMeta("Bad", (patterns.NamedTuple,), dict(body))


def test_namedlist():
    Row = patterns.namedlist("Row", "a b")
    row = Row([1, 2])
    row.b = 5
    assert row == [1, 5] and row.a == 1 and Row._fields == ("a", "b")
    assert repr(row) == "Row(a=1, b=5)"
    assert not hasattr(row, "__dict__")


def test_api_registry():
    class Base(metaclass=patterns.Api):
        @patterns.ApiMeta.register
        @staticmethod
        def ping():
            return "pong"

        @patterns.ApiMeta.register
        @classmethod
        def name(cls):
            return cls.__name__

        def plain(self):
            pass

    class Child(Base):
        @classmethod
        def name(cls):  # no longer an API method
            return "child"

    assert Base.api_methods == frozenset(["ping", "name"])
    assert Child.api_methods == frozenset(["ping"])
    assert patterns.Api["Child"] is Child
    assert ("Base", Base) in list(patterns.Api)
    with pytest.raises(AssertionError):
        patterns.ApiMeta.register(lambda: None)
