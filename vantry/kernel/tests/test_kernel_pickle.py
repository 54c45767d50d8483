"""kernel.util.pickle: methods, lambdas, OSError by errno name, and the
unpickler's allow-list."""

import errno
import io
import os

import pytest

from kernel.util import pickle


class A(object):
    def __init__(self, value=1):
        self.value = value

    def __eq__(self, other):
        return type(self) is type(other) and self.value == other.value

    def __a(self):
        return "A"

    def getA(self):
        return self.__a

    def __b__(self):
        return "b"

    def b(self):
        return self.value


class B(A):
    def __a(self):
        return "B"

    def getB(self):
        return self.__a


def _roundTrip(obj):
    return pickle.loads(pickle.dumps(obj))


def test_bound_methods_round_trip():
    method = _roundTrip(A(5).b)
    assert method.__func__ is A.b and method.__self__ == A(5) and method() == 5


def test_private_methods_keep_their_class():
    b = B()
    fromB, fromA = _roundTrip(b.getB()), _roundTrip(b.getA())
    assert (fromB(), fromA()) == ("B", "A")
    assert fromB.__func__ is not fromA.__func__
    assert _roundTrip(b.__b__)() == "b"


def test_inherited_function_loads_as_the_defining_class():
    assert _roundTrip(B.b) is A.b


def test_clean_lambda_round_trips_with_its_modules():
    f = _roundTrip(lambda p, sep="/": os.path.join(p, "x"))
    assert f("a") == "a/x" and f.__defaults__ == ("/",)


def test_lambdas_with_closures_and_unreachable_functions_fail():
    y = 3
    with pytest.raises(pickle.PicklingError, match="Can't pickle closures, only clean lambda allowed: <lambda>"):
        pickle.dumps(lambda: y)

    def local():
        pass

    with pytest.raises(pickle.PicklingError, match="Can't pickle function object: local"):
        pickle.dumps(local)


def test_oserror_carries_the_errno_name():
    err = OSError(errno.EIO, "I/O error")
    assert type(err) is OSError
    data = pickle.dumps(err)
    assert err.errno == "EIO" and err.args == ("EIO", "I/O error")
    loaded = pickle.loads(data)
    assert loaded.errno == "EIO"
    assert pickle.string_of_errno(errno.EACCES) == "EACCES"
    assert pickle.errno_of_string("EACCES") == errno.EACCES and pickle.errno_of_string("NOPE") is None
    with pytest.raises(KeyError):
        pickle.string_of_errno(100000)
    subclass = _roundTrip(FileNotFoundError(errno.ENOENT, "x"))
    assert subclass.errno == errno.ENOENT


def test_old_exception_names_load_with_numbers():
    data = b"cexceptions\nIOError\n(S'EPERM'\nS'denied'\ntR."
    loaded = pickle.Unpickler(io.BytesIO(data)).load()
    assert type(loaded) is OSError and loaded.errno == errno.EPERM and loaded.args == (errno.EPERM, "denied")


def test_unpickler_loads_only_registered_globals():
    data = pickle.dumps(A(3))
    with pytest.raises(pickle.UnpicklingError, match="is not allowed"):
        pickle.Unpickler(io.BytesIO(data)).load()
    evil = b"cos\ngetpid\n(tR."
    with pytest.raises(pickle.UnpicklingError):
        pickle.Unpickler(io.BytesIO(evil)).load()
    pickle.register_unpickle_override(A.__module__, "A", A)
    assert pickle.Unpickler(io.BytesIO(data)).load() == A(3)
    pickle.register_unpickle_override(A.__module__, "A", B)
    assert type(pickle.Unpickler(io.BytesIO(data)).load()) is B


def test_highest_protocol_always():
    assert pickle.dumps(1, protocol=0)[1] == pickle.HIGHEST_PROTOCOL
    buffer = io.BytesIO()
    pickle.dump([1], buffer, 0)
    assert buffer.getvalue()[1] == pickle.HIGHEST_PROTOCOL
