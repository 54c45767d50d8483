"""Mercurial client of task code."""

import datetime
import logging
import os
import subprocess
import time

from drovik.common import config as _config
from drovik.sdk2.vcs import git as _git
from drovik.sdk2.vcs.svn import SvnError, _as_list, _push_signal

logger = logging.getLogger("vcs.hg")


class Hg(object):
    @classmethod
    def executable(cls):
        """The hg client to run: the one of the prepared Mercurial environment, or "hg" from PATH when the
        setting client.sdk.hg.use_system_binary says so or the tool environments are missing."""
        if _config.Registry().client.sdk.hg.use_system_binary:
            return "hg"
        try:
            from drovik.sdk2 import environments
            return os.path.join(environments.DrovikHgEnvironment().prepare(), "hg")
        except (ImportError, AttributeError):
            # without the tool environments the system client serves
            return "hg"

    @classmethod
    def hg(cls, cmd, opts=None, url=None, path=None, raw=False):
        """Runs `hg cmd opts url path`. With `raw`, returns the started process (outputs piped); otherwise waits,
        logging both outputs to hg_<cmd>.log, returns that log's path and raises SvnError when hg fails."""
        args = [cls.executable(), cmd] + list(opts or ()) + _as_list(url) + _as_list(path)
        started, start = datetime.datetime.utcnow(), time.time()
        try:
            if raw:
                return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
            try:
                return _git.run_logged(args, "hg_" + cmd)
            except Exception as ex:
                raise SvnError("Cannot execute {}. Error: {}".format(args, ex))
        finally:
            _push_signal("HG", cmd, started, start)

    @classmethod
    def id(cls, url):
        """The revision identifier at `url` (`hg id -i`); a failure raises SvnError with hg's first error line."""
        proc = cls.hg("id", ["-i"], url=url, raw=True)
        out, err = proc.communicate()
        if proc.returncode:
            lines = err.decode("utf-8", "replace").splitlines()
            raise SvnError("Cannot get revision for {}: {}".format(url, lines[0] if lines else ""))
        return out.decode("utf-8", "replace").strip()
