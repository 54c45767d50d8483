import faulthandler
import os
import sys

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


def test_main_fails_naming_the_module(monkeypatch, capsys):
    # main() over a program whose only stored modules are json and a broken one.
    monkeypatch.setattr(import_test, "setup_test_environment", lambda: None)
    monkeypatch.setattr(faulthandler, "enable", lambda *a, **kw: None)
    monkeypatch.setattr(faulthandler, "register", lambda *a, **kw: None)
    monkeypatch.setattr(sys, "extra_modules", {"json.__init__", "no_such_module_anywhere"})
    monkeypatch.setattr(sys, "argv", ["program", "json"])
    monkeypatch.setenv("K_PYTHON_IMPORT_TEST", "unchanged")

    with pytest.raises(SystemExit) as info:
        import_test.main()
    assert info.value.code == 1
    assert os.environ["K_PYTHON_IMPORT_TEST"] == ""
    captured = capsys.readouterr()
    lines = captured.out.splitlines()
    # Exclusions from the arguments join those of the resources; the program's
    # main module ("PY_MAIN") comes first.
    assert lines[0].startswith("NO_CHECK_IMPORTS ") and "json" in lines[0].split()
    assert lines[1] == "TRY library.python.pytest.main"
    assert lines[2].startswith("OK  library.python.pytest.main ")
    assert lines[3:5] == ["SKIP json.__init__", "TRY no_such_module_anywhere"]
    assert "FAIL: no_such_module_anywhere No module named 'no_such_module_anywhere'" in captured.err
    assert captured.err.endswith(
        "modules not imported:\nno_such_module_anywhere: No module named 'no_such_module_anywhere'\n")
