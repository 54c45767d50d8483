import os

import pytest

from library.python.pytest import vqtest_tools as tools


@pytest.mark.parametrize(
    "nodeid, suffix, expected",
    [
        ("test_x.py::test_a", None, ("test_x.py", "test_a")),
        ("test_x.py::Cls::t[1-2]", None, ("test_x.py::Cls", "t[1-2]")),
        ("test_x.py::test_a", "flake8", ("test_x.py", "flake8")),
        ("f.py::t[a::b]", None, ("f.py", "t[a::b]")),
        ("dir/sub/test_y.py::Cls::Inner::t", None, ("test_y.py::Cls", "t")),
        ("test_z.py", None, ("test_z.py", "test_z.py")),
        ("library.python.pkg.test_w.py::test_q[x]", None, ("library.python.pkg.test_w.py", "test_q[x]")),
    ],
)
def test_split_node_id(nodeid, suffix, expected):
    assert tools.split_node_id(nodeid, suffix) == expected


@pytest.mark.parametrize(
    "name, expected",
    [
        ("a.b.log", "a.b.log"),
        ("test_x.py.t[1-2].log", "test_x.py.t.1-2.log"),
        ("x/y:z*?\"'<>|+\\w.log", "x.y.z.w.log"),
        ("a \t\x0b\x0cb.log", "a.b.log"),
        ("a...b", "a.b"),
    ],
)
def test_normalize_filename(name, expected):
    assert tools.normalize_filename(name) == expected


def test_normalize_name_keeps_one_line():
    assert tools.normalize_name("a\nb\tc\\d\re") == "a\\nb\\tc\\\\d\\re"


def test_log_files_of_tests_with_the_same_normalised_name(tmp_path):
    out = str(tmp_path)
    first = tools.get_test_log_file_path(out, "test_x.py", "t[1]")
    open(first, "w").close()
    second = tools.get_test_log_file_path(out, "test_x.py", "t:1")
    assert os.path.basename(first) == "test_x.py.t.1.log"
    assert os.path.basename(second) == "test_x.py.t.1.log.1"


def test_unique_path_of_a_long_name_fits_the_limit(tmp_path):
    name = "\u0436" * 200 + ".log"  # two bytes a character
    path = tools.get_unique_file_path(str(tmp_path), name)
    base = os.path.basename(path)
    assert base.endswith(".log")
    assert len(base.encode("utf-8")) <= 255 - 5
    # Cut on a character boundary.
    base.encode("utf-8").decode("utf-8")


def test_status_codes():
    assert tools.Status.BY_NAME["good"] == 0
    assert tools.Status.BY_NAME["not_launched"] == -200
    assert tools.Status.TO_STR[tools.Status.CANON_DIFF] == "diff"
    test = tools.Test("t", "p", subtests=[tools.Subtest("s", "t", tools.Status.CRASHED, "", 0)])
    test.setup_status(None, "")
    assert test.status == tools.Status.CRASHED
    assert test.subtests_by_status(tools.Status.CRASHED) == 1


def test_subtest_info_text_form():
    info = tools.SubtestInfo.from_str("[SKIPPED] a.py::Cls::t")
    assert (info.test, info.subtest, info.skipped) == ("a.py::Cls", "t", True)
    assert str(info) == "[SKIPPED] a.py::Cls::t"
