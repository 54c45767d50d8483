import threading

import pytest

import library.python.func as func


def _counting(results=None):
    calls = []

    def f(*args):
        calls.append(args)
        if results is not None:
            return results.pop(0)
        return args

    return f, calls


@pytest.mark.parametrize(
    'sequence, computed',
    [
        # c evicts a, the second a evicts b
        ('abca', 'abca'),
        # reads never refresh an entry: a is evicted by c although read after b
        ('abac', 'abc'),
        ('abaca', 'abca'),
        ('aaaa', 'a'),
    ],
)
def test_memoize_limited_fifo(sequence, computed):
    f, calls = _counting()
    m = func.memoize(limit=2)(f)
    for arg in sequence:
        assert m(arg) == (arg,)
    assert [c[0] for c in calls] == list(computed)


def test_memoize_unlimited_and_errors():
    state = {'fail': True}
    calls = []

    @func.memoize()
    def f(x):
        """doc"""
        calls.append(x)
        if state['fail']:
            raise ValueError(x)
        return x * 2

    assert f.__name__ == 'f' and f.__doc__ == 'doc'
    with pytest.raises(ValueError):
        f(1)
    state['fail'] = False
    assert f(1) == 2 and f(1) == 2
    assert calls == [1, 1]
    with pytest.raises(TypeError):
        f(x=1)
    with pytest.raises(TypeError):
        f([1])


def test_memoize_limit_validation():
    with pytest.raises(AssertionError):
        func.memoize(limit=-1)
    f, calls = _counting()
    m = func.memoize(limit=0)(f)
    for i in range(100):
        m(i)
    for i in range(100):
        m(i)
    assert len(calls) == 100


def test_memoize_limited_raise_keeps_queue():
    state = {'fail': False}
    calls = []

    @func.memoize(limit=1)
    def f(x):
        calls.append(x)
        if state['fail']:
            raise RuntimeError()
        return x

    f('a')
    state['fail'] = True
    with pytest.raises(RuntimeError):
        f('b')
    state['fail'] = False
    f('a')
    assert calls == ['a', 'b']


def test_memoize_thread_local():
    f, calls = _counting()
    m = func.memoize(thread_local=True)(f)
    m(1)
    m(1)

    def run():
        m(1)
        m(1)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert len(calls) == 2


def test_memoize_computes_once_under_contention():
    calls = []
    barrier = threading.Barrier(8)

    @func.memoize()
    def slow(x):
        calls.append(x)
        return x

    def run():
        barrier.wait()
        slow(7)

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert calls == [7]


def test_memoize_recursion_on_other_key():
    @func.memoize()
    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    assert fib(30) == 832040


def test_lazy():
    f, calls = _counting(results=[10, 20])
    w = func.lazy(f)
    assert w(1) == 10
    assert w(2) == 10
    assert calls == [(1,)]

    attempts = []

    def flaky(x):
        attempts.append(x)
        if len(attempts) == 1:
            raise ValueError()
        return x

    w = func.lazy(flaky)
    with pytest.raises(ValueError):
        w(1)
    assert w(2) == 2 and w(3) == 2


def test_lazy_property():
    class A(object):
        calls = 0

        @func.lazy_property
        def _file_service(self):
            A.calls += 1
            return object()

    a = A()
    v = a._file_service
    assert a._file_service is v
    assert a._lazy__file_service is v
    assert A.calls == 1
    with pytest.raises(AttributeError):
        a._file_service = 1
    del a._lazy__file_service
    assert a._file_service is not v
    assert A().__dict__ == {}


def test_classproperties():
    class Base(object):
        calls = []

        @func.classproperty
        def name(cls):
            return cls.__name__

        @func.lazy_classproperty
        def cached(cls):
            Base.calls.append(cls.__name__)
            return cls.__name__

    class Early(Base):
        pass

    class Late(Base):
        pass

    assert Base.name == 'Base' and Early().name == 'Early'
    # a subclass read before the base computes its own value
    assert Early.cached == 'Early'
    assert Base.cached == 'Base'
    # afterwards the base's value is inherited
    assert Late.cached == 'Base'
    assert Base.calls == ['Early', 'Base']


@pytest.mark.parametrize(
    'fn, args, expected',
    [
        (func.map0, (str, None), None),
        (func.map0, (str, 5), '5'),
        (func.first, ([0, '', None, 3, 4],), 3),
        (func.first, ([],), None),
        (func.single, ([7],), 7),
        (func.stable_uniq, ([3, 1, 3, 2, 1],), [3, 1, 2]),
        (func.split, (range(5), lambda x: x % 2 == 0), ([0, 2, 4], [1, 3])),
        (func.flatten_dict, ({'a': {'b': 1, 'c': {'d': 2}}, 'e': 3},), {'a.b': 1, 'a.c.d': 2, 'e': 3}),
        (func.flatten_dict, ({'a': {'b': 1}}, '/'), {'a/b': 1}),
        (func.flatten_dict, ({'a': {}, 'b': 1},), {'b': 1}),
        (func.flatten_dict, (5,), {'': 5}),
        (func.flatten_dict, ({'a': 1}, '.', 'p'), {'p.a': 1}),
    ],
)
def test_helpers(fn, args, expected):
    assert fn(*args) == expected


@pytest.mark.parametrize('value', [[], [1, 2]])
def test_single_fails(value):
    with pytest.raises(Exception) as e:
        func.single(value)
    assert str(e.value) == 'Length of {} is not equal to 1'.format(value)


def test_compose():
    assert func.compose()(5) == 5
    f = lambda x: x + 1  # noqa: E731
    g = lambda x: x * 10  # noqa: E731
    h = lambda x: x - 3  # noqa: E731
    assert func.compose(f, g)(2) == 21
    assert func.compose(f, g, h)(5) == 21


def test_singleton():
    class A(metaclass=func.Singleton):
        def __init__(self, value):
            self.value = value

    class B(metaclass=func.Singleton):
        def __init__(self, value):
            self.value = value

    class C(A):
        pass

    a = A(1)
    assert A(2) is a and a.value == 1
    assert B(3).value == 3
    assert C(4) is not a and C(5).value == 4
    assert func.Singleton._instances[A] is a
