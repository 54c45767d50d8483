"""drovik.common.console: questions, colours, throttling, long operations and
token acquisition by an SSH-key signature against a loopback service."""

import hashlib
import io
import struct
import subprocess
import sys

import pytest

from drovik.common import console
from drovik.common.auth import OAuth

from __tests__.drovik.common.tests import fakes


def test_confirm_under_a_pipe(monkeypatch):
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    monkeypatch.setattr("builtins.input", lambda *a: pytest.fail("must not ask"))
    assert console.confirm("Proceed?") is True


def test_not_each_time(monkeypatch):
    now = [100.0]
    monkeypatch.setattr(console.time, "time", lambda: now[0])
    calls = []

    @console.not_each_time(1)
    def work(x):
        calls.append(x)
        return x

    assert work(1) == 1 and work(2) is None and work(3, force=True) == 3
    now[0] += 1.5
    assert work(4) == 4 and calls == [1, 3, 4]


def test_colours(monkeypatch):
    colors = console.AnsiColorizer()
    colors.enabled = True
    assert colors.red("x") == "\x1b[31;1mx\x1b[0m"
    assert console.AnsiColorizer(bold=False).colorize("green", "y") in ("y", "\x1b[32my\x1b[0m")
    colors.enabled = False
    assert colors.blue("z") == "z"


def test_long_operation_reports_and_exits_on_fail():
    out = io.StringIO()
    with console.LongOperation("Work", out) as op:
        op.intermediate("step", cr=True)
    assert out.getvalue().startswith("Work ... \n\tstep\r") and "Done. [" in out.getvalue()
    failed = io.StringIO()
    with pytest.raises(SystemExit) as exit_info:
        with console.LongOperation("Bad", failed):
            raise console.LongOperation.Fail()
    assert exit_info.value.code == 1 and "Failed. [" in failed.getvalue()


def _key(tmp_path):
    import paramiko
    path = tmp_path / "id_rsa"
    subprocess.check_call(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", str(path)])
    return str(path), paramiko.RSAKey.from_private_key_file(str(path))


def test_ssh_key_login(tmp_path):
    path, key = _key(tmp_path)
    fake = fakes.HttpFake(lambda request: (200, "token-from-key\n"))
    try:
        token = console.Token(fake.url, "alice", False, io.StringIO())(path)
    finally:
        fake.close()
    assert isinstance(token, OAuth) and token.token == "token-from-key"
    request = fake.requests[0]
    fingerprint = hashlib.md5(key.asbytes()).hexdigest()
    assert request.path == "/api/v1.0/authenticate/ssh-key/alice/" + fingerprint
    cnonce = bytes.fromhex(request.query["cnonce"][0])
    assert len(cnonce) == 8
    digest = hashlib.sha1(b"alice" + bytes.fromhex(fingerprint) + cnonce).digest()
    import paramiko
    assert key.verify_ssh_sig(digest, paramiko.Message(request.body))
    assert struct.unpack("<Q", cnonce)[0] >> 32 > 1600000000


def test_invalid_cache_without_interaction_exits(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / ".drovik").mkdir()
    (tmp_path / ".drovik" / "bob.oauth").write_text("stale-token")
    fake = fakes.HttpFake(lambda request: (401, "nope"))
    out = io.StringIO()
    try:
        token = console.Token(fake.url, "bob", False, out)
        monkeypatch.setattr(token, "get_token_from_ssh", lambda key_file=None: None)
        with pytest.raises(SystemExit) as exit_info:
            token()
    finally:
        fake.close()
    assert exit_info.value.code == 2
    assert "OAuth token cache seems as invalid" in out.getvalue()
    assert fake.requests[0].headers["authorization"] == "OAuth stale-token"
    assert console.Token("http://x", "guest", True, out)() is None


def test_unloadable_key_file_exits(tmp_path):
    (tmp_path / "key").write_text("not a key")
    out = io.StringIO()
    with pytest.raises(SystemExit) as exit_info:
        console.Token("http://127.0.0.1:9", "carol", False, out)(str(tmp_path / "key"))
    assert exit_info.value.code == 2


def _secret_tool(tmp_path, monkeypatch):
    """A stand-in of the secret service's tool: keeps one secret in a file and
    records its command lines."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    store = tmp_path / "secret"
    tool = bin_dir / "secret-tool"
    tool.write_text('#!/bin/sh\necho "$@" >> "{0}.args"\ncase "$1" in\n  store) cat > "{0}" ;;\n'
                    '  lookup) [ -f "{0}" ] || exit 1; cat "{0}" ;;\nesac\n'.format(store))
    tool.chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir) + ":/usr/bin:/bin")
    monkeypatch.setenv("HOME", str(tmp_path))
    return store


def _answers(monkeypatch, *answers):
    pending = list(answers)
    monkeypatch.setattr("builtins.input", lambda prompt="": pending.pop(0))
    return pending


def test_token_kept_in_the_credential_store(tmp_path, monkeypatch):
    store = _secret_tool(tmp_path, monkeypatch)
    token_text = "t0k3n" * 8
    fake = fakes.HttpFake(lambda request: (200, "1700000000") if request.headers.get("authorization") == (
        "OAuth " + token_text) else (401, "no"))
    out = io.StringIO()
    try:
        token = console.Token(fake.url, "dan", True, out)
        monkeypatch.setattr(token, "get_token_from_ssh", lambda key_file=None: None)
        pending = _answers(monkeypatch, "1", "short", token_text, "maybe", "")
        assert token().token == token_text and not pending
        assert "There's no cached OAuth token for user 'dan'" in out.getvalue()
        assert store.read_text() == token_text
        args = (tmp_path / "secret.args").read_text()
        assert args.startswith("lookup service drovik user dan\nstore --label") and token_text not in args
        assert args.rstrip().endswith("service drovik user dan")

        # The next run finds it there without asking.
        again = console.Token(fake.url, "dan", False, io.StringIO())
        monkeypatch.setattr(again, "get_token_from_ssh", lambda key_file=None: None)
        _answers(monkeypatch)
        assert again().token == token_text
    finally:
        fake.close()


def test_without_a_credential_store_the_token_is_not_kept(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert console.CredentialStore().get("erin") is None
    assert console.CredentialStore().put("erin", "secret") is False
    out = io.StringIO()
    console.Token("http://127.0.0.1:9", "erin", True, out)._keep("secret")
    assert "No credential store is available: the token is not kept." in out.getvalue()


def test_progress_bar_and_operation(monkeypatch):
    clock = [100.0]
    monkeypatch.setattr(console.time, "time", lambda: clock[0])
    out = io.StringIO()
    assert console.ProgressBar("Copy", 0, fh=out).maxval == 1
    bar = console.ProgressBar("Copy", 10, fh=out)
    bar.update(4)
    clock[0] += 0.1
    bar.update(5)
    assert out.getvalue().count("\r") == 1 and "Copy: [" in out.getvalue() and " 40% | 4/10 | " in out.getvalue()
    bar.add(20)
    assert bar.current == 10
    bar.finish()
    assert "100% | 10/10 | " in out.getvalue() and out.getvalue().endswith("\n")

    out = io.StringIO()
    operation = console.Operation(out)
    operation.long = "Sync"
    operation.pbar = ("Files", 3)
    operation.pbar.update(1)
    operation.finish(maxval=5)
    text = out.getvalue()
    assert text.startswith("Sync ... ") and "5/5" in text and "Done" in text
    assert operation.long is None and operation.pbar is None
