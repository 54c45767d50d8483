"""Interaction of the service's command-line tools with a user: questions,
coloured text, progress bars, long operations, a base of database upgrade
steps, and `Token`, which obtains an OAuth token by an SSH-key signature,
from a per-user cache or interactively."""

import abc
import functools
import getpass
import hashlib
import logging
import os
import random
import struct
import sys
import time

from drovik.common.format import td2str
from drovik.common.types.misc import Upload

logger = logging.getLogger(__name__)


def _isatty(fh):
    try:
        return fh.isatty()
    except (AttributeError, ValueError):
        return False


def confirm(question):
    if not _isatty(sys.stdout):
        return True
    while True:
        answer = input(question + " ").strip()
        if answer:
            return answer.lower() in ("y", "yes")


class UpgradeStep(abc.ABC):
    """A database upgrade step: `pre` while the service works normally, `main`
    while it is read-only, `post` after normal operation resumed."""

    def pre(self):
        pass

    @abc.abstractmethod
    def main(self):
        pass

    def post(self):
        pass


class AnsiColorizer(object):
    COLORS = {"black": 30, "red": 31, "green": 32, "yellow": 33, "blue": 34, "magenta": 35, "cyan": 36,
              "white": 37}

    def __init__(self, bold=True):
        self.bold = bold
        self.enabled = _isatty(sys.stderr) or _isatty(sys.stdout)

    def colorize(self, color, text):
        if not self.enabled:
            return text
        return "\x1b[{}{}m{}\x1b[0m".format(self.COLORS[color], ";1" if self.bold else "", text)

    def __getattr__(self, name):
        if name in AnsiColorizer.COLORS:
            return functools.partial(self.colorize, name)
        raise AttributeError(name)


def not_each_time(period):
    """Runs the function at most once per `period` seconds (unless force=True)."""
    def decorator(fn):
        last = [None]

        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            force = kwargs.pop("force", False)
            now = time.time()
            if not force and last[0] is not None and now - last[0] < period:
                return None
            last[0] = now
            return fn(*args, **kwargs)
        return wrapper
    return decorator


class ProgressBar(object):
    def __init__(self, label, maxval, widgets=None, fh=sys.stderr):
        self.label = label
        self.maxval = maxval or 1
        self.fh = fh
        self.value = 0
        self.started = time.time()
        self.widgets = widgets
        self._last = 0

    @property
    def current(self):
        return self.value

    def _render(self):
        fraction = float(self.value) / self.maxval
        width = 30
        filled = int(fraction * width)
        elapsed = time.time() - self.started
        left = elapsed / fraction - elapsed if fraction else 0
        self.fh.write("\r{}: [{}{}] {:3d}% | {}/{} | {} | ETA {}".format(
            self.label, "#" * filled, " " * (width - filled), int(fraction * 100), self.value, self.maxval,
            td2str(elapsed), td2str(left)))
        self.fh.flush()

    def update(self, val):
        self.value = min(val, self.maxval)
        now = time.time()
        if now - self._last >= 0.3:
            self._last = now
            self._render()

    def add(self, val):
        self.update(self.value + val)

    def finish(self):
        self.value = self.maxval
        self._render()
        self.fh.write("\n")


class LongOperation(object):
    class Fail(Exception):
        pass

    def __init__(self, msg, fh=sys.stderr):
        self.msg = msg
        self.fh = fh
        self.colors = AnsiColorizer()
        self._intermediate = False

    def __enter__(self):
        self.started = time.time()
        self.fh.write(self.colors.black("{} ... ".format(self.msg)))
        self.fh.flush()
        return self

    def intermediate(self, msg, cr=False):
        if not self._intermediate:
            self._intermediate = True
            self.fh.write("\n")
        self.fh.write("\t" + msg + ("\r" if cr else "\n"))
        self.fh.flush()

    def __exit__(self, exc_type, exc, tb):
        ok = exc_type is None
        self.fh.write((self.colors.black("Done") if ok else self.colors.red("Failed")) + ". [" +
                      self.colors.white(td2str(time.time() - self.started)) + "]\n")
        self.fh.flush()
        if exc_type is LongOperation.Fail:
            sys.exit(1)
        return False


class Operation(object):
    def __init__(self, fh):
        self.fh = fh
        self._long = None
        self._pbar = None

    @property
    def long(self):
        return self._long

    @long.setter
    def long(self, label):
        self.finish()
        self._long = LongOperation(label, self.fh)
        self._long.__enter__()

    @property
    def pbar(self):
        return self._pbar

    @pbar.setter
    def pbar(self, value):
        label, maxval = value
        self._pbar = ProgressBar(label, maxval, fh=self.fh)

    def finish(self, maxval=None):
        if self._pbar is not None:
            if maxval is not None:
                self._pbar.maxval = maxval
            self._pbar.finish()
            self._pbar = None
        if self._long is not None:
            self._long.__exit__(None, None, None)
            self._long = None


class CredentialStore(object):
    """The user's credential store of the operating system, the secret service,
    reached through its command-line tool. Secrets pass on the tool's standard
    input and output, never on its command line; without the tool (or its
    service) nothing is stored or found."""

    TOOL = "secret-tool"
    SERVICE = "drovik"
    TIMEOUT = 30

    def __init__(self, tool=None):
        self.tool = tool or self.TOOL

    def _run(self, args, secret=None):
        import shutil
        import subprocess
        program = shutil.which(self.tool)
        if program is None:
            return None
        try:
            return subprocess.run([program] + args, input=(secret or "").encode("utf-8"), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, timeout=self.TIMEOUT)
        except (OSError, subprocess.SubprocessError):
            return None

    def get(self, user):
        done = self._run(["lookup", "service", self.SERVICE, "user", user])
        if done is None or done.returncode != 0:
            return None
        return done.stdout.decode("utf-8", "replace").strip() or None

    def put(self, user, secret):
        done = self._run(["store", "--label", "Drovik OAuth token of {}".format(user), "service", self.SERVICE,
                          "user", user], secret)
        return done is not None and done.returncode == 0


class Token(object):
    """Obtains an OAuth token for the service: by an SSH-key signature, from the
    per-user cache, or by asking."""

    def __init__(self, url, uname, interactive, fh=sys.stderr):
        self.url = url.rstrip("/")
        self.uname = uname
        self.interactive = interactive
        self.fh = fh
        self.colors = AnsiColorizer()

    def _print(self, text):
        self.fh.write(text + ("" if text.endswith("\n") else "\n"))
        self.fh.flush()

    def _client(self, auth=None, total_wait=None):
        from drovik.common.upload import HTTPHandle
        return HTTPHandle.rest_proxy(self.url, auth, total_wait or 60)

    @staticmethod
    def nonce():
        return struct.pack("<Q", (int(time.time()) << 32) | random.getrandbits(32))

    def sign_request(self, key, cnonce=None):
        """(fingerprint hex, cnonce hex, signature bytes) of the SSH-key login."""
        cnonce = cnonce or self.nonce()
        fingerprint = hashlib.md5(key.asbytes()).digest()
        digest = hashlib.sha1(self.uname.encode("utf-8") + fingerprint + cnonce).digest()
        signature = key.sign_ssh_data(digest)
        signature = signature.asbytes() if hasattr(signature, "asbytes") else bytes(signature)
        return fingerprint.hex(), cnonce.hex(), signature, digest.hex()

    def _keys(self, key_file):
        try:
            import paramiko
        except ImportError:
            self._print("This script requires PyCrypto module to be installed to authenticate by SSH keys.")
            return []
        if key_file:
            return [self._load_key(paramiko, key_file, fatal=True)]
        keys = []
        try:
            keys = [k for k in paramiko.Agent().get_keys() if k.get_name() == "ssh-rsa"]
        except Exception:
            keys = []
        if not keys:
            for name in ("id_rsa", "id_dsa"):
                path = os.path.expanduser(os.path.join("~", ".ssh", name))
                if os.path.exists(path):
                    key = self._load_key(paramiko, path, fatal=False)
                    if key is not None:
                        keys.append(key)
        if not keys:
            self._print("No private key files found and no running instance of SSH agent with loaded key(s) detected.")
        return keys

    def _load_key(self, paramiko, path, fatal):
        try:
            try:
                return paramiko.RSAKey.from_private_key_file(path)
            except paramiko.PasswordRequiredException:
                return paramiko.RSAKey.from_private_key_file(
                    path, password=getpass.getpass("Please enter your key file password: "))
        except paramiko.SSHException as ex:
            if "not a valid RSA private key" in str(ex) or "encountered" in str(ex):
                self._print("Only RSA keys are supported yet.")
            else:
                self._print("Unable to load key '{}': {}".format(path, ex))
            if fatal:
                sys.exit(2)
            return None
        except (IOError, OSError) as ex:
            self._print("Unable to load key '{}': {}".format(path, ex))
            if fatal:
                sys.exit(2)
            return None

    def get_token_from_ssh(self, key_file=None):
        import requests
        for key in self._keys(key_file):
            fingerprint, cnonce, signature, digest = self.sign_request(key)
            self._print("Trying to authenticate by digest '{}' with cnonce '{}' signed by {} ('{}')".format(
                digest, cnonce, key.get_name(), fingerprint))
            try:
                response = requests.post("{}/api/v1.0/authenticate/ssh-key/{}/{}".format(
                    self.url, self.uname, fingerprint), params={"cnonce": cnonce}, data=signature, timeout=30)
                response.raise_for_status()
                token = response.text.strip()
                if token:
                    return token
            except Exception as ex:
                logger.error("Error getting token by SSH key: %s", ex)
                self._print(self.colors.yellow("Error getting token by SSH key: {}".format(ex)))
        return None

    def check(self, token):
        import requests
        root = logging.getLogger()
        level = root.level
        root.setLevel(logging.FATAL)
        try:
            with LongOperation("Validating OAuth token", self.fh):
                response = requests.get("{}/api/v1.0/service/time/current".format(self.url),
                                        headers={"Authorization": "OAuth " + token}, timeout=10)
                if response.status_code >= 400:
                    raise requests.HTTPError("{} {}".format(response.status_code, response.reason))
                if not response.text.strip():
                    raise ValueError("Server did not return correct response.")
            return True
        except Exception as ex:
            self._print(self.colors.red("Cannot validate token provided: {}".format(ex)))
            return False
        finally:
            root.setLevel(level)

    def _cached(self):
        token = CredentialStore().get(self.uname)
        if token:
            return token
        path = os.path.expanduser(Upload.TOKEN_CACHE_FILENAME_TMPL.format(self.uname))
        try:
            with open(path) as f:
                return f.read().strip() or None
        except (IOError, OSError):
            return None

    def _keep(self, token):
        if not CredentialStore().put(self.uname, token):
            self._print("No credential store is available: the token is not kept.")

    def ask(self):
        import requests
        while True:
            self.fh.write("You have to provide it using one of the following methods:\n")
            self.fh.write("  1) Using web browser - just open URL {}/oauth and paste it here;\n".format(
                self.colors.blue(self.url)))
            self.fh.write("  2) By typing your password below;\n")
            self.fh.write("  0) Exit the program.\n")
            choice = ""
            while choice not in ("0", "1", "2"):
                choice = input("Please select one of the methods above: (1/2): ").strip()
            if choice == "0":
                raise KeyboardInterrupt
            if choice == "1":
                token = ""
                while len(token) < 32:
                    token = input("Please enter token provided by URL above: ").strip()
                return token
            while True:
                password = getpass.getpass("Please enter your domain password (empty string to cancel): ")
                if not password:
                    break
                try:
                    response = requests.post("{}/api/v1.0/authenticate/oauth/token".format(self.url),
                                             json={"username": self.uname, "password": password}, timeout=30)
                    response.raise_for_status()
                    return response.text.strip()
                except requests.RequestException as ex:
                    self._print(self.colors.red("Server respond {}".format(ex)))

    def __call__(self, key_file=None):
        from drovik.common.auth import OAuth
        if self.uname == "guest":
            return None
        token = self.get_token_from_ssh(key_file)
        if token:
            return OAuth(token)
        cached = self._cached()
        if cached:
            if self.check(cached):
                return OAuth(cached)
            self._print("OAuth token cache seems as invalid. You have to provide valid one.")
        else:
            self._print("There's no cached OAuth token for user '{username}'.\n".format(username=self.uname))
        token = None
        if self.interactive:
            while True:
                token = self.ask()
                if self.check(token):
                    break
                self._print("OAuth token provided seems as invalid. Please try again.")
        if not token:
            self._print(self.colors.red(
                "No valid OAuth token provided. See the service's authentication documentation at {}/docs".format(
                    self.url)))
            sys.exit(2)
        answer = None
        while answer not in ("", "y", "n"):
            answer = input("Keep the token for later runs? (Y/n): ").strip().lower()
        if answer != "n":
            self._keep(token)
        return OAuth(token)
