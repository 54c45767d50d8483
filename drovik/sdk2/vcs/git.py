"""Git client of task code: one mirror per repository in the host's VCS cache,
working copies that borrow the mirror's objects."""

import logging
import os
import subprocess
import tempfile
from urllib import parse as urlparse

import library.python.fs as fs

from drovik.common import errors as ce
from drovik.common.vcs import cache

logger = logging.getLogger("vcs.git")

DEFAULT_REFS = ("refs/heads/*", "refs/tags/*")


def current_task():
    """The SDK2 task running in this process, or None."""
    from drovik.sdk2.internal.task import TaskMeta
    return TaskMeta._current[0] if TaskMeta._current else None


def log_directory():
    """Where command logs go: the running task's log directory, else the system's temporary directory."""
    task = current_task()
    if task is not None:
        try:
            return task.log_path()
        except Exception:
            pass
    return tempfile.gettempdir()


def run_logged(args, name, cwd=None, env=None):
    """Runs a command with both outputs appended to the log file `name`.log (mode
    0600) and returns the log's path; a non-zero exit raises the service's
    subprocess error. The log directory may be the system's temporary one, where
    another user can take the name first: the log is never written through a link
    there, and goes to a private directory beside it when the name holds anything
    but a regular file of this user."""
    fd, path = fs.open_own_file_or_private(os.path.join(log_directory(), name + ".log"))
    with os.fdopen(fd, "ab") as out:
        code = subprocess.call(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=cwd, env=env)
    if code:
        raise ce.SubprocessError("Command {} died with exit code {}. Seek details in {}.log".format(
            args, code, path[:-len(".log")]))
    return path


class Git(cache.CacheableGit):
    def __init__(self, url, push_url=None, executable="git", filter_branches=True):
        self.url = url
        self.push_url = push_url
        self.executable = executable
        self.filter_branches = filter_branches
        parsed = urlparse.urlsplit(url)
        self.name = os.path.basename(parsed.path.rstrip("/")) or "git"
        self.cache_repo_dir = os.path.join(
            self.base_cache_dir(), "{}__{}".format(parsed.hostname or "", "_".join(parsed.path.split("/"))))
        lock_path = self.cache_repo_dir + ".lock"
        if os.getuid() == 0:
            import threading
            self._lock = threading.RLock()
        else:
            from drovik.common.threading import RFLock
            os.makedirs(os.path.dirname(lock_path), exist_ok=True)
            self._lock = RFLock(lock_path)

    @classmethod
    def raise_if_unavailable(cls):
        """Nothing: git is always there."""
        pass

    def execute(self, *args, **kwargs):
        """Runs git with `args` under the repository's lock, both outputs logged to <logger_name>.log (the
        repository's name by default); returns the log's path. A non-zero exit raises SubprocessError."""
        logger_name = kwargs.pop("logger_name", self.name)
        cwd = kwargs.pop("cwd", None)
        with self._lock:
            return run_logged([self.executable] + list(args), logger_name, cwd=cwd)

    def raw_execute(self, args, cwd=None, shell=None):
        """Starts git with `args` and its outputs piped; returns the process without waiting."""
        return subprocess.Popen([self.executable] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=cwd, shell=bool(shell))

    def _record_use(self, path):
        task = current_task()
        if task is not None:
            self.add_cache_metadata(path, task.id, url=self.url)

    def touch_cache(self):
        """Records the running task as a user of the repository's mirror (for the cache's clean-up)."""
        with self._lock:
            self._record_use(self.cache_repo_dir)

    def update_cache_repo(self, *refs):
        """Makes the repository's mirror in the host's VCS cache on first use and fetches `refs` into it (all
        branches and tags by default)."""
        refs = refs or DEFAULT_REFS
        with self._lock:
            if not os.path.exists(self.cache_repo_dir):
                self.execute("clone", "--progress", "--mirror", self.url, self.cache_repo_dir,
                             logger_name=self.name + "_mirror")
            self.execute("fetch", "--progress", "origin", *["+{0}:{0}".format(ref) for ref in refs],
                         cwd=self.cache_repo_dir)
            self._record_use(self.cache_repo_dir)

    def _init(self, target_dir, bare, config):
        os.makedirs(target_dir, exist_ok=True)
        self.execute("init", *(["--bare"] if bare else []), target_dir)
        self.execute("remote", "add", "origin", self.url, cwd=target_dir)
        if self.push_url:
            self.execute("remote", "set-url", "--push", "origin", self.push_url, cwd=target_dir)
        git_dir = target_dir if bare else os.path.join(target_dir, ".git")
        info = os.path.join(git_dir, "objects", "info")
        os.makedirs(info, exist_ok=True)
        with open(os.path.join(info, "alternates"), "w") as f:
            f.write(os.path.join(self.cache_repo_dir, "objects") + "\n")
        if config:
            self.setup_git_config(target_dir, config)
        return git_dir

    def clone(self, target_dir, branch=None, commit=None, sparse_checkout_paths=None, config=None):
        """A working copy in `target_dir` that borrows the mirror's objects, at `branch` (updated in the mirror
        first) or `commit`, with only `sparse_checkout_paths` when given and `config` set."""
        self.update_cache_repo(*(["refs/heads/{}".format(branch)] if branch else []))
        with self._lock:
            git_dir = self._init(target_dir, False, config)
            if sparse_checkout_paths:
                self.execute("config", "core.sparsecheckout", "true", cwd=target_dir)
                with open(os.path.join(git_dir, "info", "sparse-checkout"), "w") as f:
                    f.write("".join(path + "\n" for path in sparse_checkout_paths))
            self.checkout(target_dir, branch=branch, commit=commit)
            self._record_use(self.cache_repo_dir)

    def clone_bare(self, target_dir, config=None):
        """A bare repository in `target_dir` that borrows the mirror's objects, with `config` set."""
        self.update_cache_repo()
        with self._lock:
            self._init(target_dir, True, config)
            self._record_use(self.cache_repo_dir)

    def _remote_refs(self, target_dir, branch):
        args = ["ls-remote"] + (["--heads", "--tags"] if self.filter_branches else []) + ["origin", branch]
        proc = self.raw_execute(args, cwd=target_dir)
        out, err = proc.communicate()
        if proc.returncode:
            raise ce.SubprocessError("Command {} died with exit code {}: {}".format(
                args, proc.returncode, err.decode("utf-8", "replace")))
        refs = []
        for line in out.decode("utf-8", "replace").splitlines():
            sha, _, ref = line.partition("\t")
            if ref:
                refs.append((sha, ref))
        return refs

    def checkout(self, target_dir, branch=None, commit=None):
        """Checks out `branch`, its local and remote references set to `commit` or the remote's head first, or
        else `commit`; neither raises ValueError."""
        with self._lock:
            if branch:
                for sha, ref in self._remote_refs(target_dir, branch):
                    if ref.startswith("refs/heads/"):
                        remote_ref = "refs/remotes/origin/" + ref[len("refs/heads/"):]
                        self.execute("update-ref", remote_ref, commit or sha, cwd=target_dir)
                        self.execute("update-ref", ref, commit or sha, cwd=target_dir)
                    else:
                        self.execute("update-ref", ref, commit or sha, cwd=target_dir)
                self.execute("checkout", "-f", branch, cwd=target_dir)
            elif commit:
                self.execute("checkout", "-f", commit, cwd=target_dir)
            else:
                raise ValueError("A branch or commit should be specified.")

    def setup_git_config(self, target_dir, config):
        """Sets each option of `config` in the repository (booleans as "true"/"false"); a None value unsets it."""
        with self._lock:
            for key in sorted(config):
                value = config[key]
                if value is None:
                    self.execute("config", "--unset", key, cwd=target_dir)
                    continue
                if isinstance(value, bool):
                    value = str(value).lower()
                self.execute("config", key, str(value), cwd=target_dir)


class GitLfs(Git):
    def update_cache_repo(self, *refs):
        """As for git, then fetches the LFS objects of `refs`; `refs` are required (ValueError)."""
        if not refs:
            raise ValueError("References should be specified")
        with self._lock:
            super(GitLfs, self).update_cache_repo(*refs)
            self.execute("lfs", "fetch", "origin", *refs, cwd=self.cache_repo_dir)

    def clone(self, target_dir, branch=None, commit=None, sparse_checkout_paths=None, config=None):
        """As for git, then checks out the LFS files of `branch`; `branch` is required (ValueError)."""
        if not branch:
            raise ValueError("Branch should be specified")
        super(GitLfs, self).clone(target_dir, branch, commit, sparse_checkout_paths, config)
        self.execute("lfs", "checkout", branch, cwd=target_dir)
