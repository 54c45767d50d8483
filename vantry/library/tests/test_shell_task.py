"""library.tasks.shell and gdb: settings archives, the Telnet pieces and a
whole session over loopback."""

import io
import os
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import time

import pytest

from library.tasks import shell


@pytest.fixture
def home(scratch_dir, monkeypatch):
    monkeypatch.setenv("HOME", str(scratch_dir))
    return str(scratch_dir)


def _names(archives):
    names = []
    for data in archives:
        with tarfile.open(fileobj=io.BytesIO(data)) as archive:
            names += [(m.name, archive.extractfile(m).read() if m.isfile() else None) for m in archive.getmembers()]
    return names


def test_missing_files_get_defaults(home):
    with open(os.path.join(home, ".vimrc"), "w") as f:
        f.write("mine\n")
    runner = shell.ShellRunner("xterm", shell.RunShell())
    names = dict(_names(runner.tar_files))
    assert names[".vimrc"] == b"mine\n"
    assert names[".inputrc"].startswith(b"set input-meta on\nset output-meta on\n$if mode=emacs\n")
    assert names[".inputrc"].endswith(b"$endif\n$endif\n")
    assert names[".bashrc"].splitlines()[0] == b"export PATH=$PATH:/vantry/tools:/Fellcroft/bin"
    assert ".profile" not in names and len(runner.secret) == 32


def test_size_limit_drops_entry(home, capsys):
    big = os.path.join(home, ".vim")
    os.mkdir(big)
    with open(os.path.join(big, "blob"), "wb") as f:
        f.write(b"x" * 5000)
    runner = shell.ShellRunner("xterm", shell.RunShell())
    archives = runner._archives(sizeLimit=3000)
    assert ".vim" not in [n for n, _ in _names(archives)]
    assert "`{}` will not be copied to remote host: size limit 3000 exceeded".format(big) in capsys.readouterr().err


@pytest.mark.parametrize("name,link", [("/etc/x", None), ("../x", None), ("a/../../x", None), ("ok", "/etc/passwd"),
                                       ("ok2", "../../x")])
def test_unsafe_archive_members_are_refused(scratch_dir, name, link):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as archive:
        info = tarfile.TarInfo(name)
        if link:
            info.type, info.linkname = tarfile.SYMTYPE, link
            archive.addfile(info)
        else:
            archive.addfile(info, io.BytesIO(b""))
    buffer.seek(0)
    with tarfile.open(fileobj=buffer) as archive:
        with pytest.raises(ValueError, match="refused"):
            shell.safeExtract(archive, scratch_dir)


def _settings_archive(members):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as archive:
        for info in members:
            archive.addfile(info, io.BytesIO(b"x" * info.size) if info.isfile() else None)
    return buffer.getvalue()


def _settings_member(name, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.size = kind, link, 1 if kind == tarfile.REGTYPE else 0
    return info


@pytest.fixture
def remote(scratch_dir, monkeypatch):
    """Where setup_environment makes the remote home: a directory of the test's; what it changes in the process
    is put back."""
    top = os.path.join(str(scratch_dir), "remote")
    os.mkdir(top)
    monkeypatch.setattr(tempfile, "tempdir", top)
    for name in ("HOME", "TERM", "SHELL"):
        monkeypatch.setenv(name, os.environ.get(name, ""))
    monkeypatch.chdir(str(scratch_dir))
    return top


def test_settings_archives_cost_as_much_as_their_members(remote, monkeypatch):
    # the settings archives of a session, each with a link, are unpacked into one home: their links are judged
    # once, when all are unpacked, not the home's whole tree after each
    archives = [_settings_archive([_settings_member(".vim%02d/f%02d" % (index, number)) for number in range(50)] +
                                  [_settings_member(".vim%02d/current" % index, tarfile.SYMTYPE, "f00")])
                for index in range(30)]
    handler = shell.TelnetHandler(None, "dumb", shell.RunShell(), tar_files=archives)
    calls = {"all": 0, "listings": 0}

    def counted(function, listing):
        def call(*args, **kwargs):
            calls["all"] += 1
            calls["listings"] += listing
            return function(*args, **kwargs)
        return call

    for name in ("open", "stat", "lstat", "readlink", "listdir", "scandir", "mkdir", "symlink", "fstat", "dup",
                 "close", "utime", "chmod"):
        monkeypatch.setattr(os, name, counted(getattr(os, name), name in ("listdir", "scandir")))
    handler.setup_environment()
    monkeypatch.undo()
    # the fresh home is looked at once for anything in it; nothing that was there needs a pass
    assert calls["all"] <= 12 * 30 * 51 + 64 and calls["listings"] <= 1, calls
    assert os.readlink(os.path.join(handler.home, ".vim29", "current")) == "f00"


def test_settings_archives_refused_name_every_unsafe_member(remote):
    # every name and link target that is absolute or holds "..", or the first 20 and how many more: before, a
    # refusal named the first alone
    unsafe = [_settings_member("l%02d" % index, tarfile.SYMTYPE, "/etc/x%02d" % index) for index in range(25)]
    archives = [_settings_archive([_settings_member(".bashrc")]),
                _settings_archive([_settings_member(".vim/ok")] + unsafe + [_settings_member("../up")])]
    handler = shell.TelnetHandler(None, "dumb", shell.RunShell(), tar_files=archives)
    with pytest.raises(ValueError) as refusal:
        handler.setup_environment()
    text = str(refusal.value)
    assert text.startswith("refused archive members 'l00', 'l01'") and text.endswith(" and 6 more"), text
    # the archive refused unpacked nothing; the one before it stays
    assert sorted(os.listdir(handler.home)) == [".bashrc"]


class _ReadTooMuch(BaseException):
    pass


class _Counted(io.BytesIO):
    """Archive bytes that may be read once, plus what opening reads again to tell the compression (a
    BaseException ends it: no handler of the code under test takes that)."""

    def __init__(self, data):
        super().__init__(data)
        self.left = len(data) + (1 << 16)

    def read(self, size=-1):
        data = super().read(size)
        self.left -= len(data)
        if self.left < 0:
            raise _ReadTooMuch()
        return data


@pytest.mark.parametrize("second", [
    # a size of -512 made tarfile read the second header again for ever, already when listing
    {"size": -512},
    # an old GNU sparse member whose stored size steps back while its size does not
    {"type": tarfile.GNUTYPE_SPARSE, "size": -512},
    # more extended headers before one member than may stand there
    {"nested": 40},
], ids=["negative-size", "sparse-stepping-back", "headers-nested-deep"])
def test_safe_extract_refuses_headers_that_loop(scratch_dir, second):
    # refused, naming the member after which reading stopped, having read the archive at most once
    first, member = tarfile.TarInfo("first"), tarfile.TarInfo("second")
    member.type = second.get("type", tarfile.REGTYPE)
    header = member.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
    if "size" in second:
        header = bytearray(header)
        header[124:136] = b"\xff" + ((1 << 88) + second["size"]).to_bytes(11, "big")
        header[148:156] = b" " * 8
        header[148:156] = ("%06o\0 " % sum(header)).encode()
        header = bytes(header)
    extended = tarfile.TarInfo("././@PaxHeader")
    extended.type = tarfile.XHDTYPE
    data = first.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
    data += extended.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape") * second.get("nested", 0) + header
    with tarfile.open(fileobj=_Counted(data + b"\0" * 1024)) as archive:
        with pytest.raises(ValueError, match="refused archive: .*'(second|first)'"):
            shell.safeExtract(archive, str(scratch_dir))
    assert os.listdir(str(scratch_dir)) == []


def test_safe_extract_drops_special_modes(scratch_dir):
    # what comes to the remote home is not set-user-id, nor writable for others
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as archive:
        info = tarfile.TarInfo("bin/tool")
        info.mode, info.size = 0o6777, 1
        archive.addfile(info, io.BytesIO(b"x"))
    buffer.seek(0)
    with tarfile.open(fileobj=buffer) as archive:
        shell.safeExtract(archive, str(scratch_dir))
    assert stat.S_IMODE(os.stat(os.path.join(str(scratch_dir), "bin", "tool")).st_mode) == 0o755


@pytest.mark.parametrize("data,size", [(b"\x50\x18", (80, 24)), (b"\x00\x84\x00\x32", (132, 50)),
                                       (b"\x01\x02\x03", (80, 24))])
def test_naws(data, size):
    assert shell.naws(data) == size


def test_telnet_layer_and_size_message():
    events = []
    layer = shell._TelnetLayer(lambda cmd, data: events.append((cmd, data)))
    cooked = layer.feed(b"a\x00b\xff\xff\xff\xf4c\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0\xff\xfb\x01d")
    assert cooked == b"a\x00b\xffcd"
    assert events == [(shell.IP, b""), (shell.SE, b"\x1f\x00\x50\x00\x18")]
    assert shell.TelnetClient.size_message(255, 24) == b"\xff\xfa\x1f\x00\xff\xff\x00\x18\xff\xf0"


def _session(port, secret, payload=b""):
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.sendall(secret + b"\n" + payload)
    data = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            piece = sock.recv(4096)
        except (socket.timeout, ConnectionResetError):
            break
        if not piece:
            break
        data += piece
    sock.close()
    return data


# The listeners' wait for their session: sessions come at once, this is only a guard.
LONG_ACCEPT = 600


@pytest.fixture
def loopback():
    saved = shell.cfg.data
    shell.cfg.load()
    shell.cfg.data["BindAddress"] = "127.0.0.1"
    shell.cfg.data["AcceptTimeout"] = LONG_ACCEPT
    yield
    shell.cfg.data = saved


def test_session_needs_the_secret(loopback, home):
    runner = shell.ShellRunner("dumb", shell.RunCommand(["echo", "hello-from-shell; echo $HOME"]))
    port = runner.run()
    output = _session(port, runner.secret.encode())
    assert b"hello-from-shell" in output
    assert home.encode() not in output

    runner = shell.ShellRunner("dumb", shell.RunCommand(["echo", "never-shown"]))
    port = runner.run()
    assert b"never-shown" not in _session(port, b"0" * 32)


def test_unanswered_listener_gives_up(loopback, home):
    shell.cfg.data["AcceptTimeout"] = 0.5
    runner = shell.ShellRunner("dumb", shell.RunCommand(["true"]), iterate=True)
    results = runner.run()
    port = next(results)
    start = time.monotonic()
    for _ in results:
        pass
    assert time.monotonic() - start < LONG_ACCEPT     # its own timeout, not the one it had before
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2).recv(1)


def test_find_shell_prefers_existing():
    assert os.path.isfile(shell.findShell()) and os.path.isfile(shell.userDefaultShell())


def test_gdb_program_exiting_normally():
    if not os.path.exists("/usr/bin/gdb"):
        pytest.skip("gdb is not installed")
    code = ("import os\n"
            "from library.tasks import gdb, shell\n"
            "shell.cfg.load(); shell.cfg.data['BindAddress'] = '127.0.0.1'\n"
            "port, output, taken = gdb.GdbRunner('dumb', gdb.RunGdb('/bin/true')).run()\n"
            "print('PORT', port, 'NORMAL' if 'exited normally' in output else output)\n")
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert "PORT None NORMAL" in done.stdout, done.stdout + done.stderr
