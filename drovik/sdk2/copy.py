"""Copies of remote data by URL scheme. Every command runs with an argument
list; output goes to numbered log files when a log directory is given."""

import logging
import os
import random
import subprocess
import time
from urllib.parse import urlparse

from drovik.common import errors
from drovik.common.platform import on_osx

logger = logging.getLogger(__name__)

DEFAULT_TIMEOUT = 10800
DEFAULT_PREFIX = "remote_copy"


class SubprocessError(errors.DrovikException):
    """A copy process failed or ran out of time."""


def options_to_args(options):
    """Command-line arguments of keyword options: --name-with-hyphens [value]."""
    args = []
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if value is True:
            args.append(flag)
        elif value is False or value is None:
            continue
        elif isinstance(value, (list, tuple)):
            for item in value:
                args.extend((flag, str(item)))
        else:
            args.extend((flag, str(value)))
    return args


def _monorepo_svn_host():
    from drovik.sdk2 import parameters
    return parameters.TORVANE_RW_HOST


class RemoteCopy(object):
    """`RemoteCopy(src, dst, log_dir)` gives the copier of the first class that
    accepts the source (RemoteCopyVantry when none does); calling it copies."""

    _registry = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.__dict__.get("_registered", True):
            RemoteCopy._registry.append(cls)

    def __new__(cls, src, dst, log_dir=None):
        if cls is RemoteCopy:
            parsed = urlparse(src)
            for klass in RemoteCopy._registry:
                if klass.compatible(src, parsed):
                    cls = klass
                    break
            else:
                cls = RemoteCopyVantry
        return super(RemoteCopy, cls).__new__(cls)

    def __init__(self, src, dst, log_dir=None):
        self.src = src
        self.dst = dst
        self.log_dir = log_dir

    @classmethod
    def compatible(cls, src, parsed_url):
        """Whether this class copies `src` (`parsed_url` is its urlparse result); the base class copies nothing."""
        return False

    def _output_files(self, prefix):
        if self.log_dir is None:
            return None, None
        os.makedirs(self.log_dir, exist_ok=True)
        number = 1
        while any(os.path.exists(os.path.join(self.log_dir, "{}{}.{}".format(prefix, kind, number)))
                  for kind in (".out.txt", ".err.txt")):
            number += 1
        return tuple(os.path.join(self.log_dir, "{}{}.{}".format(prefix, kind, number))
                     for kind in (".out.txt", ".err.txt"))

    def _run(self, args, timeout, prefix=DEFAULT_PREFIX):
        """Runs the command and waits for it; returns the path of its output file (or None)."""
        out_path, err_path = self._output_files(prefix)
        out = open(out_path, "wb") if out_path else subprocess.DEVNULL
        err = open(err_path, "wb") if err_path else subprocess.DEVNULL
        try:
            logger.info("Running %s", " ".join(args))
            process = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
            wait_process(process, timeout)
        finally:
            for stream in (out, err):
                if stream is not subprocess.DEVNULL:
                    stream.close()
        return out_path

    def __call__(self, *args, **kwargs):
        raise NotImplementedError


def wait_process(process, timeout):
    """Waits with growing ticks; a non-zero exit or the time-out raise SubprocessError."""
    deadline = time.monotonic() + timeout
    tick = 0.01
    while process.poll() is None:
        if time.monotonic() >= deadline:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            raise SubprocessError("Process was interrupted by timeout: {}".format(timeout))
        time.sleep(min(tick, max(0, deadline - time.monotonic())))
        tick = min(tick * 2, 1)
    if process.returncode:
        raise SubprocessError("Process exited with non-zero return code {}".format(process.returncode))
    return process.returncode


class RemoteCopyRcp(RemoteCopy):
    COMMAND = "rcp"

    @classmethod
    def compatible(cls, src, parsed_url):
        return parsed_url.scheme == cls.COMMAND

    def __call__(self, timeout=DEFAULT_TIMEOUT, **options):
        source = self.src.split("://", 1)[1] if "://" in self.src else self.src
        return self._run([self.COMMAND, "-r"] + options_to_args(options) + [source, self.dst], timeout)


class RemoteCopyScp(RemoteCopyRcp):
    COMMAND = "scp"


class RemoteCopyHttp(RemoteCopy):
    @classmethod
    def compatible(cls, src, parsed_url):
        return parsed_url.scheme in ("http", "https")

    def __call__(self, timeout=60, headers=None, show_error=True, **options):
        args = ["curl", "-f", "-L", "-m", str(timeout)]
        if show_error:
            args.append("--show-error")
        for name, value in (headers or {}).items():
            args.extend(("--header", "{}: {}".format(name, value)))
        args += options_to_args(options) + ["-o", self.dst, self.src]
        return self._run(args, timeout + 5)


class RemoteCopyRsync(RemoteCopy):
    @classmethod
    def compatible(cls, src, parsed_url):
        return parsed_url.scheme == "rsync"

    @staticmethod
    def _fast_network_url(url):
        try:
            from drovik.common import share
            share.copier()
            import importlib
            utils = importlib.import_module("vantry.copier.utils")
            return utils.fastbone_url(url)
        except Exception as ex:
            logger.warning("Unable to load vantry.copier's utility module: %s", ex)
            return None

    def __call__(self, resource_id=None, **options):
        defaults = dict(checksum=True, out_format="[%t] %i %n%L", progress=True, recursive=True, inplace=True,
                        partial=True, links=True, perms=True, group=True, chmod="+w",
                        contimeout=60 if on_osx() else None, bwlimit=75000, timeout=DEFAULT_TIMEOUT, exclude=None,
                        times=False)
        defaults.update(options)
        timeout = defaults["timeout"]
        urls = []
        for url in (self._fast_network_url(self.src), self.src):
            if url and url not in urls:
                urls.append(url)
        prefix = "{}.{}".format(DEFAULT_PREFIX, resource_id if resource_id is not None else
                                "{:x}".format(random.getrandbits(32)))
        for index, url in enumerate(urls):
            try:
                out_path = self._run(["rsync", "-vvv"] + options_to_args(defaults) + [url, self.dst], timeout, prefix)
            except SubprocessError:
                if index + 1 == len(urls):
                    raise
                logger.exception("Error fetching data via '%s'", url)
                continue
            if out_path:
                with open(out_path, errors="replace") as source:
                    lines = source.read().splitlines()
                logger.info("Rsync #%s summary:\n%s", resource_id, "\n".join(lines[-4:][:2]))
                os.unlink(out_path)
            return out_path


class RemoteCopySvn(RemoteCopy):
    @classmethod
    def compatible(cls, src, parsed_url):
        return parsed_url.scheme == "svn+ssh" and parsed_url.hostname != _monorepo_svn_host()

    def __call__(self, timeout=DEFAULT_TIMEOUT, **options):
        process = subprocess.run(["svn", "export"] + options_to_args(options) + [self.src, self.dst],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
        return process.returncode


class RemoteCopyTorvane(RemoteCopy):
    @classmethod
    def compatible(cls, src, parsed_url):
        return parsed_url.scheme == "torvane" or (parsed_url.scheme == "svn+ssh" and
                                                  parsed_url.hostname == _monorepo_svn_host())

    def __call__(self, **options):
        from drovik.sdk2.vcs import svn
        return svn.Torvane.export(self.src, self.dst, **options)


class RemoteCopyVantry(RemoteCopy):
    _registered = False

    @classmethod
    def compatible(cls, src, parsed_url):
        return src.startswith("vevuviver:")

    def __call__(self, unstable=None, exclude=None, timeout=DEFAULT_TIMEOUT, fallback_to_bb=False):
        from drovik.common import share
        if self.src.startswith("vevuviver:"):
            return share.vantry_get(self.src, self.dst, timeout=timeout, fallback_to_bb=fallback_to_bb)
        host, _, path = self.src.partition(":")
        return share.vantry_copy(host, path, self.dst, unstable=unstable, exclude=exclude)
