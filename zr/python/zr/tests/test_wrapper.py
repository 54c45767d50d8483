import datetime
import io
import sys
import threading
import time
import types

import pytest

from zr.common import ZrError
from zr.wrapper import common, default_config, retries
from zr.wrapper.errors import (
    ZrConcurrentTransactionLockConflict,
    ZrResponseError,
    ZrTransportError,
    create_http_response_error,
    create_response_error,
)
from zr.wrapper.framing import unframed_iter_content
from zr.wrapper.mappings import FrozenDict, VerifiedDict
from zr.wrapper.response_stream import ResponseStream
from zr.wrapper.heavy_commands import write_chunks
from zr.wrapper.stream import ItemStream, RawStream
from zr.wrapper.string_iter_io import StringIterIO
from zr.wrapper.thread_pool import ThreadPool


@pytest.mark.parametrize(
    "codes, cls",
    [
        ([500, 100], ZrTransportError),
        ([402], ZrConcurrentTransactionLockConflict),
        ([1], ZrResponseError),
    ],
)
def test_response_error_classes(codes, cls):
    error = {"message": "outer", "code": codes[0], "inner_errors": [{"message": "inner", "code": c} for c in codes[1:]]}
    assert type(create_response_error(error)) is cls


def test_http_response_error_hides_credentials():
    error = create_http_response_error(
        {"message": "m", "code": 1},
        url="http://p/api",
        request_headers={"Authorization": "OAuth oauth-secret", "X-Vq-Service-Ticket": "ticket-secret"},
        response_headers=None,
        params={"secure_vault": {"k": "v"}, "token": common.OAUTH_TOKEN_PREFIX + "token-secret"},
    )
    text = str(error)  # with the host's name, which may hold any short word
    assert not any(secret in text for secret in ("oauth-secret", "ticket-secret", "token-secret"))
    assert text.count("x" * 32) == 2
    assert error.attributes["transparent"] is True


@pytest.mark.parametrize(
    "text, expected",
    [("??", "\\x3F?"), ("\x017", "\\0017"), ("\x01x", "\\1x"), ('"\\', '\\"\\\\'), ("\n\t", "\\n\\t")],
)
def test_escape_c(text, expected):
    assert common.escape_c(text) == expected


def test_small_helpers():
    assert common.time_option_to_milliseconds(datetime.timedelta(seconds=1.5)) == 1500.0
    assert common.time_option_to_milliseconds(1500) == 1500
    assert common.parse_bool("TRUE") is True
    with pytest.raises(ZrError, match="Cannot parse boolean from maybe"):
        common.parse_bool("maybe")
    assert list(common.merge_blobs_by_size([b"ab", b"cd", b"e"], 3)) == [b"abcd", b"e"]
    assert common.format_disk_space(1536) == "1.5KiB"
    hidden = common.hide_secure_vault({"secure_vault": 1, "args": [common.OAUTH_TOKEN_PREFIX + "t", "plain"]})
    assert hidden == {"secure_vault": "hidden", "args": ["hidden", "plain"]}
    assert len(common.generate_uuid().split("-")) == 4


def test_started_by_cuts_the_command(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["abcdef", "ghijkl", "mnop"])
    assert common.get_started_by(10)["command"] == ["abcdef", "ghij...truncated"]


def test_verified_and_frozen_dicts():
    tree = VerifiedDict({"a": {"b": 1}, "free": {}}, keys_to_ignore=["free"])
    tree["a"]["b"] = 2
    tree["free"]["anything"] = 1
    with pytest.raises(RuntimeError, match="Set failed: 'c' key is missing"):
        tree["a"]["c"] = 1
    frozen = FrozenDict(a=1)
    assert hash(frozen) == hash(FrozenDict({"a": 1}))
    with pytest.raises(NotImplementedError):
        frozen.pop("a")
    assert frozen.pop("b", 5) == 5


def test_option_tree_from_environment(monkeypatch, scratch_dir):
    monkeypatch.setenv("ZR_CONFIG_PATCHES", "{pool=first};{pool=second;prefix=\"//p/\"}")
    monkeypatch.setenv("ZR_CONFIG_PATH", str(scratch_dir) + "/missing")
    config = default_config.get_default_config()
    with pytest.raises(IOError):
        default_config.update_config_from_env(config)
    with open(str(scratch_dir) + "/config", "w") as stream:
        stream.write('{memory_limit=5;proxy={url="from-file"}}')
    monkeypatch.setenv("ZR_CONFIG_PATH", str(scratch_dir) + "/config")
    monkeypatch.setenv("ZR_SPEC", '{"weight": 2}')
    monkeypatch.setenv("ZR_USE_TOKEN", "0")
    config = default_config.get_config_from_env()
    assert config["pool"] == "first" and config["prefix"] == "//p/"
    assert config["memory_limit"] == 5 and config["proxy"]["url"] == "from-file"
    assert config["spec_defaults"] == {"weight": 2} and config["enable_token"] is False
    monkeypatch.setenv("ZR_POOL", "env-pool")
    assert default_config.get_config_from_env()["pool"] == "env-pool"
    monkeypatch.setenv("ZR_USE_TOKEN", "false")
    with pytest.raises(ZrError, match="Incorrect value of option 'enable_token'"):
        default_config.get_config_from_env()
    with pytest.raises(TypeError, match="Value must be boolean instead of string"):
        default_config.get_default_config()["enable_token"] = "yes"


@pytest.mark.parametrize("text, expected", [("0", False), ("False", False), ("", False), ("1", True)])
def test_trace_and_ping_ancestors_variables(monkeypatch, text, expected):
    import zr.wrapper.config as config

    saved = dict(config.COMMAND_PARAMS)
    monkeypatch.setenv("ZR_TRACE", text)
    monkeypatch.setenv("ZR_PING_ANCESTOR_TRANSACTIONS", text)
    try:
        config._update_from_env()
        assert config.COMMAND_PARAMS["trace"] is expected
        assert config.COMMAND_PARAMS["ping_ancestor_transactions"] is expected
    finally:
        config.COMMAND_PARAMS.clear()
        config.COMMAND_PARAMS.update(saved)


def _retry_config(**kwargs):
    config = default_config.retries_config(
        count=None,
        enable=True,
        backoff={"policy": "constant_time", "constant_time": 1},
        total_timeout=None,
    )
    for key, value in kwargs.items():
        config[key] = value
    return config


class Failing(retries.Retrier):
    def __init__(self, errors, config, **kwargs):
        super(Failing, self).__init__(config, **kwargs)
        self.errors = list(errors)
        self.attempts = 0

    def action(self):
        self.attempts += 1
        if self.errors:
            raise self.errors.pop(0)
        return "done"

    def backoff_action(self, attempt, backoff):
        retries.time.sleep(backoff)


def test_retrier_counts_codes_and_classes():
    assert Failing([ZrError("a")] * 2, _retry_config()).run() == "done"
    single = Failing([ZrError("a")], _retry_config(count=1))
    with pytest.raises(ZrError):
        single.run()
    assert single.attempts == 1
    with pytest.raises(ZrError):
        Failing([ZrError("a")], _retry_config(enable=False)).run()
    with pytest.raises(ValueError):
        Failing([ValueError()], _retry_config()).run()
    coded = ZrResponseError({"message": "m", "code": 7})
    with pytest.raises(ZrResponseError):
        Failing([coded], _retry_config(), exceptions=(KeyError,)).run()
    assert Failing([coded], _retry_config(additional_retriable_error_codes=[7]), exceptions=(KeyError,)).run() == "done"
    ignored = Failing([coded], _retry_config(), ignore_exceptions=(ZrResponseError,))
    with pytest.raises(ZrResponseError):
        ignored.run()


def test_total_timeout_stops_retries(monkeypatch):
    clock = types.SimpleNamespace(now=1000.0)
    clock.time = lambda: clock.now
    clock.sleep = lambda seconds: setattr(clock, "now", clock.now + seconds)
    monkeypatch.setattr(retries, "time", clock)
    config = _retry_config(total_timeout=50, backoff={"policy": "constant_time", "constant_time": 20})
    retrier = Failing([ZrError("a")] * 100, config)
    with pytest.raises(ZrError):
        retrier.run()
    assert retrier.attempts == 3        # at 0, 20 and 40 ms; a fourth would start past the 50 ms


def test_exponential_backoff_bounds():
    config = default_config.get_default_config()["proxy"]["retries"]
    retrier = Failing([], config)
    for attempt, (low, high) in enumerate([(4, 5.2), (8, 10.4), (16, 20.8), (20, 26)], start=1):
        for _ in range(20):
            assert low <= retrier.get_backoff(attempt, time.time()) < high
    config["backoff"]["policy"] = "mystery"
    with pytest.raises(ZrError, match="Incorrect retry backoff policy 'mystery'"):
        Failing([], config).get_backoff(1, time.time())


def test_run_with_retries_hooks():
    calls = []
    errors = [ZrError("x")]

    def action():
        if errors:
            raise errors.pop()
        return 5

    result = run = retries.run_with_retries(
        action, retry_count=2, backoff=0.01, except_action=lambda: calls.append("except"),
        backoff_action=lambda error, attempt, backoff: calls.append(attempt),
    )
    assert result == run == 5 and calls == ["except", 1]


class FakeResponse(object):
    def __init__(self, body, chunk=3):
        self.body = body
        self.chunk = chunk
        self.framing_error = None

    def framed_iter_content(self, chunk_size=1, decode_unicode=False):
        for index in range(0, len(self.body), self.chunk):
            yield self.body[index : index + self.chunk]


@pytest.mark.parametrize(
    "body, output, error",
    [
        (b"\x02\x01\x03\x00\x00\x00abc\x02", b"abc", None),
        (b"\x01\x03\x00", b"", "incomplete data frame size: expected 4 bytes, got 2"),
        (b"\x01\x05\x00\x00\x00ab", b"ab", "incomplete data frame: expected 3 more bytes"),
        (b"\x02\x02", b"", None),
        (b"", b"", None),
    ],
)
def test_unframing(body, output, error):
    response = FakeResponse(body)
    assert b"".join(unframed_iter_content(response, chunk_size=2)) == output
    if error is None:
        assert response.framing_error is None
    else:
        assert error in response.framing_error.message


def test_unknown_frame_tag():
    with pytest.raises(ZrError, match="Incorrect frame tag 7"):
        list(unframed_iter_content(FakeResponse(b"\x07"), chunk_size=2))


def _stream(chunks, checks=None):
    closed = []
    stream = ResponseStream(
        lambda: "response",
        iter(chunks),
        lambda from_delete: closed.append(from_delete),
        lambda response: checks.append(response) if checks is not None else None,
        lambda: {"p": 1},
    )
    return stream, closed


def test_response_stream_reads():
    checks = []
    stream, closed = _stream([b"ab\ncd", b"", b"ef\n", b"gh"], checks)
    assert stream.response_parameters == {"p": 1}
    assert stream.read(0) == b""
    assert stream.readline() == b"ab\n"
    assert stream.read(4) == b"cdef"
    assert list(stream) == [b"\n", b"gh"]
    assert checks == ["response"] and closed == [False]
    assert stream.read() == b""
    stream.add_close_action(lambda from_delete: closed.append("late"))
    assert closed == [False, "late"]
    stream, _ = _stream([b"abc", b"def"])
    assert list(stream.chunk_iter()) == [b"abc", b"def"]


def test_string_iter_io():
    assert StringIterIO(iter([b"a", b"b"]), add_eoln=True).read() == b"a\nb"
    assert StringIterIO(iter([b"a", b"b"]), add_eoln=True).read(10) == b"a\nb\n"
    assert list(StringIterIO(iter([b"x\ny", b"z"]))) == [b"x\n", b"yz"]


def test_chunking_of_upload_streams():
    assert list(ItemStream([]).into_chunks(10)) == [b""]
    # An item that overflows a chunk is cut once: its whole rest makes the next chunk.
    assert [len(c) for c in RawStream(iter([b"x" * 25, b"y" * 3]), 100).into_chunks(10)] == [10, 15, 3]
    assert [len(c) for c in RawStream(iter([b"x" * 4, b"y" * 23, b"z" * 2]), 100).into_chunks(10)] == [10, 17, 2]
    # Retried and parallel writes resend whole chunks, so theirs never pass the chunk size.
    chunks = write_chunks(RawStream(iter([b"x" * 25, b"y" * 3]), 100), 10)
    assert [[len(piece) for piece in chunk] for chunk in chunks] == [[10], [10], [8]]
    assert [sum(map(len, chunk)) for chunk in write_chunks(RawStream(b"x" * 25, 10), 10)] == [10, 10, 5]
    assert [sum(map(len, chunk)) for chunk in write_chunks(ItemStream([b"abcd"] * 5), 10)] == [12, 8]
    assert [len(c) for c in ItemStream([b"abcd"] * 5).into_chunks(10)] == [12, 8]
    assert list(RawStream(b"abcdef", 4).into_chunks(4).split_chunks(3)) == [[b"abc", b"d"], [b"ef"]]
    with pytest.raises(ZrError, match="Only binary strings are supported as string input"):
        RawStream("text", 4)
    stream = RawStream(io.BytesIO(b"0123456789"), 4)
    assert stream.size is None and b"".join(stream) == b"0123456789"


def test_thread_pool_orders_results_and_raises():
    pool = ThreadPool(3, max_queue_size=1)

    def slow_first(item):
        time.sleep(0.03 * (5 - item))
        return item * 10

    assert list(pool.imap(slow_first, range(5))) == [0, 10, 20, 30, 40]
    assert sorted(pool.imap_unordered(slow_first, range(5))) == [0, 10, 20, 30, 40]

    def failing(item):
        if item == 2:
            raise ValueError("two")
        return item

    results = pool.imap(failing, range(5))
    assert next(results) == 0 and next(results) == 1
    with pytest.raises(ValueError, match="two"):
        next(results)
    pool.close()
    assert all(not worker.is_alive() or worker.state == "terminated" for worker in pool._workers)
    with pytest.raises(RuntimeError, match="Pool is closed"):
        pool.imap(failing, [1])
    with pytest.raises(ValueError, match="Number of threads must be at least 1"):
        ThreadPool(0)
    _ = threading
