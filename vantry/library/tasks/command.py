"""Command tasks: a shell command line run on the target host, per shard
or per instance of the host, or with its output lines passed on as they
come."""

import errno
import fcntl
import os
import select
import signal
import socket
import subprocess

from library.tasks.shell import userDefaultShell

__all__ = ["CommandRunner", "IterCommandRunner", "ShardCommandRunner", "InstanceCommandRunner", "hostSpecificData"]


def _defaultDomain():
    return os.environ.get("VANTRY_HOST_DOMAIN", "")


def hostSpecificData(dct):
    name = socket.gethostname()
    if name in dct:
        return dct[name]
    domain = _defaultDomain()
    if domain and name.endswith(domain):
        return dct.get(name[:-len(domain)], [])
    return []


class CommandRunner(object):
    def __init__(self, cmd, noWait=False, env=None):
        self.cmd = cmd
        self.noWait = noWait
        self.env = env

    def __str__(self):
        return self.cmd

    def startCommand(self, dupStderr=False, env=None):
        environment = dict(self.env) if self.env is not None else dict(os.environ)
        environment["SHELL"] = userDefaultShell()
        environment.update(env or {})
        if self.noWait:
            stdout, stderr = subprocess.DEVNULL, subprocess.STDOUT
        else:
            stdout, stderr = subprocess.PIPE, (subprocess.STDOUT if dupStderr else subprocess.PIPE)
        noWait = self.noWait

        def child():
            if noWait:
                os.setpgrp()
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        return subprocess.Popen([userDefaultShell(), "-c", self.cmd], stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=stderr, env=environment, close_fds=True, preexec_fn=child)

    def run(self, env=None):
        process = self.startCommand(env=env)
        if self.noWait:
            return "", "", 0
        out, err = process.communicate()
        return out, err, process.returncode

    __call__ = run


class IterCommandRunner(CommandRunner):
    STDOUT = 1
    STDERR = 2

    def run(self, env=None):
        process = self.startCommand(env=env)
        streams = {process.stdout.fileno(): self.STDOUT, process.stderr.fileno(): self.STDERR}
        pending = dict((fd, b"") for fd in streams)
        for fd in streams:
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        try:
            while streams:
                readable, _, _ = select.select(list(streams), [], [])
                for fd in sorted(readable, key=lambda f: streams[f]):
                    mark = streams[fd]
                    try:
                        data = os.read(fd, 65536)
                    except OSError as err:
                        if err.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                            continue
                        if err.errno == errno.EBADF:
                            return
                        raise
                    if not data:
                        if pending[fd]:
                            yield mark, pending[fd]
                        del streams[fd]
                        continue
                    if b"\n" not in data:
                        pending[fd] += data
                        continue
                    lines = (pending[fd] + data).split(b"\n")
                    pending[fd] = lines.pop()
                    for line in lines:
                        yield mark, line + b"\n"
        finally:
            process.stdout.close()
            process.stderr.close()
            process.wait()

    __call__ = run


class ShardCommandRunner(CommandRunner):
    def __init__(self, shardsByHosts, cmd, noWait=False, env=None):
        CommandRunner.__init__(self, cmd, noWait, env)
        self.shardsByHosts = shardsByHosts

    def run(self):
        return dict((shard, CommandRunner.run(self, {"SHARD": shard}))
                    for shard in hostSpecificData(self.shardsByHosts))

    __call__ = run


class InstanceCommandRunner(CommandRunner):
    def __init__(self, instancesByHosts, cmd, noWait=False, env=None):
        CommandRunner.__init__(self, cmd, noWait, env)
        self.instancesByHosts = instancesByHosts

    def run(self):
        result = {}
        for _, instance in hostSpecificData(self.instancesByHosts):
            if instance is None:
                continue
            if ":" not in instance or "@" not in instance:
                raise ValueError("instance without port or tag: {0!r}".format(instance))
            env = {"INSTANCE_FULL": instance, "INSTANCE": instance.split("@", 1)[0],
                   "INSTANCE_PORT": instance.split(":", 1)[1].split("@", 1)[0]}
            result[instance] = CommandRunner.run(self, env)
        return result

    __call__ = run
