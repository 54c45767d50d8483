"""Parts of the runner checked from inside a run of it."""

import logging
import stat
import sys

import pytest

from library.python.pytest import main as runner_main
from library.python.pytest import rewrite
from library.python.pytest.plugins import collection
from library.python.pytest.plugins import vq


@pytest.mark.parametrize(
    "rc, outer_runner, listing, forced, expected",
    [
        (0, False, False, False, 0),
        (1, False, False, False, 1),
        (1, True, False, False, 0),
        (1, True, True, False, 1),
        (1, True, False, True, 1),
        (2, True, False, False, 2),
        (3, False, False, False, 3),
        (4, True, False, False, 4),
        (5, False, False, False, 0),
        (5, True, True, True, 0),
    ],
)
def test_exit_status_mapping(rc, outer_runner, listing, forced, expected):
    assert runner_main.map_exit_code(rc, outer_runner, listing, forced) == expected


def _reraised(exc, note="the note"):
    try:
        raise exc
    except Exception as e:
        try:
            collection._reraise_with_note(e, note)
        except BaseException as new:
            return e, new
    raise AssertionError("nothing raised")


def test_reraise_keeps_the_class_and_traceback():
    original, new = _reraised(KeyError("missing"))
    assert type(new) is KeyError
    assert str(new.args[0]) == "'missing'\nthe note"
    chain = []
    tb = new.__traceback__
    while tb is not None:
        chain.append(tb)
        tb = tb.tb_next
    assert any(entry is original.__traceback__ for entry in chain)


def test_reraise_of_a_class_that_needs_more_than_a_message():
    original, new = _reraised(UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad byte"))
    assert type(new) is RuntimeError
    assert new.__cause__ is original
    assert str(new).endswith("\nthe note")
    assert "bad byte" in str(new)


def _format(**environ):
    formatter = vq._TokenFilterFormatter("%(message)s")
    record = logging.LogRecord("x", logging.INFO, __file__, 1, "%s", (environ.pop("message"),), None)
    return formatter.format(record)


def test_token_values_are_masked(monkeypatch):
    for name in list(vq.os.environ):
        if name.endswith("TOKEN"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("A_TOKEN", "abc")
    monkeypatch.setenv("B_TOKEN", "abcdef")
    monkeypatch.setenv("C_TOKEN", "S")
    monkeypatch.setenv("EMPTY_TOKEN", "")
    monkeypatch.setenv("TOKEN_NOT", "visible")
    # The longer token is masked whole although a shorter one is its prefix,
    # and "[SECRET]" itself is not masked again.
    assert _format(message="abcdef abc S visible") == "[SECRET] [SECRET] [SECRET] visible"


def test_short_traceback_markup():
    text = "lib/a.py:12: in test_x\n    call()\nlib/b.py:3: in call\nE   boom\nE   more"
    assert vq.colorize_short_traceback(text) == (
        "[[unimp]]lib/a.py[[rst]]:[[alt2]]12[[rst]]: in [[alt1]]test_x[[rst]]\n    call()\n"
        "[[unimp]]lib/b.py[[rst]]:[[alt2]]3[[rst]]: in [[alt1]]call[[rst]]\n[[bad]]E   boom\nE   more"
    )
    assert vq.colorize_short_traceback("no error lines") == "no error lines"


class _Item(object):
    def __init__(self, nodeid):
        self.nodeid = nodeid


def test_name_filter_selection():
    items = [_Item(n) for n in ["test_mod.py::test_a", "test_mod.py::Cls::t[1]", "test_mod.py::Cls::t[2]", "other.py::test_a"]]

    def selected(*filters):
        chosen, _ = vq._filter_items_by_name(items, list(filters), None)
        return [item.nodeid for item in chosen]

    assert selected("test_mod.py") == ["test_mod.py::test_a", "test_mod.py::Cls::t[1]", "test_mod.py::Cls::t[2]"]
    assert selected("Cls::t[1]") == ["test_mod.py::Cls::t[1]"]
    assert selected("test_a") == ["test_mod.py::test_a", "other.py::test_a"]
    assert selected("*::Cls::*") == ["test_mod.py::Cls::t[1]", "test_mod.py::Cls::t[2]"]
    assert selected("nothing") == []


def test_modulo_keeps_classes_together():
    class Options(object):
        modulo = 3
        partition_mode = "SEQUENTIAL"
        split_by_tests = False

    class Config(object):
        option = Options()

    names = ["m.py::Cls::t{}".format(i) for i in range(5)] + ["m.py::test_a", "m.py::test_b"]
    items = [_Item(n) for n in names]
    chunks = []
    for index in range(3):
        Options.modulo_index = index
        chunks.append([item.nodeid for item in vq._split_by_modulo(items, Config())])
    assert sorted(sum(chunks, [])) == sorted(names)
    assert [n for n in names if "Cls" in n] in chunks

    Options.split_by_tests = True
    sizes = []
    for index in range(3):
        Options.modulo_index = index
        sizes.append(len(vq._split_by_modulo(items, Config())))
    assert sizes == [3, 2, 2]


def test_this_module_was_rewritten():
    module = sys.modules[__name__]
    assert isinstance(module.__loader__, rewrite.AssertionRewritingHook)
    with pytest.raises(AssertionError) as info:
        assert [1, 2] == [1, 3]
    assert "At index 1 diff" in str(info.value)


def test_module_node_is_the_embedded_module(request):
    module_node = request.node.parent
    assert isinstance(module_node, collection.LoadedModule)
    assert module_node.nodeid == module_node.name
    assert module_node.name == __name__[len("__tests__."):] + ".py"


def test_metrics_fixture_checks(metrics):
    with pytest.raises(AssertionError, match="Length of the metric name must less than 128"):
        metrics.set("m" * 129, 1)
    for value in ("1", True, None):
        with pytest.raises(AssertionError, match="Metric value must be of type int or float"):
            metrics.set("m", value)
    metrics.set_benchmark(
        {"benchmarks": [{"name": "BM/8", "real_time": 2, "cpu_time": 1.5, "time_unit": "us", "iterations": 10, "run_type": "x"}]}
    )
    recorded = vq.pytest_config.test_metrics[vq.pytest_config.current_item_nodeid]
    assert recorded["BM_8_real_time"] == 2000
    assert recorded["BM_8_cpu_time"] == 1500
    assert recorded["BM_8_iterations"] == 10
    assert "BM_8_run_type" not in recorded
    metrics.set_benchmark({"benchmark": [{"name": "k", "mean": 3}]})
    assert recorded["k_mean"] == 3


def test_links_fixture_checks(links, tmp_path):
    import vqtest.common as vc

    with pytest.raises(Exception, match="Attachment name should not belong to the reserved list: log, logsdir, stdout, stderr"):
        links.set("stdout", vc.output_path())
    with pytest.raises(Exception, match="Path to be attached does not exist"):
        links.set("x", vc.output_path("no-such-file"))
    with pytest.raises(Exception, match="Test attachment must be inside"):
        links.set("x", str(tmp_path))
    with pytest.raises(KeyError, match="Attachment with name 'nope' does not exist"):
        links.get("nope")
    inside = vc.output_path("a..b.txt")
    open(inside, "w").close()
    links.set("dots", inside)
    for i in range(7):
        links.set("l{}".format(i), inside)
    # "log", "logsdir" and eight links make ten.
    with pytest.raises(Exception, match="Cannot add more than 10 links to test"):
        links.set("one-too-many", inside)


_SCRATCH_DIRS = []


def test_scratch_dir_is_private_empty_and_short(scratch_dir):
    assert scratch_dir.is_dir() and list(scratch_dir.iterdir()) == []
    assert stat.S_IMODE(scratch_dir.stat().st_mode) == 0o700
    # Leaves room for socket names under the 107 bytes of a Unix socket path.
    assert len(str(scratch_dir)) <= 40, scratch_dir
    (scratch_dir / "sub").mkdir()
    (scratch_dir / "sub" / "file").write_text("x")
    _SCRATCH_DIRS.append(scratch_dir)


def test_scratch_dir_is_removed_when_the_test_ends(scratch_dir):
    if not _SCRATCH_DIRS:
        pytest.skip("checks what test_scratch_dir_is_private_empty_and_short left")
    assert not _SCRATCH_DIRS[0].exists()
    assert scratch_dir != _SCRATCH_DIRS[0]
