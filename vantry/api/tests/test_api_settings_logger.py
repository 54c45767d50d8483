"""api.config, api.logger and api.srvmngr: user settings, the logger
service client with its file fallback, and the legacy shims."""

import http.server
import logging
import os
import re
import subprocess
import sys
import threading
import warnings

import pytest

import api.logger as vlogger
import api.srvmngr
from __tests__.api.tests import fakes


def _settings(tmp_path, conf=None, env=None, asFile=False):
    if conf is not None:
        if asFile:
            (tmp_path / ".vantry").write_text(conf)
        else:
            (tmp_path / ".vantry").mkdir(exist_ok=True)
            (tmp_path / ".vantry" / "user.conf").write_text(conf)
    environment = dict((k, v) for k, v in os.environ.items() if not k.startswith("VANTRY_"))
    environment.update(HOME=str(tmp_path), K_PYTHON_ENTRY_POINT=":main", **(env or {}))
    done = subprocess.run([sys.executable, "-W", "always", "-c",
                           "from api import config as c\nprint(c.basePortOffset(), c.copierTransport(), c.useGevent())"],
                          env=environment, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip(), done.stderr


@pytest.mark.parametrize("conf, env, expected", [
    (None, None, "0 vevuviver False"),
    ("portoffset = 15000\n", {"VANTRY_PORTOFFSET": "12000"}, "15000 vevuviver False"),
    ("portoffset = 15000\n", {"VANTRY_PORTOFFSET": "12000", "VANTRY_FORCE_PORTOFFSET": "1"}, "12000 vevuviver False"),
    ("copier_transport = ferry\n\nuse_gevent = yes\n", None, "0 ferry False"),
    ("use_gevent = yes\n", None, "0 vevuviver True"),
    ("use_gevent = on\n", None, "0 vevuviver False"),
    ("use_gevent = 1\nportoffset = x\ncopier_transport = late\n", None, "0 vevuviver True"),
    ("a = b = c\nuse_gevent = true\n", None, "0 vevuviver False"),
])
def test_settings(tmp_path, conf, env, expected):
    assert _settings(tmp_path, conf, env)[0] == expected


def test_settings_file_in_the_old_place_warns(tmp_path):
    out, err = _settings(tmp_path, "portoffset = 7\n", asFile=True)
    assert out == "7 vevuviver False" and "Using ~/.vantry as file is deprecated" in err


def test_use_gevent_flag():
    import api.config as c
    previous = c.useGevent()
    try:
        assert c.useGevent(True) == previous and c.useGevent() is True
    finally:
        c.useGevent(previous)


def test_log_line_format():
    text = vlogger._format("app", 20, ":src", "  a  \n  b   \n")
    first, second = text.split("\n")
    heading = re.match(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} 20 \[app:src\]  ) a  $", first)
    assert heading and second == " " * len(heading.group(1)) + "   b"
    assert " 0 [app]  " in vlogger._format("app", 0, vlogger._sourceText("root"), "x")


LOGGER_API = '''
MESSAGES = []

class Logger(object):
    closed = 0

    def log(self, app, source, level, message, filename):
        if message == "explode":
            raise IOError("no buffer space")
        MESSAGES.append((app, source, level, message, filename))

    def close(self):
        Logger.closed += 1
'''


@pytest.fixture
def logger_service(tmp_path, monkeypatch):
    suite = fakes.Suite(tmp_path, monkeypatch)
    lib = str(tmp_path / "loggerlib")
    fakes.write_module(lib, "kt_fake_logger", LOGGER_API)
    fakes.write_api(suite.data, "vantry", "logger", {"python": {"import_paths": [lib], "module": "kt_fake_logger",
                                                                "object": "Logger"}})
    fakes.forget(vlogger.LoggerClass)
    monkeypatch.setattr(vlogger, "_client", None)
    monkeypatch.setattr(vlogger, "get_root", lambda: suite.root)
    yield sys.modules
    fakes.forget(vlogger.LoggerClass)
    while lib in sys.path:
        sys.path.remove(lib)
    sys.modules.pop("kt_fake_logger", None)
    suite.close()


def test_level_functions_and_handler_reach_the_service(logger_service, monkeypatch):
    monkeypatch.setattr(vlogger, "daemonName", "daemon")
    vlogger.debug("d1")
    vlogger.critical("c1", source="s", app="a", filename="f.log")
    log = vlogger.constructLogger("kt.std", app="tool", filename="tool.log")
    log.normal("through logging")
    messages = logger_service["kt_fake_logger"].MESSAGES
    assert messages[:2] == [("unknown", "daemon", -1, "d1", None), ("a", "s", 4, "c1", "f.log")]
    assert messages[2] == ("tool", "kt.std", logging.INFO, "through logging", "tool.log")
    assert sorted(vlogger.logLevelHelperFuncs) == ["critical", "debug", "dump", "major", "minor", "normal", "warning"]
    handler = log.handlers[-1]
    log.removeHandler(handler)
    handler.close()
    assert logger_service["kt_fake_logger"].Logger.closed == 1 and vlogger._client is None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bound = vlogger.makeLogger(source="bound")
        vlogger.VantryLoggingHandler()
    assert "makeLogger is deprecated" in str(caught[0].message)
    assert "without app= is deprecated" in str(caught[1].message)
    bound.major("m")
    assert messages[-1] == ("unknown", "bound", 3, "m", None)


def test_failed_sends_are_written_to_the_log_directory(logger_service, tmp_path, monkeypatch):
    logfile = tmp_path / "root" / "var" / "log" / "logfile"
    logfile.write_text("")
    vlogger.raw(20, "explode", source="src", app="app")
    vlogger.raw(20, "explode", source="src", app="app", filename="not-created.log")
    text = logfile.read_text()
    assert re.match(r'^\S+ \S+ \[INFO\] \[app:src\]   explode  \[directly logged, because of "no buffer space"\] \n$',
                    text), text
    assert not (tmp_path / "root" / "var" / "log" / "not-created.log").exists()
    monkeypatch.setenv("VANTRY_LOG_STDOUT", "1")
    monkeypatch.setattr(vlogger, "get_root", lambda: (_ for _ in ()).throw(RuntimeError("srvmngr is not available")))
    vlogger.raw(30, "explode", source="root")


def test_stdout_copy(logger_service, monkeypatch, capsys):
    monkeypatch.setenv("VANTRY_LOG_STDOUT", "1")
    vlogger.normal("shown", source="root", app="app")
    assert capsys.readouterr().out.rstrip().endswith(" 0 [app]   shown")


def test_legacy_service_manager_shims():
    with pytest.raises(RuntimeError, match="srvmngr is not available"):
        api.srvmngr.getRoot()
    with pytest.raises(RuntimeError):
        api.srvmngr.spawnDaemon()
    assert api.srvmngr.getServiceByName("x") is None and api.srvmngr.listServices() == []
    assert issubclass(api.srvmngr.StartTimedOut, api.srvmngr.ServiceError)


def test_http_fetch():
    hits = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            hits.append(self.path)
            code = 500 if self.path == "/bad" else 200
            self.send_response(code)
            self.end_headers()
            self.wfile.write(b"body")

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert api.srvmngr.httpFetch("127.0.0.1", port, "/x", retry=0) is None
            assert hits == []
            assert api.srvmngr.httpFetch("127.0.0.1", port, "/ok") == b"body"
            assert api.srvmngr.httpFetch("127.0.0.1", port, "/bad", retry=3) is None
        assert hits == ["/ok", "/bad", "/bad", "/bad"]
        assert "ancient remnants" in str(caught[0].message)
    finally:
        server.shutdown()
        server.server_close()


def test_package_search_paths():
    import api
    import library
    assert api.__path__[1] == "/vantry/api" and "/vantry/library" in library.__path__
    assert "/vantry" in sys.path
