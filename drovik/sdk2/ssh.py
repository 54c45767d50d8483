"""Private keys in an ssh-agent of the task's process."""

import logging
import os
import re
import signal
import subprocess
import tempfile
import threading

from drovik.common import errors
from drovik.sdk2 import paths

__all__ = ["SshAgentNotAvailable", "SshAgent", "Key"]

logger = logging.getLogger(__name__)

_ASSIGNMENT = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)=([^;]*);", re.MULTILINE)
_EMPTY = "The agent has no identities."


class SshAgentNotAvailable(errors.TaskError):
    """There is no ssh-agent on the search path."""


def _run(args, stdin=None):
    process = subprocess.run(args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
    out = process.stdout
    if out.strip() == _EMPTY:
        return ""
    if process.returncode:
        raise errors.TaskError("\n".join((process.stderr.strip(), out.strip())))
    return out


class SshAgent(object):
    """The process's ssh-agent; keys are counted so that nested users of one key share it."""

    _instance = None
    _instance_lock = threading.Lock()

    def __new__(cls):
        with cls._instance_lock:
            if cls._instance is None:
                instance = super(SshAgent, cls).__new__(cls)
                instance._start()
                cls._instance = instance
            return cls._instance

    def __init__(self):
        pass

    def _start(self):
        if not paths.which("ssh-agent"):
            raise SshAgentNotAvailable("ssh-agent binary is not available")
        self._saved = {name: os.environ.get(name) for name in ("SSH_AUTH_SOCK", "SSH_OPTIONS")}
        self._keys = {}
        self._lock = threading.RLock()
        self.env = {}
        for name, value in _ASSIGNMENT.findall(_run(["ssh-agent", "-s"])):
            self.env[name] = value
            os.environ[name] = value

    @property
    def pid(self):
        return int(self.env["SSH_AGENT_PID"])

    @staticmethod
    def public_key(private_key):
        """The public key of a private one; the private key goes to ssh-keygen
        through its standard input, never through a file."""
        return _run(["ssh-keygen", "-y", "-f", "/dev/stdin"], stdin=_with_newline(private_key)).strip()

    def add(self, key):
        """Adds the private key to the agent (once: a key added again only counts a further user); returns its
        public key. A refusal of ssh-add raises TaskError."""
        public = self.public_key(key)
        with self._lock:
            if public in self._keys:
                self._keys[public] += 1
                return public
            _run(["ssh-add", "-"], stdin=_with_newline(key))
            self._keys[public] = 1
        return public

    def remove(self, public):
        """Drops one user of the key with that public part; the last one takes the key out of the agent. An
        unknown key raises TaskError."""
        with self._lock:
            count = self._keys.get(public)
            if count is None:
                raise errors.TaskError("Private key not found, public part: {}".format(public))
            if count > 1:
                self._keys[public] = count - 1
                return
            with tempfile.NamedTemporaryFile("w", suffix=".pub") as out:
                out.write(_with_newline(public))
                out.flush()
                _run(["ssh-add", "-d", out.name])
            del self._keys[public]

    def print_keys(self):
        """Logs the agent's keys."""
        listing = _run(["ssh-add", "-l"]).strip()
        if not listing:
            logger.info("ssh-agent (pid %d) is empty", self.pid)
            return
        logger.info("ssh-agent keys:")
        for line in listing.splitlines():
            logger.info(line)

    def kill(self):
        """Stops the agent and restores the environment it replaced; the next `SshAgent()` starts a new one."""
        with SshAgent._instance_lock:
            for name in self.env:
                os.environ.pop(name, None)
            for name, value in self._saved.items():
                if value is not None:
                    os.environ[name] = value
            try:
                os.kill(self.pid, signal.SIGTERM)
            finally:
                if SshAgent._instance is self:
                    SshAgent._instance = None


def _with_newline(text):
    return text if text.endswith("\n") else text + "\n"


class Key(object):
    """A private key in the process's ssh-agent for the length of a block:
    given as `private_part`, or read from the vault by owner and/or name."""

    def __init__(self, task=None, key_owner=None, key_name=None, private_part=None):
        if private_part is not None and (key_owner is not None or key_name is not None):
            raise ValueError("Key must be initialised with either key_owner and (optional) key_name, "
                             "or explicitly with the private_part")
        if private_part is None and key_owner is None and key_name is None:
            raise ValueError("Key must be initialised with either key_owner and (optional) key_name, "
                             "or explicitly with the private_part")
        self.task = task
        self.key_owner = key_owner
        self.key_name = key_name
        self.private_part = private_part
        self._public = None

    def _private(self):
        if self.private_part is not None:
            return self.private_part
        task = self.task
        if task is None:
            from drovik.sdk2.internal.task import TaskMeta
            task = TaskMeta._current[0] if TaskMeta._current else None
        getter = getattr(task, "get_vault_data", None)
        if getter is None:
            from drovik.sdk2 import legacy
            getter = legacy.current_task.get_vault_data
        return getter(self.key_owner, self.key_name)

    def __enter__(self):
        agent = SshAgent()
        self._public = agent.add(self._private())
        agent.print_keys()
        return self

    def __exit__(self, *exc):
        agent = SshAgent()
        agent.remove(self._public)
        agent.print_keys()
        return False
