import os

import pytest

import library.python.windows as windows

pytestmark = pytest.mark.skipif(os.name == 'nt', reason='checks the behaviour off Windows')


def test_constants():
    assert windows.ERRORS == {
        'SUCCESS': 0,
        'PATH_NOT_FOUND': 3,
        'ACCESS_DENIED': 5,
        'SHARING_VIOLATION': 32,
        'INSUFFICIENT_BUFFER': 122,
        'DIR_NOT_EMPTY': 145,
    }
    assert windows.RETRIABLE_FILE_ERRORS == (5, 32)
    assert windows.RETRIABLE_DIR_ERRORS == (5, 145, 32)
    for cls in (windows.NotOnWindowsError, windows.DisabledOnWindowsError, windows.NoCTypesError):
        assert issubclass(cls, RuntimeError)
        assert str(cls('msg')) == 'msg'


def test_decorators_off_windows():
    def f(x):
        return x + 1

    assert windows.on_win() is False
    assert windows.errorfix(f) is f
    assert windows.diehard(windows.RETRIABLE_FILE_ERRORS, tries=3, delay=0)(f) is f
    assert windows.diehard(5)(f) is f
    assert windows.win_disabled(f)(1) == 2
    with pytest.raises(windows.NotOnWindowsError, match='Windows-only function is called, but platform is not Windows'):
        windows.win_only(f)(1)


def test_windows_only_names_absent():
    for name in ('replace_file', 'run_diehard', 'rmtree', 'format_error', 'open_file', 'lock_file', 'Transaction'):
        assert not hasattr(windows, name)
