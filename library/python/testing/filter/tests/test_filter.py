import pytest

from library.python.testing.filter import filter as test_filter


@pytest.mark.parametrize(
    "filters, accepted, rejected",
    [
        (None, ["test_x.py", "anything.py"], []),
        ([], ["test_x.py"], []),
        (["test_x.py::test_a"], ["test_x.py"], ["test_y.py", "test_x.pyc"]),
        (["test_*::t"], ["test_x.py", "test_"], ["x_test.py"]),
        (["a.py", "b[1].py::t"], ["a.py", "b[1].py"], ["b1.py", "c.py"]),
        (["*"], ["x.py"], []),
    ],
)
def test_file_filter(filters, accepted, rejected):
    predicate = test_filter.make_py_file_filter(filters)
    for name in accepted:
        assert predicate(name), name
    for name in rejected:
        assert not predicate(name), name


@pytest.mark.parametrize(
    "filters, accepted, rejected",
    [
        (["test_x.py"], ["test_x.py::test_a", "test_x.py::Cls::t"], ["test_y.py::test_a"]),
        (["test_x.py::Cls::t[1]"], ["test_x.py::Cls::t[1]"], ["test_x.py::Cls::t1", "test_x.py::Cls::t[2]"]),
        (["*::t[*]"], ["a.py::t[1]", "b.py::C::t[x-y]"], ["a.py::t1"]),
    ],
)
def test_name_filter(filters, accepted, rejected):
    predicate = test_filter.make_name_filter(filters)
    for name in accepted:
        assert predicate(name), name
    for name in rejected:
        assert not predicate(name), name


def test_fix_filter_and_escaping():
    assert test_filter.fix_filter("test_x.py") == "test_x.py::*"
    assert test_filter.fix_filter("a::b") == "a::b"
    assert test_filter.fix_filter("a*") == "a*"
    assert test_filter.escape_for_fnmatch("t[1]") == "t&#91;1&#93;"
    assert test_filter.FilterException.mute is True
