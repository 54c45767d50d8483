import json
import logging
import os
import stat

import pytest

from __tests__.zr.tests.fake_proxy import Reply, error_body

import zr.logger
from library.python.testing.trees import PLAIN_UID, hand_over, snapshot
from zr.common import update
from zr.wrapper import driver, http_driver, http_helpers
from zr.wrapper.client_state import ClientState
from zr.wrapper.default_config import get_default_config
from zr.wrapper.errors import (
    ZrProxyUnavailable,
    ZrResolveError,
    ZrTokenError,
)
from zr.wrapper.tokens import get_token


class Client(ClientState):
    """A client object: its own option tree and state."""

    def __init__(self, proxy=None, token=None, config=None):
        super(Client, self).__init__()
        self.config = get_default_config()
        if config is not None:
            self.config = update(self.config, config)
        if proxy is not None:
            self.config["proxy"]["url"] = proxy
        if token is not None:
            self.config["token"] = token


FAST_RETRIES = {"proxy": {"retries": {"backoff": {"policy": "constant_time", "constant_time": 10}}}}


pytestmark = pytest.mark.fake_proxy(tokens={"good-token": "alice"})


@pytest.fixture
def client(proxy):
    return Client(proxy=proxy.address, token="good-token", config=FAST_RETRIES)


class LogCapture(logging.Handler):
    def __init__(self):
        super(LogCapture, self).__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


@pytest.fixture
def log_lines():
    capture = LogCapture()
    logger = zr.logger.LOGGER
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(capture)
    yield capture.lines
    logger.removeHandler(capture)
    logger.setLevel(old_level)


def test_discovery_methods_and_parameters(proxy, client):
    proxy.tree["//a"] = {"x": [1, 2]}
    assert driver.make_formatted_request("get", {"path": "//a"}, None, client=client) == {"x": [1, 2]}
    get_request = proxy.command_requests("get")[-1]
    assert get_request.method == "GET"
    assert get_request.params["path"] == "//a"
    assert get_request.header("X-ZR-Header-Format") == "<format=text>kson"
    assert get_request.header("User-Agent").startswith("Python wrapper ")
    assert "pid" in get_request.header("X-Started-By")
    assert get_request.header("Authorization") == "OAuth good-token"
    assert get_request.header("X-ZR-Correlation-Id")

    # Volatile commands without input carry their parameters in the body.
    driver.make_request("start_transaction", {"timeout": 5}, client=client)
    start = proxy.command_requests("start_transaction")[-1]
    assert start.method == "POST" and start.header("X-ZR-Parameters") is None
    assert start.params["timeout"] == 5 and start.params["retry"] is False and start.params["mutation_id"]

    # Commands with input go by PUT with parameters in the header.
    driver.make_request("set", {"path": "//b"}, data=b"{c=3}", client=client)
    put = proxy.command_requests("set")[-1]
    assert put.method == "PUT" and put.params["path"] == "//b"
    assert proxy.tree["//b"] == {"c": 3}

    assert [r.path for r in proxy.requests[:2]] == ["api/v4", "api/v4/get"]
    assert set(driver.get_command_list(client=client)) >= {"get", "set", "read_table"}


def test_unsupported_command_and_cell_option(client):
    with pytest.raises(Exception, match="Command nothing is not supported by api/v4"):
        http_driver.make_request("nothing", {}, client=client)
    with pytest.raises(Exception, match='Option "master_cell_id" is not supported for HTTP backend'):
        http_driver.make_request("get", {"master_cell_id": 1}, client=client)


def test_default_command_params_are_not_sent(proxy, client):
    proxy.tree["//a"] = 1
    driver.make_request("get", {"path": "//a"}, client=client)
    assert "transaction_id" not in proxy.command_requests("get")[-1].params
    transaction_id = driver.make_formatted_request("start_transaction", {}, None, client=client)["transaction_id"]
    client.COMMAND_PARAMS["transaction_id"] = transaction_id
    driver.make_request("get", {"path": "//a"}, client=client)
    assert proxy.command_requests("get")[-1].params["transaction_id"] == transaction_id


def test_retries_keep_mutation_id_and_renew_it_after_concurrency_limit(proxy, client):
    proxy.fail(count=1, status=503, command="start_transaction")
    driver.make_request("start_transaction", {}, client=client)
    first, second = proxy.command_requests("start_transaction")[-2:]
    assert first.params["mutation_id"] == second.params["mutation_id"]
    assert (first.params["retry"], second.params["retry"]) == (False, True)

    client.config["proxy"]["retries"]["additional_retriable_error_codes"] = [202]
    proxy.fail(count=1, status=400, error=error_body("Limit", 202), command="start_transaction")
    driver.make_request("start_transaction", {}, client=client)
    first, second = proxy.command_requests("start_transaction")[-2:]
    assert first.params["mutation_id"] != second.params["mutation_id"]
    assert second.params["retry"] is False


def test_retry_count_from_option_tree(proxy, client):
    client.config["proxy"]["retries"]["count"] = 3
    proxy.fail(count=5, status=503, command="exists")
    with pytest.raises(ZrProxyUnavailable):
        driver.make_request("exists", {"path": "//x"}, client=client)
    assert len(proxy.command_requests("exists")) == 3


@pytest.mark.parametrize(
    "error, in_headers, cls",
    [
        (error_body("No such node", 500), False, ZrResolveError),
        (error_body("No such node", 500), True, ZrResolveError),
    ],
)
def test_proxy_errors_get_their_class(proxy, client, error, in_headers, cls):
    proxy.fail(count=1, status=400, error=error, command="exists", in_headers=in_headers)
    with pytest.raises(cls) as info:
        driver.make_request("exists", {"path": "//x"}, client=client)
    text = str(info.value)
    assert "Received HTTP response with error" in text and "No such node" in text
    assert "good-token" not in text


def test_rejected_token_is_not_retried(proxy):
    client = Client(proxy=proxy.address, token="bad-token", config=FAST_RETRIES)
    with pytest.raises(ZrTokenError) as info:
        driver.make_request("exists", {"path": "//x"}, client=client)
    assert "has failed to authenticate" in str(info.value)
    assert "bad-token" not in str(info.value)
    assert len(proxy.command_requests("exists")) == 1


def test_framed_response_and_stream(proxy, client):
    proxy.register(
        "read_table",
        lambda request: Reply(frames=[b"", b"abc", b""]),
        output_type="tabular",
        is_heavy=True,
    )
    client.config["proxy"]["enable_proxy_discovery"] = False
    assert driver.make_request("read_table", {"path": "//t"}, client=client) == b"abc"
    request = proxy.command_requests("read_table")[-1]
    assert request.header("X-ZR-Accept-Framing") == "1"
    stream = driver.make_request("read_table", {"path": "//t"}, return_content=False, client=client)
    assert stream.read() == b"abc"


def test_error_in_trailers_is_raised_at_the_end_of_the_stream(proxy, client):
    error = error_body("Chunk lost", 716)
    proxy.register(
        "read_file",
        lambda request: Reply(
            body=b"partial data",
            trailers={"X-ZR-Response-Code": "716", "X-ZR-Error": json.dumps(error)},
        ),
        output_type="binary",
        is_heavy=True,
    )
    client.config["proxy"]["enable_proxy_discovery"] = False
    stream = driver.make_request("read_file", {"path": "//f"}, return_content=False, client=client)
    assert stream.read(7) == b"partial"
    with pytest.raises(Exception, match="Received HTTP response with error") as info:
        stream.read()
    assert info.value.contains_code(716)


def test_heavy_proxies_discovered_banned_and_reused(proxy, client, log_lines):
    proxy.heavy_proxies = [proxy.address]
    client.config["proxy"]["proxy_discovery_url"] = "hosts"
    proxy.cluster.write_rows("//t", [{"a": 1}])
    params = {"path": "//t", "output_format": "json"}
    assert driver.make_request("read_table", params, use_heavy_proxy=True, client=client) == b'{"a": 1}\n'
    assert any(r.path == "hosts" for r in proxy.requests)
    provider = http_helpers.HeavyProxyProvider(client)
    provider.state.last_provided_proxy = proxy.address
    provider.on_error_occurred(ZrProxyUnavailable.__new__(ZrProxyUnavailable))
    assert proxy.address in provider.state.banned_proxies
    # Every discovered proxy banned: the request still goes to one of them.
    assert driver.make_request("read_table", params, use_heavy_proxy=True, client=client) == b'{"a": 1}\n'
    assert any("All proxies are banned" in line for line in log_lines)


def test_https_addresses_are_kept(proxy):
    client = Client(proxy="https://" + proxy.address)
    assert http_helpers.get_proxy_url(client=client) == "https://" + proxy.address
    assert http_helpers.make_url("https://h:1", "api/v4") == "https://h:1/api/v4"
    assert http_helpers.make_url("h:1", "api/v4") == "http://h:1/api/v4"
    client.config["proxy"]["default_suffix"] = ".example.net"
    client.config["proxy"]["url"] = "https://cluster"
    assert http_helpers.get_proxy_url(client=client) == "https://cluster.example.net"
    client.config["proxy"]["url"] = "localhost:8080"
    assert http_helpers.get_proxy_url(client=client) == "localhost:8080"


def test_credentials_over_plain_http_warn_without_the_token(log_lines):
    http_helpers._WARNED_HOSTS.clear()
    auth = type("Auth", (), {"token": "secret-token"})()
    http_helpers.warn_if_credentials_in_clear("http://10.1.2.3:80/api/v4/get", {}, auth)
    http_helpers.warn_if_credentials_in_clear("http://127.0.0.1:80/api/v4/get", {}, auth)
    http_helpers.warn_if_credentials_in_clear("https://10.1.2.4/api/v4/get", {}, auth)
    warnings = [line for line in log_lines if "plain HTTP" in line]
    assert len(warnings) == 1 and "10.1.2.3" in warnings[0]
    assert all("secret-token" not in line for line in log_lines)


def test_token_never_reaches_logs(proxy, client, log_lines):
    proxy.fail(count=1, status=503, command="exists")
    driver.make_request("exists", {"path": "//x"}, client=client)
    assert any("failed with error" in line for line in log_lines)
    assert all("good-token" not in line for line in log_lines)


def test_who_am_i(proxy, client):
    assert http_helpers.get_user_name(client=client) == "alice"
    assert http_helpers.get_user_name(token="unknown", client=client) is None
    assert proxy.requests[-1].method == "POST" and proxy.requests[-1].path == "auth/whoami"


@pytest.mark.parametrize(
    "content, mode, expected, warned",
    [
        ("file-token\n", 0o600, "file-token", False),
        ("file-token", 0o644, "file-token", True),
        ("", 0o600, None, False),
    ],
)
def test_token_from_file(scratch_dir, log_lines, content, mode, expected, warned):
    path = os.path.join(str(scratch_dir), "token")
    with open(path, "w") as stream:
        stream.write(content)
    os.chmod(path, mode)
    client = Client(config={"token_path": path, "allow_receive_token_by_current_ssh_session": False})
    assert get_token(client=client) == expected
    assert any("UNPROTECTED TOKEN KEY FILE" in line for line in log_lines) == warned
    assert all("file-token" not in line for line in log_lines)


@pytest.mark.parametrize("existing_mode", [None, 0o644, 0o666], ids=["new", "0644", "0666"])
def test_stored_token_file_is_readable_by_its_owner_only(scratch_dir, monkeypatch, existing_mode):
    from zr.wrapper import tokens

    monkeypatch.setenv("HOME", str(scratch_dir))
    path = os.path.join(str(scratch_dir), ".zr", "token")
    if existing_mode is not None:
        os.mkdir(os.path.dirname(path))
        with open(path, "w") as stream:
            stream.write("an older and longer token")
        os.chmod(path, existing_mode)
    tokens._store_token("received-token")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path) as stream:
        assert stream.read() == "received-token"


OTHER_UID = 4242  # a user other than the one running the tests (they run as root in CI)


def _as_other_user(path):
    os.lchown(path, OTHER_UID, OTHER_UID)


# What lies at ~/.zr/token before a token is stored or read, and what reading takes
# from it: only a regular file of this user counts, through a link only a link of
# this user. `outside` is a directory beside the home directory.
TOKEN_PATH_STATES = {
    "missing": (lambda path, outside: None, None),
    "file of ours": (lambda path, outside: _write(path, "older-token"), "older-token"),
    "file of another user": (lambda path, outside: _as_other_user(_write(path, "planted-token", 0o666)), None),
    "link to a file": (lambda path, outside: os.symlink(os.path.join(outside, "victim"), path), "victim-text"),
    "link to a file of another user":
        (lambda path, outside: os.symlink(os.path.join(outside, "theirs"), path), None),
    "link of another user": (lambda path, outside: _as_other_user(_symlink(os.path.join(outside, "victim"), path)),
                             None),
    "dangling link": (lambda path, outside: os.symlink(os.path.join(outside, "absent"), path), None),
    "link to a directory": (lambda path, outside: os.symlink(outside, path), None),
    "directory": (lambda path, outside: os.mkdir(path), None),
    "FIFO": (lambda path, outside: os.mkfifo(path), None),
}
_NEEDS_ROOT = ("file of another user", "link to a file of another user", "link of another user")

# ~/.zr as a link: to a directory beside the home directory, or to a file there
TOKEN_DIRECTORY_LINKS = {"link": "elsewhere", "link to a file": "victim"}

# What lies at ~/.zr; the token is stored only in a directory of this user, which
# keeps its mode. "no read right" is what a umask of 0400 made of it.
TOKEN_DIRECTORY_STATES = {
    "missing": None,
    "private": lambda directory, outside: os.chmod(directory, 0o700),
    "no read right": lambda directory, outside: os.chmod(directory, 0o300),
    # what a umask of 0777 made of it, and one taken the write right: a plain user stores nothing there, and is
    # told which right the directory lacks (root stores)
    "no rights": lambda directory, outside: os.chmod(directory, 0o000),
    "no write right": lambda directory, outside: os.chmod(directory, 0o500),
    "open to all": lambda directory, outside: os.chmod(directory, 0o777),
    "of another user": lambda directory, outside: _as_other_user(directory),
}


def _write(path, text, mode=0o600):
    with open(path, "w") as stream:
        stream.write(text)
    os.chmod(path, mode)
    return path


def _symlink(target, path):
    os.symlink(target, path)
    return path


# what the token tests compare of each entry
SEEN = ("kind", "mode", "owner", "content")


def _token_cases():
    for directory_state in TOKEN_DIRECTORY_STATES:
        for path_state in TOKEN_PATH_STATES:
            if directory_state != "missing" or path_state == "missing":
                yield directory_state, path_state
    yield "link", "missing"
    yield "link", "file of ours"
    yield "link to a file", "missing"


# 0400 and 0777 take the owner's read right away from what is made
UMASKS = [0o000, 0o277, 0o400, 0o777]
READERS = pytest.mark.parametrize("reader", ["this user", "a plain user"], ids=["as this user", "as a plain user"])


@READERS
@pytest.mark.parametrize("umask", UMASKS, ids=["umask {:03o}".format(umask) for umask in UMASKS])
@pytest.mark.parametrize("directory_state, path_state", list(_token_cases()))
def test_token_file_states(scratch_dir, monkeypatch, log_lines, reader, umask, directory_state, path_state):
    if os.geteuid() != 0 and (reader == "a plain user" or path_state in _NEEDS_ROOT
                              or directory_state == "of another user"):
        pytest.skip("files of another user are made as root only")
    if os.geteuid() != 0 and directory_state == "no read right":
        pytest.skip("the tree is compared as root only (a plain user cannot list the directory)")
    from zr.wrapper import tokens

    top = str(scratch_dir)
    home, outside = os.path.join(top, "home"), os.path.join(top, "outside")
    os.makedirs(os.path.join(outside, "elsewhere"))
    os.mkdir(home)
    _write(os.path.join(outside, "victim"), "victim-text")
    if os.geteuid() == 0:
        _as_other_user(_write(os.path.join(outside, "theirs"), "their-text"))
    directory = os.path.join(home, ".zr")
    if directory_state in TOKEN_DIRECTORY_LINKS:
        os.symlink(os.path.join(outside, TOKEN_DIRECTORY_LINKS[directory_state]), directory)
    elif directory_state != "missing":
        os.mkdir(directory)
    path = os.path.join(directory, "token")
    set_up, readable = TOKEN_PATH_STATES[path_state]
    set_up(path, outside)
    if directory_state in TOKEN_DIRECTORY_STATES and directory_state != "missing":
        TOKEN_DIRECTORY_STATES[directory_state](directory, outside)
    monkeypatch.setenv("HOME", home)
    me = uid = os.geteuid()
    if reader == "a plain user":
        hand_over(top)
        uid = PLAIN_UID
    before = snapshot(top, fields=SEEN, itself=False)
    old_umask = os.umask(umask)
    os.seteuid(uid)
    try:
        client = Client(config={"allow_receive_token_by_current_ssh_session": False, "cache_token": False})
        read = get_token(client=client)
        tokens._store_token("received-token")
    finally:
        os.seteuid(me)
        os.umask(old_umask)
    after = snapshot(top, fields=SEEN, itself=False)

    # reading takes a token only from a regular file of ours
    if directory_state == "no rights" and uid != 0:
        readable = None
    assert read == (readable if directory_state != "link" else "older-token" if path_state != "missing" else None)
    closed = {"no rights": "write and search", "no write right": "write"} if uid != 0 else {}
    ours = ("missing", "private", "no read right", "no rights", "no write right", "open to all")
    stored = directory_state in ours and directory_state not in closed and path_state in ("missing", "file of ours")
    # storing changes nothing but the token path, and that only where it may;
    # a directory made here is private whatever the umask
    changed = {os.path.join(top, name) for name in set(before) | set(after) if before.get(name) != after.get(name)}
    if stored:
        assert changed <= {path, directory}
        assert after[os.path.relpath(path, top)] == (stat.S_IFREG, 0o600, uid, b"received-token")
        assert stat.S_IMODE(os.lstat(directory).st_mode) == {
            "open to all": 0o777, "no read right": 0o300, "no rights": 0, "no write right": 0o500}.get(
            directory_state, 0o700)
    elif directory_state in closed:
        assert changed == set()
        assert any("Token is not stored: {} lacks its owner's {} right".format(directory, closed[directory_state])
                   in line for line in log_lines), log_lines
    else:
        assert changed == set()
        refused = path if directory_state in ours[1:] else directory
        assert any("Token is not stored: " + refused in line for line in log_lines)
    # a ~/.zr that others can write is used, and named
    warned = any("Token directory {} can be written by other users".format(directory) in line for line in log_lines)
    assert warned == (directory_state == "open to all")
    assert all("received-token" not in line for line in log_lines)


def _robot_token(path, mode):
    """A token of another user (a robot's) that the reader may read through the file's group."""
    _write(path, "robot-token", mode)
    os.lchown(path, OTHER_UID, os.getegid())
    return path


NOT_UTF8 = b"tok\xffen"
# the forms in which a log line could show it
NOT_UTF8_SHOWN = (NOT_UTF8.decode("latin-1"), NOT_UTF8.decode("utf-8", "replace"),
                  NOT_UTF8.decode("utf-8", "surrogateescape"), repr(NOT_UTF8)[2:-1])

# A token file that the settings name, in a directory of its owner ("robot", mode
# 0755), in one that others can write ("shared", 1777), in a directory of another
# user there ("planted"), through a link of another user there to the robot's
# directory ("shared link"), or the default ~/.zr/token ("home"). Reading it as this user (root) or as a plain user gives the token,
# None (with a warning when given), or raises. A file the settings name is read
# whoever owns it; the owner rule holds where another user could have put the file.
NAMED_TOKEN_CASES = {
    "robot token 0640": ("robot", lambda path: _robot_token(path, 0o640), "robot-token", "robot-token", None),
    "robot token 0644": ("robot", lambda path: _robot_token(path, 0o644), "robot-token", "robot-token", None),
    "robot token 0600": ("robot", lambda path: _robot_token(path, 0o600), "robot-token", PermissionError, None),
    "file of ours 0000": ("robot", lambda path: _write(path, "our-token", 0o000), "our-token", PermissionError,
                          None),
    "link to a robot token": ("robot", lambda path: _symlink(_robot_token(path + ".real", 0o640), path),
                              "robot-token", "robot-token", None),
    "missing": ("robot", lambda path: None, None, None, None),
    "dangling link": ("robot", lambda path: _symlink(path + ".absent", path), None, None, None),
    "FIFO": ("robot", os.mkfifo, None, None, None),
    "directory": ("robot", os.mkdir, None, None, None),
    "not UTF-8": ("robot", lambda path: _write_bytes(path, NOT_UTF8), ZrTokenError, ZrTokenError, None),
    "shared: file of another user": ("shared", lambda path: _robot_token(path, 0o644), None, None,
                                     "it is owned by another user"),
    "shared: file of ours": ("shared", lambda path: _write(path, "our-token"), "our-token", "our-token",
                             "can be written by other users"),
    "home: not UTF-8": ("home", lambda path: _write_bytes(path, NOT_UTF8), ZrTokenError, ZrTokenError, None),
    # the way to the file passes a directory that others can write: another user
    # made the file's directory there, or a link there that leads to it, or the
    # name is a link to a file there
    "planted: robot token 0644": ("planted", lambda path: _robot_token(path, 0o644), None, None,
                                  "it is owned by another user"),
    "planted: robot token 0600": ("planted", lambda path: _robot_token(path, 0o600), None, None,
                                  "it is owned by another user"),
    "through a link in a shared directory": ("shared link", lambda path: _robot_token(path, 0o644), None, None,
                                             "it is owned by another user"),
    "link to a file in a shared directory":
        ("robot", lambda path: _symlink(_robot_token(os.path.join(_top(path), "shared", "theirs"), 0o644), path),
         None, None, "it is owned by another user"),
}


def _top(path):
    """The scratch directory of test_named_token_file, from a token path in one of its directories."""
    return os.path.dirname(os.path.dirname(path))


def _write_bytes(path, data):
    with open(path, "wb") as stream:
        stream.write(data)
    os.chmod(path, 0o600)
    return path


@READERS
@pytest.mark.parametrize("umask", UMASKS, ids=["umask {:03o}".format(umask) for umask in UMASKS])
@pytest.mark.parametrize("case", list(NAMED_TOKEN_CASES))
def test_named_token_file(scratch_dir, monkeypatch, log_lines, reader, umask, case):
    if os.geteuid() != 0:
        pytest.skip("files of another user are made as root only")
    where, set_up, as_root, as_plain_user, warning = NAMED_TOKEN_CASES[case]
    top = str(scratch_dir)
    home = os.path.join(top, "home")
    directories = {"robot": os.path.join(top, "robot"), "shared": os.path.join(top, "shared"),
                   "home": os.path.join(home, ".zr"), "planted": os.path.join(top, "shared", "planted")}
    for directory in directories.values():
        os.makedirs(directory)
    os.chmod(directories["shared"], 0o1777)
    os.chmod(directories["robot"], 0o755)
    os.chmod(directories["planted"], 0o755)
    # a link another user put in the shared directory, to the robot's directory
    directories["shared link"] = _symlink(directories["robot"], os.path.join(top, "shared", "robot"))
    path = os.path.join(directories[where], "token")
    set_up(path)
    monkeypatch.setenv("HOME", home)
    me = uid = os.geteuid()
    if reader == "a plain user":
        hand_over(top)
        uid = PLAIN_UID
    for other in ("robot", "planted", "shared link"):
        os.lchown(directories[other], OTHER_UID, OTHER_UID)
    config = {"allow_receive_token_by_current_ssh_session": False, "cache_token": False}
    if where != "home":
        config["token_path"] = path
    expected = as_root if reader == "this user" else as_plain_user
    old_umask = os.umask(umask)
    os.seteuid(uid)
    try:
        if isinstance(expected, type):
            with pytest.raises(expected) as caught:
                get_token(client=Client(config=config))
            if expected is ZrTokenError:
                assert caught.value.message == "Token file {} is not UTF-8 text".format(path)
                assert caught.value.__cause__ is None and caught.value.__context__ is None
        else:
            assert get_token(client=Client(config=config)) == expected
    finally:
        os.seteuid(me)
        os.umask(old_umask)
    if warning is not None:
        shown = path if "owned" in warning else directories[where]
        assert any(shown in line and warning in line for line in log_lines)
    unprotected = case in ("robot token 0640", "robot token 0644", "link to a robot token")
    assert any("UNPROTECTED TOKEN KEY FILE" in line for line in log_lines) == unprotected
    # no token's text, looked for where the scratch directory's random name is not
    lines = [line.replace(top, "<top>") for line in log_lines]
    assert not any(text in line for line in lines for text in ("robot-token", "our-token") + NOT_UTF8_SHOWN)


def test_relative_token_path_in_a_shared_directory(scratch_dir, monkeypatch, log_lines):
    """A token path relative to a working directory that others can write: the
    directory is named in full in the warning."""
    shared = os.path.join(str(scratch_dir), "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    _write(os.path.join(shared, "token"), "our-token")
    monkeypatch.chdir(shared)
    config = {"allow_receive_token_by_current_ssh_session": False, "cache_token": False, "token_path": "token"}
    assert get_token(client=Client(config=config)) == "our-token"
    assert any("Token directory {} can be written by other users".format(shared) in line for line in log_lines)


@READERS
def test_token_directory_made_private_without_proc(scratch_dir, monkeypatch, reader):
    """Where /proc is missing, the directory just made is re-moded by its name."""
    if os.geteuid() != 0 and reader == "a plain user":
        pytest.skip("a plain user is taken on as root only")
    import library.python.fs
    from zr.wrapper import tokens

    top = str(scratch_dir)
    monkeypatch.setattr(library.python.fs, "_HELD_PATH", os.path.join(top, "no-proc", "{}"))
    monkeypatch.setenv("HOME", top)
    me = uid = os.geteuid()
    if reader == "a plain user":
        hand_over(top)
        uid = PLAIN_UID
    old_umask = os.umask(0o777)
    os.seteuid(uid)
    try:
        tokens._store_token("received-token")
    finally:
        os.seteuid(me)
        os.umask(old_umask)
    directory = os.path.join(top, ".zr")
    assert stat.S_IMODE(os.lstat(directory).st_mode) == 0o700
    assert snapshot(directory, fields=SEEN)["token"] == (stat.S_IFREG, 0o600, uid, b"received-token")


def test_token_sources_order_and_checks(scratch_dir):
    client = Client(token="from-config", config={"token_path": os.path.join(str(scratch_dir), "none")})
    assert get_token(client=client) == "from-config"
    client.config["token"] = "changed"
    assert get_token(client=client) == "changed"
    assert get_token(token="explicit", client=Client(config={"enable_token": False})) == "explicit"
    assert get_token(client=Client(token="x", config={"enable_token": False})) is None
    with pytest.raises(ZrTokenError, match="You have an improper authentication token"):
        get_token(client=Client(token="with space"))
    checked = Client(
        config={
            "check_token": True,
            "token_path": os.path.join(str(scratch_dir), "none"),
            "allow_receive_token_by_current_ssh_session": False,
        }
    )
    with pytest.raises(ZrTokenError, match="Token must be specified"):
        get_token(client=checked)


@pytest.mark.parametrize("received", ["\ud800tok", 12345, ["tok"], "with space", "tab\tin", "caf\u00e9"],
                         ids=["lone-surrogate", "number", "list", "space", "tab", "non-ascii"])
def test_an_improper_token_from_the_ssh_session_is_refused_unstored(scratch_dir, monkeypatch, received):
    # it ended get_token in a bare UnicodeEncodeError or TypeError, or was stored first and failed every later run
    from library.python import oauth
    from zr.wrapper import tokens

    monkeypatch.setenv("HOME", str(scratch_dir))
    monkeypatch.setattr(tokens, "RECEIVE_TOKEN_FROM_SSH_SESSION", True)
    monkeypatch.setattr(tokens, "_test_library_loaded", lambda: False)
    monkeypatch.setattr(oauth, "get_token", lambda *args: received)
    client = Client(config={"cache_token": False, "oauth_client_id": "id", "oauth_client_secret": "secret"})
    for _ in range(2):
        with pytest.raises(ZrTokenError) as refusal:
            get_token(client=client)
        assert "improper" in str(refusal.value) and os.listdir(str(scratch_dir)) == []
        assert str(received) not in str(refusal.value)
    monkeypatch.setattr(oauth, "get_token", lambda *args: "proper-token")
    assert get_token(client=client) == "proper-token"
    with open(os.path.join(str(scratch_dir), ".zr", "token")) as stream:
        assert stream.read() == "proper-token"


def test_generated_tokens_from_the_ssh_session_are_stored_only_when_proper(scratch_dir, monkeypatch):
    # seeded answers of the session helper: text over an alphabet with blanks, surrogates and letters beyond
    # ASCII, and values that are no text; a proper one is stored and returned, any other refused unstored
    import random
    from library.python import oauth
    from zr.wrapper import tokens

    rng = random.Random(8205)
    monkeypatch.setattr(tokens, "RECEIVE_TOKEN_FROM_SSH_SESSION", True)
    monkeypatch.setattr(tokens, "_test_library_loaded", lambda: False)
    alphabet = ["a", "Z", "0", "-", "_", ".", " ", "\t", "\ud800", "\u00e9", "~", "!"]
    for case in range(200):
        home = os.path.join(str(scratch_dir), str(case))
        os.mkdir(home)
        monkeypatch.setenv("HOME", home)
        kind = rng.random()
        received = ("".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12))) if kind < 0.8
                    else rng.choice([7, 1.5, ["t"], {"t": 1}, b"bytes", True]))
        monkeypatch.setattr(oauth, "get_token", lambda *args: received)
        client = Client(config={"cache_token": False, "oauth_client_id": "id", "oauth_client_secret": "secret"})
        proper = isinstance(received, str) and all(33 <= ord(ch) <= 126 for ch in received)
        if proper:
            assert get_token(client=client) == received
            with open(os.path.join(home, ".zr", "token")) as stream:
                assert stream.read() == received
        else:
            with pytest.raises(ZrTokenError):
                get_token(client=client)
            assert os.listdir(home) == [], (case, received)


def test_requests_without_token_carry_no_authorization(proxy):
    client = Client(proxy=proxy.address, config={"enable_token": False})
    proxy.tokens = {}
    driver.make_request("exists", {"path": "//x"}, client=client)
    assert proxy.command_requests("exists")[-1].header("Authorization") is None


def test_service_ticket_instead_of_token(proxy):
    from zr.wrapper.tokens import ServiceTicketAuth

    class Tickets(object):
        def get_service_ticket_for(self, brenn_id):
            return "ticket-%d" % brenn_id

    client = Client(proxy=proxy.address, token="good-token", config={"brenn_auth": ServiceTicketAuth(Tickets())})
    proxy.tokens = {}
    driver.make_request("exists", {"path": "//x"}, client=client)
    request = proxy.command_requests("exists")[-1]
    assert request.header("X-Vq-Service-Ticket") == "ticket-552458"
    assert request.header("Authorization") is None


def test_client_config_keeps_other_retry_defaults():
    client = Client(config={"proxy": {"retries": {"count": 3}}})
    retries = client.config["proxy"]["retries"]
    assert retries["count"] == 3
    assert retries["backoff"]["exponential_policy"]["start_timeout"] == 2000
    assert retries["enable"] is True
