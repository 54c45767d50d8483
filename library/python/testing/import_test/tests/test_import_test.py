import pytest

from library.python.testing.import_test import import_test


def test_imports_extra_names_only(capsys):
    import_test.check_imports(skip_func=lambda name: True, extra=["json", "vqtest_lib.tools"])
    out = capsys.readouterr().out
    assert "TRY json" in out and "OK  json" in out
    assert "OK  vqtest_lib.tools" in out
    assert "Slowest imports:" in out


def test_exclusion_patterns(capsys):
    # Only the test library's internals are looked at.
    def skip(name):
        return not name.startswith("vqtest_lib")

    import_test.check_imports(no_check=["vqtest_lib.*"], skip_func=skip, extra=["vqtest_lib.external"])
    out = capsys.readouterr().out
    assert "NO_CHECK_IMPORTS" in out and "vqtest_lib.*" in out
    assert "SKIP vqtest_lib.tools" in out
    assert "OK  vqtest_lib.external" in out
    # The pattern a.* leaves the package a itself.
    assert "OK  vqtest_lib.__init__" in out


def test_broken_module_is_reported(capsys):
    with pytest.raises(ImportError) as info:
        import_test.check_imports(skip_func=lambda name: True, extra=["json", "no_such_module_anywhere"])
    assert str(info.value) == "modules not imported:\nno_such_module_anywhere: No module named 'no_such_module_anywhere'"
    captured = capsys.readouterr()
    assert "FAIL: no_such_module_anywhere" in captured.err
    assert "FAIL: Traceback (most recent call last):" in captured.err
    assert captured.out.index("Slowest imports:") > captured.out.index("OK  json")
