"""kernel.util.logging, the legacy log and the test-case helpers. Level
names and handlers are process-wide: the set-up runs in child processes."""

import io
import logging as std
import os
import re
import subprocess
import sys
import threading

import pytest

from kernel.util import logging


def _run(code, env=None):
    environment = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    environment.update(env or {})
    done = subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done


def test_import_registers_the_protocol_level_and_methods():
    assert std.getLevelName(9) in ("PROTOCOL", "P", "PRT", "PROT")
    assert std.Logger.proto is not None and std.Logger.normal is std.Logger.info
    assert std._levelNameAliases is logging._levelNameAliases and std.renameLevels is logging.renameLevels
    assert logging.getLogger is std.getLogger and logging.RotatingFileHandler is std.handlers.RotatingFileHandler


def test_initialize_writes_the_default_line_and_filters_protocol():
    done = _run("""
from kernel.util import logging
logging.initialize()
log = logging.getLogger("a.b")
log.info("hello")
log.proto("hidden")
log.setLevel(9)
log.proto("shown")
""")
    lines = done.stderr.splitlines()
    assert len(lines) == 2, done.stderr
    assert re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[I\] \[a\.b    \]  hello$", lines[0])
    assert lines[1].endswith(" [P] [a.b    ]  shown")


@pytest.mark.parametrize("chars, level, name", [(3, std.WARNING, "WRN"), (None, std.INFO, "NORMAL"),
                                                (4, std.ERROR, "ERRR"), (1, 9, "P")])
def test_rename_levels(chars, level, name):
    done = _run("from kernel.util import logging as l\nl.renameLevels(%r)\nprint(l.getLevelName(%d))" % (chars, level))
    assert done.stdout.strip() == name


def test_rename_levels_refuses_other_widths():
    with pytest.raises(AssertionError, match="We only support unlimited and 1-3-4 char themes"):
        logging.renameLevels(2)


def _record(level, name="a.b", msg="text", **extra):
    record = std.LogRecord(name, level, __file__, 1, msg, (), None)
    record.__dict__.update(extra)
    return record


RED, BOLD_RED, GREEN, BOLD_CYAN, BOLD_BLACK = "\033[0;31m", "\033[1;31m", "\033[0;32m", "\033[1;36m", "\033[1;30m"
RESET = "\033[m"


def _colored(**kwargs):
    formatter = logging.ColoredFormatter(**kwargs)
    formatter.useColors = True  # as on a terminal
    return formatter


def _initializeFormatter():
    handler = std.StreamHandler(io.StringIO())
    logging.initialize(logger=std.getLogger("test.init.colors"), level=None, levelChars=None, handler=handler)
    std.getLogger("test.init.colors").removeHandler(handler)
    handler.formatter.useColors = True
    handler.formatter.fmt = "%(levelname)s %(name)s %(message)s"
    return handler.formatter


def test_colours_of_the_initialize_formatter():
    formatter = _initializeFormatter()
    error = formatter.format(_record(std.ERROR, levelname="ERROR"))
    assert error == "%s[ERROR]%s %s%s[a.b    ]%s%s %stext%s" % (RED, RESET, RED, RED, RESET, RESET, RED, RESET)
    info = formatter.format(_record(std.INFO, levelname="INFO"))
    assert info == "%s[INFO]%s %s[a.b    ]%s %stext%s" % (GREEN, RESET, BOLD_CYAN, RESET, GREEN, RESET)
    critical = formatter.format(_record(std.CRITICAL, levelname="CRITICAL"))
    assert critical.startswith(BOLD_RED) and critical.endswith(RESET) and critical.count(RESET) == 1


def test_colours_of_the_default_formatter():
    formatter = _colored(fmt="%(asctime)s %(levelname)s %(name)s %(message)s")
    line = formatter.format(_record(std.ERROR, levelname="ERROR"))
    assert line.startswith(BOLD_BLACK)
    assert " %s%sERROR%s%s " % (RED, RED, RESET, RESET) in line
    assert " %sa.b%s " % (BOLD_CYAN, RESET) in line and line.endswith("%stext%s" % (RED, RESET))
    custom = _colored(fmt="%(name)s", colorName="yellow+", levelInfo="blue")
    assert custom.format(_record(std.INFO, levelname="INFO")) == "\033[1;33ma.b" + RESET
    assert logging.ColoredFormatter(useColors=False).useColors is False


def test_custom_attributes_and_formats_without_time():
    formatter = logging.ExtendedFormatter(fmt="%(user)s|%(req)s|%(message)s")
    assert formatter.format(_record(std.INFO, user="u1", req=1)) == "u1|1|text"
    assert formatter.format(_record(std.INFO, user="u2", req=2)) == "u2|2|text"
    plain = logging.ExtendedFormatter(fmt="%(lineno)s %(host)s %(message)s", fmtLineno="%(lineno)04d")
    assert plain.format(_record(std.INFO)) == "0001 localhost text"


def test_exception_text_goes_after_the_message():
    formatter = logging.ExtendedFormatter(fmt="%(message)s")
    try:
        raise ValueError("boom")
    except ValueError:
        record = std.LogRecord("x", std.ERROR, __file__, 1, "failed", (), sys.exc_info())
    record.exc_text = formatter.formatException(record.exc_info)
    text = formatter.format(record)
    assert text.startswith("failed\nTraceback (most recent call last):\n") and text.endswith("    raise ValueError(\"boom\")\nValueError: boom")


def test_initialize_arguments():
    with pytest.raises(AssertionError, match="Need handler"):
        logging.initialize(logger=std.getLogger("test.none"), level=None, levelChars=None, handler=None)
    logger = std.getLogger("test.keep")
    handler = std.StreamHandler(io.StringIO())
    sentinel = std.Formatter("%(message)s")
    handler.setFormatter(sentinel)
    assert logging.initialize(logger=logger, level=None, levelChars=None, handler=handler, formatter=None) is logger
    assert handler.formatter is sentinel and logger.level == std.NOTSET
    logger.removeHandler(handler)


def test_message_adapter():
    stream = io.StringIO()
    logger = std.getLogger("test.adapter")
    logger.propagate = False
    handler = std.StreamHandler(stream)
    handler.setFormatter(std.Formatter("%(name)s %(message)s"))
    logger.addHandler(handler)
    logger.setLevel(std.INFO)
    adapter = logging.MessageAdapter(logger, "[%(job)s] %(message)s", {"job": "j1"})
    child = adapter.getChild("sub")
    threads = [threading.Thread(target=adapter.info, args=("m%d" % i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    child.warning("c")
    lines = sorted(stream.getvalue().splitlines())
    assert lines == ["test.adapter [j1] m0", "test.adapter [j1] m1", "test.adapter [j1] m2", "test.adapter [j1] m3",
                     "test.adapter.sub [j1] c"]
    assert child.extra == adapter.extra and child.extra is not adapter.extra
    with pytest.raises(AssertionError):
        logging.MessageAdapter(logger, data={"message": 1})


def test_legacy_log_installer_sends_warnings_to_stderr_only():
    done = _run("""
from kernel.util.log import Log, LogInstaller
LogInstaller().install()
log = Log("unit")
log.info("quiet")
log.warn("loud", data="extra")
log.error("many", data="l1\\nl2")
""")
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert re.match(r"^\d\d/\d\d \d\d:\d\d:\d\d \+\d{3} WARN  \[ unit \] loud extra$", lines[0])
    assert lines[1].endswith("ERROR [ unit ] many") and lines[2:] == ["l1", "l2"]


def test_legacy_log_file_writer_levels_and_rotation(tmp_path):
    from kernel.util.log import DEBUG, Log, LogInstaller
    path = str(tmp_path / "log.txt")
    installer = LogInstaller(path, logInfo=True)
    with installer:
        log = Log(object="described")
        log.info("info line")
        log.debug("no debug")
        log.disableLevel("WARN ")
        log.warn("now debug")
        assert Log.protoEnabled() is False
        installer.rotate()
        log.error("after rotation")
    assert "info line" in open(path + ".1").read()
    text = open(path).read()
    assert "described" in text and "after rotation" in text and "now debug" not in text
    assert DEBUG == "DEBUG" and installer.file is None


def test_unittest_helpers_set_logging_up_once():
    done = _run("""
import logging
from kernel.util import unittest
class T(unittest.TestCase):
    def test_a(self): pass
    @unittest.slow
    def test_slow(self): pass
    @unittest.net
    def test_net(self): pass
result = unittest.TextTestRunner(verbosity=0).run(unittest.TestLoader().loadTestsFromTestCase(T))
print(len(logging.getLogger().handlers), logging.getLogger().level, result.skipped, unittest.cfg.Skip)
""")
    assert done.stdout.strip() == "1 20 [] []"
