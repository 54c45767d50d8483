"""drovik.common itertools, data, math, format, encoding and random functions."""

import datetime
import re

import msgpack
import pytest
import yaml

from drovik.common import data, encoding, format, itertools as it, math, random

from __tests__.drovik.common.tests import fakes


@pytest.fixture
def clock(monkeypatch):
    fake = fakes.Clock()
    monkeypatch.setattr(it, "_clock", fake.time)
    return fake


def test_progressive_yielder_without_first_sleep(clock):
    steps = list(it.progressive_yielder(1, 10, 5, sleep_first=False, sleep_func=clock.sleep))
    assert steps[0] == (None, 1)
    # 1 * 55/34, then * 55/34 again, then what is left of the 5 s
    assert clock.pauses == pytest.approx([1.618, 2.617, 0.766], abs=1e-3)
    assert [round(slept, 3) for slept, _ in steps[1:]] == [0, 1.618, 4.234]


def test_progressive_yielder_sleeps_first_and_grows_to_the_cap(clock):
    ticks = [tick for _, tick in it.progressive_yielder(2, 4, 100, sleep_func=clock.sleep)]
    assert clock.pauses[:4] == pytest.approx([2, 3.235, 4, 4], abs=1e-3) and set(ticks[2:]) == {4}
    assert list(it.progressive_yielder(0, 1, 0.0015, sleep_first=False, sleep_func=clock.sleep))[1][1] == 0.001


def test_progressive_waiter(clock):
    answers = iter([0, None, "done", "more"])
    result, slept = it.progressive_waiter(1, 10, 60, lambda: next(answers), sleep_func=clock.sleep)
    assert result == "done" and slept == pytest.approx(2.6176, 1e-3)
    assert it.progressive_waiter(1, 10, 0, lambda: 1, sleep_func=clock.sleep) == (None, 0)
    result, slept = it.progressive_waiter(1, 10, 5, lambda: True, inverse=True, sleep_func=clock.sleep)
    assert result is True and clock.pauses[-3:] == pytest.approx([1, 1.618, 2.382], abs=1e-3)  # the whole 5 s


def test_flattening_and_grouping():
    assert list(it.chain(1, [2, [3, [4]]], "ab", b"cd")) == [1, 2, [3, [4]], "ab", b"cd"]
    assert list(it.chain([1, [2, (3, {4})]], recurse=True)) == [1, 2, 3, 4]
    assert it.as_list(None, [1, None, 2], 3) == [1, 2, 3]
    assert list(it.grouper(range(5), 2)) == [[0, 1], [2, 3], [4]]
    assert list(it.grouper_longest("abc", 2, "-")) == [("a", "b"), ("c", "-")]
    assert list(it.chunker("abcde", 2)) == ["ab", "cd", "e"]
    assert it.count(x for x in range(7)) == 7 and it.count([1, 2]) == 2


@pytest.mark.parametrize("d1, d2, merged", [
    ({"a": {"b": 1}, "c": 1}, {"a": {"d": 2}}, {"a": {"b": 1, "d": 2}, "c": 1}),
    ({"a": 1}, {"a": {"b": 2}}, {"a": {"b": 2}}),
    ({"a": {"b": 1}}, {"a": 5}, {"a": 5}),
    ({"a": 1}, 7, 7),
    (3, {"a": 1}, 3),
])
def test_merge_dicts(d1, d2, merged):
    assert it.merge_dicts(d1, d2) == merged


def test_data_helpers():
    assert data.force_int("12") == 12 and data.force_int("x", -1) == -1 and data.force_int(None) == 0
    assert data.load_yaml("a: [1, {b: c}]") == {"a": [1, {"b": "c"}]}
    with pytest.raises(yaml.YAMLError):
        data.load_yaml("a: !!python/name:os.system")
    unpacker = data.msgpack_unpacker(raw=False)
    unpacker.feed(msgpack.packb({"k": "v" * 100}) + msgpack.packb([1, 2]))
    assert list(unpacker) == [{"k": "v" * 100}, [1, 2]]

    class Thing(object):
        id = 17

    assert data.obj_to_int(5) == 5 and data.obj_to_int("6") == 6 and data.obj_to_int(Thing()) == 17
    with pytest.raises(ValueError, match="Can't convert 'x' to valid ID"):
        data.obj_to_int("x")
    with pytest.raises(AttributeError, match="to valid ID"):
        data.obj_to_int(object())


@pytest.mark.parametrize("values, percent, result", [
    ([1, 2, 3, 4], 0.5, 2), ([1, 2, 3, 4], 1, 4), ([1, 2, 3], 0.5, 2), ([10], 0.9, 10), ([], 0.5, None),
    ([1, 3, 5, 100], 0.9, 71),
])
def test_percentile(values, percent, result):
    assert math.percentile(values, percent) == result


@pytest.mark.parametrize("start, current, end, result", [
    (10, 5, 20, 0), (0, 7, 0, 100), (0, 1, 3, 33), (0, 2, 3, 66), (0, 50, 10, 100), (3, 3, 3, 100),
])
def test_progress(start, current, end, result):
    assert math.progress(start, current, end) == result


@pytest.mark.parametrize("text, size", [
    ("15K", 15360), ("120G", 128849018880), ("1.5M", 1572864), ("7B", 7), ("1T", 1 << 40), ("42", 42),
    (5.9, 5),
])
def test_str2size(text, size):
    assert format.str2size(text) == size


def test_str2size_refuses_lower_case_suffixes():
    with pytest.raises(ValueError):
        format.str2size("15k")


@pytest.mark.parametrize("size, till, text", [
    (1536, None, "1.50KiB"), (100, None, "100.00byte(s)"), (5 << 30, None, "5.00GiB"), (-2048, None, "-2.00KiB"),
    (5 << 30, "M", "5120.00MiB"), (5 << 30, " ", "5368709120.00byte(s)"), (1 << 90, None, "1024.00YiB"),
])
def test_size2str(size, till, text):
    assert format.size2str(size, till) == text


@pytest.mark.parametrize("delta, full, text", [
    (3661, False, "01h 01m 01s"), (0, False, "00s"), (86400 + 5, False, "01d 00h 00m 05s"),
    (59, False, "59s"), (3661, True, "01 hour(s) 01 minute(s) 01 second(s)"),
    (datetime.timedelta(days=2, seconds=60), True, "02 day(s) 01 minute(s)"),
])
def test_td2str(delta, full, text):
    assert format.td2str(delta, full) == text


def test_dates():
    moment = datetime.datetime(2021, 3, 4, 5, 6, 7)
    assert format.dt2str(moment) == "2021-03-04 05:06:07" and format.str2dt("2021-03-04 05:06:07") == moment
    assert format.dt2str(None) == "None" and format.str2dt("None") is None
    assert format.utcdt2iso(moment) == "2021-03-04T05:06:07Z"
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$", format.utcdt2iso())


@pytest.mark.parametrize("name, result", [
    ("CamelCase2SnakeCase4ALL", "CAMEL_CASE_2_SNAKE_CASE_4_ALL"),
    ("CamelCase", "CAMEL_CASE"),
    ("ADangerousExample", "ADANGEROUS_EXAMPLE"),
    ("ALL_UPPER", "ALL_UPPER"),
    ("_private_Name", "_PRIVATE_NAME"),
    ("x86Build", "X86_BUILD"),
    ("NotFound", "NOT_FOUND"),
])
def test_ident(name, result):
    assert format.ident(name) == result


@pytest.mark.parametrize("name", ["2Fast", "with-dash", "spaced name", "Ünïcode"])
def test_ident_refuses(name):
    with pytest.raises(ValueError, match="Invalid identifier"):
        format.ident(name)


@pytest.mark.parametrize("argv, hosts", [
    (["a{1,2}b{p,q}"], ["a1bp", "a2bp", "a1bq", "a2bq"]),
    (["node{01..03}"], ["node01", "node02", "node03"]),
    (["h{08..10}"], ["h08", "h09", "h10"]),
    (["h{1..10}"], ["h" + str(n) for n in range(1, 11)]),
    (["h{010..8}.x"], ["h010.x", "h009.x", "h008.x"]),
    (["a b", "c{x,y}d"], ["a", "b", "cxd", "cyd"]),
    (["plain.host:8080"], ["plain.host:8080"]),
    (["n{a,{b,c}}"], ["n{a,{b,c}}"]),       # nested braces are left alone
])
def test_brace_expansion(argv, hosts):
    assert format.brace_expansion(argv) == hosts
    assert format.brace_expansion(argv, join=",") == ",".join(hosts)


def test_tokens_never_show_in_logs():
    assert format.obfuscate_token("AQAD-secret-token") == "********"
    assert format.obfuscate_token(b"x") == "********" and format.obfuscate_token(None) is None


def test_suggest_color_is_the_rfc4880_crc():
    assert format.suggest_color("123456789") == "#21CF02"
    assert format.suggest_color("") == "#B704CE"
    assert re.match(r"^#[0-9A-F]{6}$", format.suggest_color("задача"))


def test_print_table():
    lines = []
    format.print_table([["id", "\x1b[31mstatus\x1b[0m"], None, ["12345", None], ["1", "OK"]], printer=lines.append)
    assert lines == [
        "+-------+--------+",
        "| id    | \x1b[31mstatus\x1b[0m |",
        "+-------+--------+",
        "| 12345          |",
        "| 1     | OK     |",
        "+-------+--------+",
    ]


def test_format_exception_and_encoding():
    try:
        raise ValueError("broken \udcff")
    except ValueError:
        text = format.format_exception()
    assert "ValueError: broken ?" in text
    assert encoding.force_unicode(b"\xd0\xb0") == "а" and encoding.force_unicode(5) == "5"
    assert encoding.force_unicode_safe(b"\xff") == "\ufffd"
    with pytest.raises(UnicodeDecodeError):
        encoding.force_unicode(b"\xff")
    assert encoding.escape("<a href=\"x\">&</a>") == "&lt;a href=\"x\"&gt;&amp;&lt;/a&gt;"


def test_rst2html(monkeypatch, tmp_path):
    text = "Title\n=====\n\n*bold* text\n\n.. include:: /etc/passwd\n"
    fakes.use_settings(monkeypatch, tmp_path, {"server": {"web": {"rst2html": False}}})
    try:
        assert format.rst2html(text) == text
        fakes.use_settings(monkeypatch, tmp_path, {"server": {"web": {"rst2html": True}}})
        html = format.rst2html(text)
        assert "<em>bold</em>" in html and "root:" not in html
    finally:
        fakes.reset_registry()


def test_random_names():
    assert re.match(r"^[A-Z0-9]{8}$", random.random_string())
    assert random.random_string(3, "a") == "aaa"
    adjective, animal = random.get_random_name().split("-")
    assert adjective.islower() and animal.islower()
