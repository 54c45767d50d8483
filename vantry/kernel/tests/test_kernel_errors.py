"""kernel.util.errors: the base error's text, representation and pickling,
chained tracebacks and the assertion helpers."""

import pickle
import sys
import traceback

import pytest

from kernel.util.errors import (VantryBaseError, VantryError, formatException, getTraceback, raiseEx,
                                sAssert, sFail, saveTraceback, setTraceback)


class KeepsSecond(VantryBaseError):
    def __init__(self, first, second):
        VantryBaseError.__init__(self, second)
        self.first = first


@pytest.mark.parametrize("err, text", [
    (VantryBaseError(message="Some message for user %s from %s", *("bob", "home")),
     "Some message for user bob from home"),
    (VantryBaseError("bob", 3, message="Some message for user {0} from {what!r} {1!s} times", what="here"),
     "Some message for user bob from 'here' 3 times"),
    (VantryBaseError("x", message="plain"), "plain; args: ('x',)"),
    (VantryBaseError("x"), "args: ('x',)"),
    (VantryBaseError(message="100% %s"), "100% %s"),
    (VantryError("file {name} missing", name="a.txt"), "file {name} missing"),
    (VantryError("file {0} missing {name}", "a.txt", name="b"), "file a.txt missing b"),
])
def test_text(err, text):
    assert str(err) == text


def test_unformattable_message_never_fails():
    err = VantryBaseError("a", message=object())
    assert str(err).startswith("CANT FORMAT EXCEPTION (VantryBaseError: message:<object")


def test_args_keyword_is_refused():
    with pytest.raises(AssertionError):
        VantryBaseError(args=(1,))


def test_subclass_with_own_constructor_round_trips():
    err = KeepsSecond("xxx", "yyy")
    for e in (err, pickle.loads(pickle.dumps(err))):
        assert str(e) == "args: ('yyy',)"
        assert repr(e) == "KeepsSecond('yyy', message='')"
        assert e.first == "xxx" and e.args == ("yyy",)


def test_keyword_construction_round_trips():
    err = VantryBaseError(message="some message", a=None, b=5, c="x", d=[1])
    loaded = pickle.loads(pickle.dumps(err))
    assert str(loaded) == "some message" and repr(loaded) == "VantryBaseError(message='some message')"
    assert loaded.args == () and (loaded.a, loaded.b, loaded.c, loaded.d) == (None, 5, "x", [1])
    assert type(loaded.b) is int


def test_format_exception_of_a_plain_error_matches_the_interpreter():
    try:
        {}["missing"]
    except KeyError:
        assert formatException() == "".join(traceback.format_exception(*sys.exc_info()))
        assert formatException(asList=True)[0] == "Traceback (most recent call last):\n"


def test_format_exception_without_exception_fails():
    with pytest.raises(AssertionError, match="Exception info not available"):
        formatException(excInfo=(None, None, None))


def _innermost():
    raise IOError("disk gone")


def _outer():
    try:
        _innermost()
    except IOError as e:
        raiseEx(VantryError("outer failed"), e, "catching inner")


def _third():
    try:
        _outer()
    except VantryError as e:
        raiseEx(VantryError("third failed"), e, "catching inner+outer")


def test_three_chained_errors_print_as_one_traceback():
    try:
        try:
            _third()
        except VantryError as e:
            raiseEx(RuntimeError("final"), e, "catching ALL")
    except RuntimeError:
        text = formatException()
    lines = text.splitlines()
    assert lines[0] == "Traceback (most recent call last):" and lines[-1] == "RuntimeError: final"
    separators = [line for line in lines if line.startswith("  ---")]
    assert separators == [
        "  " + "-" * 27 + " catching ALL " + "-" * 27,
        "  " + "-" * 23 + " catching inner+outer " + "-" * 23,
        "  " + "-" * 26 + " catching inner " + "-" * 26,
    ]
    order = [text.index(name) for name in ("in test_three_chained", "in _third", "in _outer", "in _innermost")]
    assert order == sorted(order)
    assert "kernel/util/errors.py" not in text  # frames of raiseEx itself are cut


def test_title_line_puts_the_odd_dash_right():
    err = ValueError()
    try:
        raise err
    except ValueError:
        saveTraceback(err, "catching remote run")
    title = getTraceback(err)[0]
    assert title == "  " + "-" * 23 + " catching remote run " + "-" * 24 + "\n"


def _raiser(err):
    raise err


def test_saved_traceback_without_title_follows_the_header():
    err = KeyError("k")
    try:
        _raiser(err)
    except KeyError:
        saveTraceback(err)
    try:
        raise ValueError("other")
    except ValueError:
        pass
    lines = formatException(err, asList=True)
    assert lines[0] == "Traceback (most recent call last):\n"
    assert "in _raiser" in lines[-2] and "---" not in "".join(lines)
    assert lines[-1] == "KeyError: 'k'\n"


def _reraise(err):
    raise err.with_traceback(None)


def test_saved_block_travels_once_when_reraised():
    err = IOError("x")
    try:
        _raiser(err)
    except IOError:
        saveTraceback(err, "first save")
    for _ in range(2):
        try:
            _reraise(err)
        except IOError:
            text = formatException()
    assert text.count("first save") == 1
    assert text.index("in _reraise") < text.index("first save") < text.index("in _raiser")
    setTraceback(err, None)
    assert getTraceback(err) is None


def test_save_traceback_of_another_exception_keeps_the_saved_trace():
    err = ValueError()
    setTraceback(err, ["kept\n"])
    try:
        raise KeyError()
    except KeyError:
        saveTraceback(err, "ignored")
    assert getTraceback(err) == ["kept\n"]


def _checked(value):
    sAssert(value > 1)


def _failing():
    sFail("custom")


def test_assertions_name_the_statement_and_its_position():
    with pytest.raises(AssertionError) as info:
        _checked(0)
    text = str(info.value)
    assert text.startswith("Assertion `sAssert(value > 1)` in _checked ")
    assert text.endswith("test_kernel_errors.py:%d" % (_checked.__code__.co_firstlineno + 1))
    with pytest.raises(AssertionError) as info:
        _failing()
    assert str(info.value).startswith("Assertion `custom` in _failing ")
    sAssert(True)
