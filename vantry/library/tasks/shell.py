"""The remote shell task: `ShellRunner` packs the operator's shell and
editor settings locally, then on the target host serves one Telnet session
over a pseudo-terminal and returns the listener's port; `TelnetClient` is
the local end.

    runner = ShellRunner(os.environ["TERM"], RunShell())
    port = remote.run(runner)            # through the remote execution service
    client = TelnetClient(secret=runner.secret)
    client.connect(host, port)
    client.interact()

The listener binds the host's operator-facing address (the `BindAddress`
setting, else the address of the host's own name), waits a bounded time for
its one connection, and gives a shell only to a peer that first sends the
task's one-time secret.
"""

import errno
import fcntl
import hmac
import io
import os
import pwd
import secrets
import select
import shutil
import signal
import socket
import struct
import sys
import tarfile
import tempfile
import termios
import time
import traceback

from library.python.archive import Unpacking, extract_tar_safely, open_tar, read_members

from kernel.util.config import Config
from kernel.util.errors import formatException
from kernel.util.functional import memoized

__all__ = ["cfg", "findShell", "userDefaultShell", "ShellRunner", "TelnetHandler", "TelnetClient", "RunShell",
           "RunCommand", "safeExtract"]

_BASHRC = r'''
export PATH=$PATH:/vantry/tools:/Fellcroft/bin
export PS1="\[\033[34;01m\]\u@\h:\w\[\033[m\]\\$ "
export HISTFILE=
export HISTCONTROL=ignoreboth
export LESSHISTFILE=-
export LANG=en_US.UTF-8
alias ls="ls -G"
alias l="ls -l"
alias ll="ls -la"
'''

_INPUTRC = r'''
set input-meta on
set output-meta on
$if mode=emacs
"\e[1~": beginning-of-line
"\e[4~": end-of-line
"\e[3~": delete-char
"\e[2~": quoted-insert
"\e[5~": beginning-of-history
"\e[6~": end-of-history
"\e[1;5C": forward-word
"\e[1;5D": backward-word
"\e[5C": forward-word
"\e[5D": backward-word
"\e\e[C": forward-word
"\e\e[D": backward-word
$if term=rxvt
"\e[8~": end-of-line
"\eOc": forward-word
"\eOd": backward-word
$endif
$endif
'''

_VIMRC = r'''
set nocompatible nobackup noswapfile noerrorbells backspace=2 autoread autowrite nowrap
set incsearch ignorecase smartcase hlsearch tabstop=4 shiftwidth=4 expandtab autoindent
set ruler showcmd nowrap wildmenu formatoptions+=r display+=lastline,uhex
set laststatus=2 statusline=%<%f%h%m%r%=%b=0x%B\ \ %l,%c%V\ %P
set fileencodings=ucs-bom,utf-8,cp1251,default,latin1
set viminfo=""
syntax on
'''

cfg = Config("vq.vantry.shell", {
    "Shell": ["/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash", "/bin/sh"],
    "Deploy": ["~/.bashrc", "~/.profile", "~/.vimrc", "~/.inputrc", "~/profile", "~/.vim"],
    "DefaultFiles": {".bashrc": _BASHRC, ".inputrc": _INPUTRC, ".vimrc": _VIMRC},
    "BindAddress": None,
    "AcceptTimeout": 600,
    "SecretTimeout": 30,
}, searchPackages=["library.tasks", "vq.vantry.shell"])

IAC, IP, SB, SE, NAWS = 255, 244, 250, 240, 31
_WILL_TO_DONT = (251, 252, 253, 254)
SIZE_LIMIT = 200 * 1024 * 1024
INACTIVITY = 3600
SETUP_ALARM = 60


def _normalised(text):
    return "\n".join(line.strip() for line in text.strip().splitlines()) + "\n"


@memoized
def findShell():
    shells = cfg.Shell
    if isinstance(shells, str):
        return shells
    for shell in shells:
        if os.path.isfile(shell):
            return shell
    return "/bin/sh"


@memoized
def userDefaultShell():
    try:
        shell = pwd.getpwuid(os.getuid()).pw_shell
    except KeyError:
        return findShell()
    return shell if shell and os.path.isfile(shell) else findShell()


class RunShell(object):
    def run(self):
        shell = userDefaultShell()
        os.execv(shell, [shell, "-i"])


class RunCommand(object):
    def __init__(self, command):
        self.command = command

    def run(self):
        shell = userDefaultShell()
        os.execv(shell, [shell, "-c", " ".join(self.command)])


def _unsafeName(name):
    return os.path.isabs(name) or ".." in name.replace("\\", "/").split("/")


def _named(names):
    # every name refused, or the first ones and how many more
    shown = ", ".join(repr(name) for name in names[:20])
    return shown + (" and {0} more".format(len(names) - 20) if len(names) > 20 else "")


def safeExtract(archive, directory, unpacking=None):
    """Unpacks the archive into directory, nothing reaching outside it
    (library.python.archive), and refuses on top of that names and link
    targets that are absolute or hold "..", naming every such member, before
    anything is unpacked. The members are read as library.python.archive
    reads them (bounded, whatever opened the archive). With `unpacking` (an
    Unpacking of the directory), the archive is one of several unpacked there,
    its links judged with theirs when the unpacking closes. A refusal, or an
    archive that cannot be read, raises ValueError."""
    try:
        members = read_members(archive)
    except tarfile.TarError as ex:
        raise ValueError("refused archive: {0}".format(ex)) from ex
    unsafe = [member.name for member in members
              if _unsafeName(member.name) or ((member.issym() or member.islnk()) and _unsafeName(member.linkname))]
    if unsafe:
        raise ValueError("refused archive member{0} {1}".format("s" if len(unsafe) > 1 else "", _named(unsafe)))
    devices = [member.name for member in members if member.isdev()]
    if devices:
        raise ValueError("refused device member{0} {1}".format("s" if len(devices) > 1 else "", _named(devices)))
    del members
    try:
        if unpacking is None:
            extract_tar_safely(archive, directory)
        else:
            unpacking.extract(archive)
    except tarfile.TarError as ex:
        raise ValueError("refused archive: {0}".format(ex)) from ex


def _serverSocket(address=None):
    """The listener on the operator-facing address, port 0, backlog 1."""
    if address is None:
        address = cfg.BindAddress
    candidates = []
    if address:
        candidates = socket.getaddrinfo(address, 0, 0, socket.SOCK_STREAM)
    else:
        try:
            candidates = socket.getaddrinfo(socket.getfqdn(), 0, 0, socket.SOCK_STREAM)
        except socket.gaierror:
            candidates = []
        candidates = sorted(candidates, key=lambda a: a[0] != socket.AF_INET6)
    lastError = None
    for family, kind, proto, _, sockaddr in candidates:
        if family not in (socket.AF_INET, socket.AF_INET6):
            continue
        sock = socket.socket(family, kind, proto)
        try:
            sock.bind(sockaddr)
            sock.listen(1)
            return sock
        except OSError as err:
            lastError = err
            sock.close()
    raise lastError or OSError(errno.EADDRNOTAVAIL, "no operator-facing address to bind")


def _acceptOne(listener, secret, acceptTimeout, secretTimeout):
    """The one connection that presents the secret; None when none came in
    time or the peer did not know it."""
    listener.settimeout(acceptTimeout)
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        return None
    conn.settimeout(secretTimeout)
    expected = secret.encode("ascii") + b"\n"
    received = b""
    try:
        while len(received) < len(expected):
            piece = conn.recv(len(expected) - len(received))
            if not piece:
                break
            received += piece
    except (socket.timeout, OSError):
        received = b""
    if not hmac.compare_digest(received, expected):
        conn.close()
        return None
    conn.settimeout(None)
    return conn


class _TelnetLayer(object):
    """Telnet commands in the incoming bytes; data (NUL bytes included) is
    passed through."""

    def __init__(self, handler):
        self.handler = handler
        self.state = None
        self.sb = b""

    def feed(self, data):
        out = bytearray()
        for byte in data:
            if self.state is None:
                if byte == IAC:
                    self.state = "iac"
                else:
                    out.append(byte)
            elif self.state == "iac":
                if byte == IAC:
                    out.append(IAC)
                    self.state = None
                elif byte == SB:
                    self.state, self.sb = "sb", b""
                elif byte in _WILL_TO_DONT:
                    self.state = "option"
                else:
                    self.state = None
                    self.handler(byte, b"")
            elif self.state == "option":
                self.state = None
            elif self.state == "sb":
                if byte == IAC:
                    self.state = "sbiac"
                else:
                    self.sb += bytes((byte,))
            elif self.state == "sbiac":
                if byte == SE:
                    self.state = None
                    self.handler(SE, self.sb)
                else:
                    self.sb += bytes((byte,))
                    self.state = "sb"
        return bytes(out)


def naws(data):
    """(columns, rows) of a window-size subnegotiation's data after the
    option byte."""
    if len(data) == 2:
        return data[0], data[1]
    if len(data) == 4:
        return struct.unpack(">HH", data)
    return 80, 24


class TelnetHandler(object):
    def __init__(self, sock, term_type, command, tar_data=None, tar_files=None):
        self.sock = sock
        self.term_type = term_type
        self.command = command
        self.tar_data = tar_data
        self.tar_files = tar_files or []
        self.home = None
        self.pid = None
        self.master = None
        self.telnet = None

    def setup_environment(self):
        self.home = os.path.realpath(tempfile.mkdtemp())
        os.chdir(self.home)
        os.environ["HOME"] = self.home
        os.environ["TERM"] = self.term_type
        os.environ["SHELL"] = userDefaultShell()
        # the settings archives' links are judged once, when all are unpacked
        try:
            with Unpacking(self.home) as unpacking:
                for data in ([self.tar_data] if self.tar_data else []) + list(self.tar_files):
                    with open_tar(fileobj=io.BytesIO(data)) as archive:
                        safeExtract(archive, self.home, unpacking)
        except tarfile.TarError as ex:
            raise ValueError("refused archive: {0}".format(ex)) from ex

    def fork_shell(self):
        import pty
        pid, master = pty.fork()
        if pid == 0:
            try:
                self.command.run()
            finally:
                os._exit(0)
        self.pid, self.master = pid, master

    def _rearm(self):
        signal.alarm(INACTIVITY + 300)

    def _option(self, command, data):
        try:
            if command == IP:
                os.write(self.master, b"\x03")
            elif command == SE and data[:1] == bytes((NAWS,)):
                columns, rows = naws(data[1:])
                fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        except Exception:
            self._send("Exception during process_IAC() on telnet handler:\n" + formatException())
            raise

    def _send(self, text):
        try:
            self.sock.sendall(text.encode("utf-8", "replace") if isinstance(text, str) else text)
        except OSError:
            pass

    def create_telnet(self, sock=None):
        if sock is not None:
            self.sock = sock
        try:
            self.sock.settimeout(300)
            self._rearm()
            self.telnet = _TelnetLayer(self._option)
        except Exception:
            self._send("Exception during telnet initialization:\n" + formatException())
            raise
        return self.telnet

    def telnet_session(self, telnet):
        while True:
            readable, _, exceptional = select.select([self.sock, self.master], [], [self.sock, self.master],
                                                     INACTIVITY)
            if not readable and not exceptional:
                self._send("\r\n*** Disconnecting you for loss of activity ***\r\n")
                return
            if self.master in readable:
                try:
                    data = os.read(self.master, 4096)
                except OSError as err:
                    if err.errno == errno.EIO:
                        return
                    raise
                if not data:
                    return
                self.sock.sendall(data)
                self._rearm()
            if self.sock in readable:
                try:
                    data = self.sock.recv(4096)
                    if not data:
                        return
                    cooked = telnet.feed(data)
                    if cooked:
                        os.write(self.master, cooked)
                    self._rearm()
                except Exception:
                    return

    def run(self):
        self.setup_environment()
        self.fork_shell()
        self.telnet_session(self.create_telnet())

    def destroy(self):
        for step in (lambda: os.kill(self.pid, signal.SIGTERM), lambda: time.sleep(0.1),
                     lambda: os.kill(self.pid, signal.SIGKILL), lambda: os.close(self.master),
                     lambda: os.chdir("/"), lambda: shutil.rmtree(self.home),
                     lambda: self.sock.close()):
            try:
                step()
            except Exception:
                pass


class ShellRunner(object):
    modules = ["library"]

    class OverflowError(RuntimeError):
        pass

    class Exclude(object):
        """Counts the size of the members added; refuses them past the limit."""

        def __init__(self, limit):
            self.limit = limit
            self.size = 0

        def __call__(self, info):
            self.size += info.size
            if self.size > self.limit:
                raise ShellRunner.OverflowError("size limit exceeded")
            return info

    def __init__(self, term_type, command, iterate=False):
        self.term_type = term_type
        self.command = command
        self.iterate = iterate
        self.tar_data = None
        self.secret = secrets.token_hex(16)
        self.tar_files = self._archives()

    @staticmethod
    def _defaultArchive(names=None):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w") as archive:
            for name, text in cfg.DefaultFiles.items():
                if names is not None and name not in names:
                    continue
                data = _normalised(text).encode("utf-8")
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o644
                archive.addfile(info, io.BytesIO(data))
        return buffer.getvalue()

    def _archives(self, sizeLimit=SIZE_LIMIT):
        result, total = [], 0
        home = os.path.expanduser("~")
        try:
            for entry in cfg.Deploy:
                path = os.path.expanduser(entry)
                name = os.path.relpath(path, home) if path.startswith(home + os.sep) else path
                if os.path.exists(path):
                    exclude = ShellRunner.Exclude(sizeLimit)
                    buffer = io.BytesIO()
                    try:
                        with tarfile.open(fileobj=buffer, mode="w") as archive:
                            archive.add(os.path.realpath(path), name, filter=exclude)
                    except ShellRunner.OverflowError:
                        pass
                    size = exclude.size
                elif name in cfg.DefaultFiles:
                    buffer = io.BytesIO(self._defaultArchive([name]))
                    size = len(_normalised(cfg.DefaultFiles[name]))
                else:
                    continue
                if total + size > sizeLimit:
                    sys.stderr.write("`{}` will not be copied to remote host: size limit {} exceeded\n".format(
                        path, sizeLimit))
                    continue
                total += size
                result.append(buffer.getvalue())
        except EnvironmentError as err:
            sys.stderr.write("Only default configs will be copied because of: {}\n".format(err))
            result = [self._defaultArchive()]
        return result

    def _serve(self, listener):
        """The child: one authenticated connection, then the session."""
        try:
            os.setpgrp()
            conn = _acceptOne(listener, self.secret, cfg.AcceptTimeout, cfg.SecretTimeout)
            listener.close()
            signal.alarm(0)
            if conn is None:
                return None
            handler = TelnetHandler(conn, self.term_type, self.command, self.tar_data, self.tar_files)
            try:
                handler.run()
            except Exception:
                return formatException()
            finally:
                handler.destroy()
        except BaseException:
            traceback.print_exc()
        return None

    def run(self):
        signal.alarm(SETUP_ALARM)
        listener = _serverSocket()
        port = listener.getsockname()[1]
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                os.write(w, b"\0")
                os.close(w)
                self._serve(listener)
            finally:
                os._exit(0)
        os.close(w)
        os.read(r, 1)
        os.close(r)
        listener.close()
        signal.alarm(0)
        if self.iterate:
            return self._iterate(port, pid)
        return port

    @staticmethod
    def _iterate(port, pid):
        yield port
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass

    __call__ = run


class TelnetClient(object):
    MAGIC_KEY = 0x1D

    def __init__(self, sock=None, secret=None):
        self.sock = sock
        self.secret = secret
        try:
            self.saved = termios.tcgetattr(sys.stdin.fileno())
        except (termios.error, ValueError, OSError, AttributeError):
            self.saved = None

    def connect(self, host, port):
        self.sock = socket.create_connection((host, port))
        if self.secret is not None:
            self.sock.sendall(self.secret.encode("ascii") + b"\n")

    def set_raw_mode(self):
        if self.saved is None:
            return
        attrs = list(self.saved)
        attrs[3] = attrs[3] & ~(termios.ICANON | termios.ECHO)
        termios.tcsetattr(sys.stdin.fileno(), termios.TCSANOW, attrs)

    def reset_raw_mode(self):
        if self.saved is not None:
            termios.tcsetattr(sys.stdin.fileno(), termios.TCSANOW, self.saved)

    @staticmethod
    def size_message(columns, rows):
        body = struct.pack(">HH", columns, rows).replace(b"\xff", b"\xff\xff")
        return bytes((IAC, SB, NAWS)) + body + bytes((IAC, SE))

    def send_terminal_size(self, *args):
        try:
            rows, columns = struct.unpack("hhhh", fcntl.ioctl(sys.stdin.fileno(), termios.TIOCGWINSZ,
                                                               b"\0" * 8))[:2]
        except OSError:
            rows, columns = 24, 80
        self.sock.sendall(self.size_message(columns, rows))

    def ctrl_c(self, *args):
        self.sock.sendall(bytes((IAC, IP)))

    def ctrl_z(self, *args):
        self.sock.sendall(b"\x1a")

    def do_magic(self):
        sys.stderr.write('\r\nType "q" to quit.\nvantshell> ')
        sys.stderr.flush()
        return sys.stdin.readline().startswith("q")

    def interact_internal(self):
        from gevent import select as gselect
        signal.signal(signal.SIGINT, self.ctrl_c)
        signal.signal(signal.SIGTSTP, self.ctrl_z)
        signal.signal(signal.SIGWINCH, self.send_terminal_size)
        self.set_raw_mode()
        self.send_terminal_size()
        stdin = sys.stdin.fileno()
        while True:
            self.set_raw_mode()
            try:
                readable, _, _ = gselect.select([self.sock, stdin], [], [])
                if self.sock in readable:
                    data = self.sock.recv(4096)
                    if not data:
                        sys.stderr.write("\r\nConnection closed by remote host.\n")
                        return
                    os.write(sys.stdout.fileno(), data)
                if stdin in readable:
                    data = os.read(stdin, 4096)
                    if data == bytes((self.MAGIC_KEY,)):
                        self.reset_raw_mode()
                        if self.do_magic():
                            return
                        continue
                    if not data:
                        return
                    self.sock.sendall(data)
            except OSError as err:
                if err.errno == errno.EINTR:
                    continue
                if err.errno == errno.ECONNRESET:
                    sys.stderr.write("\r\nConnection closed by remote host.\n")
                    return
                raise
            except KeyboardInterrupt:
                self.ctrl_c()

    def interact(self):
        try:
            self.interact_internal()
        except Exception:
            traceback.print_exc()
        finally:
            self.reset_raw_mode()
            self.sock.close()
