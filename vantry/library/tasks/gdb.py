"""The debugger task: runs a program under gdb on the target host, driving
gdb through its prompt, and offers a terminal session (as the shell task
does) only when the program did not exit normally."""

import datetime
import os
import shlex
import signal
import time

from kernel.util.errors import formatException
from library.tasks.shell import ShellRunner, TelnetHandler, _acceptOne, _serverSocket, cfg

__all__ = ["RunGdb", "GdbRunner"]

_GDBS = ("/bin/gdb", "/usr/bin/gdb", "/usr/local/bin/gdb")


class RunGdb(object):
    def __init__(self, command):
        self.command = command

    def run(self):
        gdb = next((path for path in _GDBS if os.path.exists(path)), None)
        if gdb is None:
            raise Exception("no gdb on remote machine")
        args = [gdb, "-q"]
        if self.command:
            args += ["--args"] + shlex.split(self.command)
        pid = os.fork()
        if pid == 0:
            try:
                os.execv(gdb, args)
            finally:
                os._exit(127)
        os.waitpid(pid, 0)


class _Terminal(object):
    """Reads the terminal step by step; what a read brings beyond the end of
    a step's match (a prompt written in the same burst) belongs to the next
    step, so no awaited prompt is lost to timing."""

    def __init__(self, fd):
        self.fd = fd
        self.rest = ""

    def until(self, needle, count=1):
        text, self.rest = self.rest, ""
        while text.count(needle) < count:
            data = os.read(self.fd, 4096)
            if not data:
                raise EOFError("the terminal closed")
            text += data.decode("utf-8", "replace")
        end = -1
        for _ in range(count):
            end = text.index(needle, end + 1)
        end += len(needle)
        text, self.rest = text[:end], text[end:]
        return text

    def write(self, text):
        os.write(self.fd, text.encode())


class GdbRunner(ShellRunner):
    def __init__(self, term_type, command, process_timeout=0):
        ShellRunner.__init__(self, term_type, command)
        self.process_timeout = process_timeout

    @staticmethod
    def run_gdb_process(pty_fd):
        terminal = _Terminal(pty_fd)
        terminal.write("show prompt\r")
        label = "Gdb's prompt is "
        text = terminal.until(label + '"')
        text += terminal.until("\n")
        line = next(l for l in text.splitlines() if label in l)
        current = line.split(label, 1)[1].split('"')[1]
        terminal.write("set history size 1\r")
        terminal.until(current, 2)
        new = "(<<____new__gdb__prompt__{0}___>>) ".format(pty_fd)
        terminal.write("set prompt " + new + "\r")
        terminal.until(new)
        terminal.write("run\r")
        output = terminal.until(new, 2).replace(new, current)
        # Older gdb says "Program exited normally.", newer "[Inferior 1 (process N) exited normally]".
        if "Program exited normally." in output or "exited normally]" in output:
            return output, True
        terminal.write("set prompt " + current + "\r")
        terminal.until(current, 2)
        terminal.write("set history size 0\r")
        terminal.until(current)
        return output, False

    def run(self):
        if self.process_timeout:
            signal.alarm(self.process_timeout)
        listener = _serverSocket()
        port = listener.getsockname()[1]
        handler = TelnetHandler(None, self.term_type, self.command)
        handler.setup_environment()
        handler.fork_shell()
        start = time.time()
        output, normal = self.run_gdb_process(handler.master)
        taken = datetime.timedelta(seconds=time.time() - start)
        if normal:
            handler.destroy()
            listener.close()
            return None, output, taken
        pid = os.fork()
        if pid:
            listener.close()
            return port, output, taken
        result = None
        try:
            conn = _acceptOne(listener, self.secret, cfg.AcceptTimeout, cfg.SecretTimeout)
            listener.close()
            signal.alarm(0)
            if conn is not None:
                handler.sock = conn
                handler.telnet_session(handler.create_telnet(conn))
        except Exception:
            result = formatException()
        finally:
            handler.destroy()
            os._exit(0 if result is None else 1)
