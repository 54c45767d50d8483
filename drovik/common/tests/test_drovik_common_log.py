"""drovik.common.log: rotation by one process, compression, SIGHUP reopening,
exception signals, component loggers, templates and the vault filter."""

import calendar
import gzip
import http.client
import logging
import os
import signal
import sys
import time
import types

import pytest

from drovik.common import log as common_log
from drovik.common.log import GZipTimedRotatingFileHandler, VaultFilter

from __tests__.drovik.common.tests import fakes


@pytest.fixture
def isolated_logger():
    """A logger of its own; its handlers are closed afterwards."""
    logger = logging.getLogger("drovik.tests.{}".format(time.time()))
    yield logger
    for handler in list(logger.handlers):
        handler.close()
        logger.removeHandler(handler)


def rotate_at(handler, moment):
    """Rotates as if the interval that ends at `moment` was over."""
    handler.rolloverAt = moment
    handler.doRollover()
    for thread in handler.compressors:
        thread.join(60)


def test_two_handlers_on_one_file_rotate_it_once(tmp_path):
    path = str(tmp_path / "server.log")
    first, second = GZipTimedRotatingFileHandler(path, utc=True), GZipTimedRotatingFileHandler(path, utc=True)
    try:
        first.emit(logging.makeLogRecord({"msg": "before"}))
        midnight = calendar.timegm(time.strptime("2030-05-06", "%Y-%m-%d"))
        rotate_at(first, midnight)
        rotate_at(second, midnight)
        rotated = sorted(name for name in os.listdir(tmp_path) if name.startswith("server.log."))
        assert rotated == ["server.log.2030-05-05"]
        assert open(os.path.join(str(tmp_path), rotated[0])).read().strip().endswith("before")
        assert second.rolloverAt > time.time() and second.stream is not None
    finally:
        first.close()
        second.close()


def test_older_rotations_are_compressed_and_old_ones_deleted(tmp_path):
    path = str(tmp_path / "client.log")
    handler = GZipTimedRotatingFileHandler(path, backupCount=2, utc=True)
    try:
        day = calendar.timegm(time.strptime("2030-01-10", "%Y-%m-%d"))
        for number in range(4):
            handler.emit(logging.makeLogRecord({"msg": "day {}".format(number)}))
            rotate_at(handler, day + number * 86400)
        names = sorted(os.listdir(tmp_path))
        assert names == ["client.log", "client.log.2030-01-11.gz", "client.log.2030-01-12", "rollover.lock"]
        assert b"day 2" in gzip.open(os.path.join(str(tmp_path), "client.log.2030-01-11.gz")).read()
    finally:
        handler.close()


def test_sighup_reopens_files(tmp_path, isolated_logger, monkeypatch):
    monkeypatch.setattr(common_log._Sighup, "installed", False)
    previous = signal.getsignal(signal.SIGHUP)
    try:
        handler = logging.FileHandler(str(tmp_path / "a.log"))
        logger = common_log.setup_log(handler, "INFO", isolated_logger.name, without_signals=True)
        assert signal.getsignal(signal.SIGHUP) is common_log._on_sighup and not logger.propagate
        logger.info("first")
        os.rename(tmp_path / "a.log", tmp_path / "a.log.old")
        common_log.reopen_log_files()
        logger.info("second")
        assert "second" in (tmp_path / "a.log").read_text()
        old = (tmp_path / "a.log.old").read_text()
        assert "first" in old and "Rotating log" in old and "second" not in old
    finally:
        signal.signal(signal.SIGHUP, previous)


def test_exception_signals(isolated_logger, monkeypatch, tmp_path):
    pushed = []

    class Signaler(object):
        instance = types.SimpleNamespace(component="client", push=pushed.append)

    monkeypatch.setitem(sys.modules, "drovik.common.statistics", types.SimpleNamespace(Signaler=Signaler))
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"tags": ["SSD"]}, "this": {"id": "host1"}})
    try:
        isolated_logger.addHandler(common_log.ExceptionSignalsSenderHandler())
        try:
            raise KeyError("k")
        except KeyError:
            isolated_logger.exception("failed")

        class Muted(Exception):
            __muted__ = True

        isolated_logger.error("quiet %s", Muted())
        isolated_logger.error("loud %s", ValueError("v"))
        isolated_logger.error("no exception")
        assert [(s["exc_type"], s["client_tags"], s["client_id"], s["component"], s["type"]) for s in pushed] == [
            ("KeyError", ["SSD"], "host1", "client", "exceptionstatistics"),
            ("ValueError", ["SSD"], "host1", "client", "exceptionstatistics")]
    finally:
        fakes.reset_registry()


def test_component_loggers(monkeypatch, tmp_path):
    monkeypatch.setattr(common_log._Sighup, "installed", False)
    previous = signal.getsignal(signal.SIGHUP)
    fakes.use_settings(monkeypatch, tmp_path, {"server": {"log": {"root": str(tmp_path / "server")}},
                                               "client": {"log": {"root": str(tmp_path / "client")}}})
    os.makedirs(tmp_path / "server")
    os.makedirs(tmp_path / "client")
    try:
        core = common_log.get_core_log("cleaner")
        assert core is common_log.get_core_log("cleaner") and core.name == "cleaner"
        core.info("core message")
        assert "core message" in (tmp_path / "server/core/cleaner.log").read_text()
        client = common_log.get_client_log()
        assert client.name == "client" and client.level == logging.DEBUG
        lazy = common_log.LogLazyLoader(common_log.get_client_log, ("lazy",))
        lazy.info("lazy message")
        assert "lazy message" in (tmp_path / "client/lazy.log").read_text()
    finally:
        for logger in (logging.getLogger("cleaner"), logging.getLogger("client"), logging.getLogger("lazy")):
            for handler in list(logger.handlers):
                handler.close()
                logger.removeHandler(handler)
        for function in (common_log.get_core_log, common_log.get_client_log):
            function.cache_clear()
        fakes.reset_registry()
        signal.signal(signal.SIGHUP, previous)


def test_templates_and_time_deltas(isolated_logger, caplog):
    isolated_logger.propagate = True
    with caplog.at_level(logging.INFO, logger=isolated_logger.name):
        tracking = common_log.tracking_logger(isolated_logger, 42)
        tracking.info("step %s of %d", "one", 2)
        tracking.info("100% done")
        child = tracking.getChild("sub")
        child.warning("from the child")
    assert [record.getMessage() for record in caplog.records if record.name.startswith(isolated_logger.name)] == [
        "{t:42} step one of 2", "{t:42} 100% done", "{t:42} from the child"]
    assert caplog.records[-1].name == isolated_logger.name + ".sub"
    measurer = common_log.TimeDeltaMeasurer()
    first = logging.makeLogRecord({"created": 100.0})
    second = logging.makeLogRecord({"created": 102.5})
    assert measurer.filter(first) and measurer.filter(second)
    assert (first.delta, second.delta) == (0, 2.5)


def test_vault_filter():
    vault = VaultFilter()
    assert vault.filter_message("nothing recorded") == "nothing recorded"
    vault.add_record("v1", "s3cr3t")
    vault.add_record("v2", b"\xff\xfe")
    other = VaultFilter()
    other.add_record("v3", "token-abc")
    vault.update_records(other)
    vault.update_records(None)
    assert vault.filter_message("s3cr3t and s3cr3t") == "<vault record #v1> and <vault record #v1>"
    assert vault.filter_message(b"x s3cr3t \xff\xfe") == b"x <vault record #v1> <vault record #v2>"
    assert vault.filter_message("token-abc", escape=True) == "&ltvault record #v3&gt"

    record = logging.makeLogRecord({"msg": "user %s token %s", "args": ("bob", "token-abc")})
    assert vault.filter(record) and record.getMessage() == "user bob token <vault record #v3>"
    broken = logging.makeLogRecord({"msg": "one %s %s", "args": ("s3cr3t",)})
    vault.filter(broken)
    assert "s3cr3t" not in broken.getMessage()
    try:
        raise RuntimeError("leaked s3cr3t")
    except RuntimeError:
        failed = logging.makeLogRecord({"msg": "oops", "exc_info": sys.exc_info()})
    vault.filter(failed)
    assert "s3cr3t" not in failed.exc_text and "<vault record #v1>" in failed.exc_text

    logger = logging.getLogger("drovik.tests.vault")
    handler = logging.NullHandler()
    handler.vault_filter = vault
    logger.addHandler(handler)
    try:
        assert VaultFilter.filter_from_logger(logger) is vault
        assert VaultFilter.filter_message_from_logger(logger, "s3cr3t") == "<vault record #v1>"
        assert VaultFilter.filter_message_from_logger(logging.getLogger("drovik.tests.none"), "s3cr3t") == "s3cr3t"
    finally:
        logger.removeHandler(handler)


def test_script_log(tmp_path):
    root = logging.getLogger()
    before, level = list(root.handlers), root.level
    try:
        for run in range(7):
            path = common_log.script_log(0, str(tmp_path / "logs"), "x.log")
            logging.getLogger("script").info("run %d", run)
            for handler in set(root.handlers) - set(before):
                handler.close()
                root.removeHandler(handler)
        names = sorted(os.listdir(tmp_path / "logs"))
        assert names == ["x.log"] + ["x.log.{}".format(n) for n in range(1, 7)]
        assert "INF    (script) run 6" in open(path).read() and "run 0" in open(path + ".6").read()
    finally:
        root.setLevel(level)
        for handler in set(root.handlers) - set(before):
            root.removeHandler(handler)
        for level, name in ((logging.DEBUG, "DEBUG"), (logging.INFO, "INFO"), (logging.WARNING, "WARNING"),
                            (logging.ERROR, "ERROR"), (logging.CRITICAL, "CRITICAL"), (logging.NOTSET, "NOTSET")):
            logging.addLevelName(level, name)


def test_http_debug_output_masks_credentials(caplog):
    api = fakes.HttpFake(lambda request: (200, "ok", {"Set-Cookie": "Session_id=cookie-secret"}))
    try:
        common_log.enable_http_debug()
        with caplog.at_level(logging.DEBUG, logger="http.client"):
            connection = http.client.HTTPConnection("127.0.0.1", api.port)
            connection.request("GET", "/x", headers={"Authorization": "OAuth token-secret",
                                                     "X-Vq-Service-Ticket": "ticket-secret", "X-Plain": "shown"})
            connection.getresponse().read()
            connection.close()
    finally:
        api.close()
    text = caplog.text
    assert "X-Plain: shown" in text and "Authorization: ********" in text and "reply: 200" in text
    for secret in ("token-secret", "ticket-secret", "cookie-secret"):
        assert secret not in text
    assert common_log.mask_headers({"Cookie": "c", "Accept": "a"}) == {"Cookie": "********", "Accept": "a"}


# the log files of the service, the executor and the task box: how each is made at a path
LOG_FILES = {
    "rotated": lambda path: GZipTimedRotatingFileHandler(path, when="midnight", backupCount=2),
    "plain": lambda path: common_log.FileHandler(path),
    "watched": lambda path: common_log.WatchedFileHandler(path),
}


def _write_records(handler, messages):
    logger = logging.getLogger("drovik.tests.names.{}".format(id(handler)))
    logger.propagate = False
    logger.addHandler(handler)
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    try:
        for message in messages:
            if isinstance(message, Exception):
                try:
                    raise message
                except Exception:
                    logger.exception("Failed")
            else:
                logger.warning("Cannot make %s read-only", message)
    finally:
        logger.removeHandler(handler)
        handler.close()


@pytest.mark.parametrize("kind", sorted(LOG_FILES))
def test_a_log_file_keeps_the_records_that_name_paths_of_any_bytes(tmp_path, kind, capsys):
    # names as the file system gives them (os.fsdecode: bytes that are no UTF-8 become lone surrogates): each record
    # is written, those bytes escaped, where a strict stream drops it; text that is UTF-8 is written as the stock
    # handler writes it
    import random
    rng = random.Random(20251230)
    named = [os.fsdecode(b"task/out/\xffname"), os.fsdecode(b"caf\xc3\xa9/\xe2\x82"),
             FileNotFoundError(2, "No such file or directory", os.fsdecode(b"/tmp/a\x80b"))]
    for _ in range(40):
        named.append(os.fsdecode(bytes(rng.randrange(1, 256) for _ in range(rng.randint(1, 12))).replace(b"\n", b"_")))
    path = str(tmp_path / "ours.log")
    _write_records(LOG_FILES[kind](path), named)
    written = open(path, "rb").read().decode("utf-8")
    assert "Logging error" not in capsys.readouterr().err
    assert written.count("WARNING Cannot make ") == len(named) - 1 and written.count("ERROR Failed") == 1
    assert "WARNING Cannot make task/out/\\udcffname read-only\n" in written
    assert "FileNotFoundError: [Errno 2] No such file or directory: '/tmp/a\\udc80b'" in written
    # what is text is written as the stock handler writes it
    texts = [name for name in named if isinstance(name, str) and os.fsencode(name).decode("utf-8", "replace") == name]
    assert texts
    reference = str(tmp_path / "stock.log")
    _write_records(logging.FileHandler(reference, encoding="utf-8"), texts)
    _write_records(LOG_FILES[kind](str(tmp_path / "texts.log")), texts)
    assert open(str(tmp_path / "texts.log"), "rb").read() == open(reference, "rb").read()
