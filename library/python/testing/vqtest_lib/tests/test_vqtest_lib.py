import datetime
import enum
import json
import os

import pytest

from vqtest_lib import external
from vqtest_lib import test_splitter
from vqtest_lib import tools
from vqtest_lib import vq as vq_module
from vqtest_lib.vq import Vq

TESTS = list(range(10))


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("SEQUENTIAL", [[0, 1, 2], [3, 4, 5], [6, 7], [8, 9], []]),
        ("MODULO", [[0, 4, 8], [1, 5, 9], [2, 6], [3, 7]]),
    ],
)
def test_chunks(mode, expected):
    for index, chunk in enumerate(expected):
        assert test_splitter.get_splitted_tests(TESTS, 4, index, mode) == chunk


def test_unknown_partition_mode():
    with pytest.raises(ValueError, match="detected unknown partition mode: RANDOM"):
        test_splitter.get_splitted_tests(TESTS, 2, 0, "RANDOM")


def test_filter_tests_by_modulo():
    classes = {"A": ["a1", "a2", "a3"], "B": ["b1"], "C": ["c1", "c2"]}
    assert test_splitter.filter_tests_by_modulo(classes, 2, 0, False) == {"A": ["a1", "a2", "a3"], "B": ["b1"]}
    assert test_splitter.filter_tests_by_modulo(classes, 2, 1, False) == {"C": ["c1", "c2"]}
    assert dict(test_splitter.filter_tests_by_modulo(classes, 2, 0, True)) == {"A": ["a1", "a2", "a3"]}
    assert dict(test_splitter.filter_tests_by_modulo(classes, 2, 1, True)) == {"B": ["b1"], "C": ["c1", "c2"]}


class Color(enum.Enum):
    RED = 1


class Number(enum.IntEnum):
    ONE = 1


def test_serialize():
    value = {"b": (1, 2.5, True), "a": [b"x", None], Color.RED: "enum key"}
    data = external.serialize(value)
    assert json.dumps(data) == '{"Color.RED": "enum key", "a": ["b\'x\'", null], "b": [1, 2.5, true]}'
    assert external.serialize(Number.ONE) == "Number.ONE"
    assert external.serialize(datetime.date(2020, 1, 2)) == "datetime.date(2020, 1, 2)"
    file_data = external.ExternalDataInfo.serialize_file("/x/y", checksum="c", local=True)
    assert external.serialize({"k": file_data}) == {"k": {"uri": "file:///x/y", "checksum": "c", "local": True}}


def test_serialize_rejects_other_objects():
    class Thing(object):
        def __repr__(self):
            return "thing"

        __str__ = __repr__

    with pytest.raises(ValueError) as info:
        external.serialize({"a": [Thing()]})
    assert str(info.value).startswith("Cannot serialize value 'thing' of type <class ")


def test_external_data_info():
    info = external.ExternalDataInfo(external.ExternalDataInfo.serialize_file("/a/b", size=0))
    assert info.is_file and not info.is_http
    assert (info.path, info.size, str(info)) == ("/a/b", 0, "File(/a/b)")
    resource = external.ExternalDataInfo(external.ExternalDataInfo.serialize_resource(12, "sum"))
    assert (resource.uri, resource.checksum, str(resource)) == ("dvr://12", "sum", "Drovik resource(12)")
    broken = external.ExternalDataInfo({"uri": "a://b://c"})
    assert broken.path == "a://b://c"
    with pytest.raises(Exception, match="Failed to extract mossbin key properly from 'dvr://12'"):
        resource.get_mossbin_key()
    with pytest.raises(TypeError, match="Iterating canonical object is not implemented"):
        iter(external.CanonicalObject({"uri": "x://y"}))


@pytest.mark.parametrize(
    "value, max_bytes, expected",
    [
        ("abc", 12, "abc"),
        ("\u0436\u0436\u0436", 5, "\u0436\u0436"),
        ("\u0436\u0436\u0436", 6, "\u0436\u0436\u0436"),
        (b"\xd0\xb6\xd0\xb6", 3, b"\xd0\xb6"),
        (b"abc", 3, b"abc"),
    ],
)
def test_trim_string(value, max_bytes, expected):
    assert tools.trim_string(value, max_bytes) == expected


def test_trim_string_needs_a_string():
    with pytest.raises(TypeError, match="a string is expected"):
        tools.trim_string(1, 2)


def test_vq_takes_trees_and_parameters(tmp_path, monkeypatch):
    monkeypatch.delenv("VQ_TEST_CONTEXT_FILE", raising=False)
    vq = Vq("run", str(tmp_path / "src"), None, None, str(tmp_path / "out"), ["a=b=c", "empty="], {"k": "v"})
    assert vq.get_param("a") == "b=c"
    assert vq.get_param("empty") == ""
    assert vq.get_param("missing", "default") == "default"
    assert vq.build_root == str(tmp_path / "src")
    assert vq.data_root == os.path.abspath(str(tmp_path / "torvane_tests_data"))
    assert vq.get_context("k") == "v"
    assert vq.get_context("modulo") == 1
    with pytest.raises(vq_module.TestMisconfigurationException, match="Cannot find binary"):
        vq.get_binary("no", "such-binary")
    listing = Vq("list", str(tmp_path), None, None, str(tmp_path))
    assert listing.get_binary("no", "such-binary") is None
    with pytest.raises(ValueError, match="path to valgrind was not pass correctly"):
        vq.valgrind_path


def test_vq_context_file_wins(tmp_path, monkeypatch):
    context_file = tmp_path / "context.json"
    context_file.write_text(
        json.dumps(
            {
                "runtime": {
                    "output_path": "/ctx/out",
                    "source_root": "/ctx/src",
                    "test_params": {"a": "from-context"},
                    "split_count": 3,
                    "split_index": 2,
                },
                "build": {"sanitizer": "address"},
                "internal": {"trace_file": "/ctx/trace", "env_file": "/ctx/env"},
            }
        )
    )
    monkeypatch.setenv("VQ_TEST_CONTEXT_FILE", str(context_file))
    vq = Vq("run", "/arg/src", "/arg/build", None, "/arg/out", ["a=from-arguments"])
    assert vq.output_dir == "/ctx/out"
    assert vq.source_root == "/ctx/src"
    assert vq.build_root == "/arg/build"
    assert vq.get_param("a") == "from-context"
    assert (vq.get_context("modulo"), vq.get_context("modulo_index")) == (3, 2)
    assert vq.get_context("sanitize") == "address"
    assert vq.get_context("vq_trace_path") == "/ctx/trace"
    assert vq.env_file == "/ctx/env"


def test_vq_needs_an_output_dir(tmp_path, monkeypatch):
    monkeypatch.delenv("VQ_TEST_CONTEXT_FILE", raising=False)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception, match="Run vq make -t before running test binary"):
        Vq(source_root=str(tmp_path))
    (tmp_path / "test-results" / "py3test").mkdir(parents=True)
    assert Vq(source_root=str(tmp_path)).output_dir == os.path.join(str(tmp_path), "test-results", "py3test", "testing_out_stuff")


def test_metrics_of_the_running_test():
    import vqtest.common.runtime as runtime

    vq = runtime._get_vq_plugin_instance()
    assert vq.get_metric_value("vq_lib_metric", "none") == "none"
    vq.set_metric_value("vq_lib_metric", 7)
    assert vq.get_metric_value("vq_lib_metric") == 7
