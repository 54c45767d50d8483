"""Subversion client of task code: typed options, time-outs, error classes by
the client's error codes, summaries of update output and parsed XML of
``info`` and ``log``."""

import atexit
import collections
import datetime
import functools
import gzip
import hashlib
import logging
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree
from urllib import parse as urlparse

import library.python.fs as fs

from drovik.common import errors as ce
from drovik.common import config as _config

logger = logging.getLogger("vcs.svn")

SVN_EXECUTABLE = "svn"
LOG_PREFIX = "svn"
SVN_DEFAULT_TIMEOUT = 60
SVN_STATUS_TIMEOUT = 1800
RETRYABLE_ERROR_CODES = ("E210002", "E670005", "E220003", "E170001", "E200030", "E200014")
_ERRNO_RE = re.compile(r"^svn: (?P<errno>E\d+):", re.MULTILINE)
_LOG_DATE_FORMAT = "%Y-%m-%dT%H:%M:%S.%fZ"


class SvnError(ce.DrovikException):
    def __init__(self, *args, **kwargs):
        self.result = kwargs.pop("result", None)
        super(SvnError, self).__init__(*args, **kwargs)
        match = _ERRNO_RE.search(str(self))
        self.error_code = match.group("errno") if match else None


class SvnPermanentError(SvnError, ce.TaskError):
    pass


class SvnTemporaryError(SvnError, ce.TemporaryError):
    pass


class SvnIncorrectUrl(SvnPermanentError):
    pass


class SvnUserRequired(SvnPermanentError):
    pass


class SvnPathNotExists(SvnPermanentError):
    pass


class SvnInvalidParameters(SvnPermanentError):
    pass


class SvnTimeout(SvnTemporaryError):
    pass


class EntryKind(object):
    FILE = "file"
    DIRECTORY = "dir"


class Depth(object):
    EMPTY = "empty"
    FILES = "files"
    IMMEDIATES = "immediates"
    INFINITY = "infinity"
    EXCLUDE = "exclude"
    ALL = (EMPTY, FILES, IMMEDIATES, INFINITY, EXCLUDE)


def _flag(option):
    def setter(self, value):
        self._set(option, True if value else None)
    return property(lambda self: option in self._opts, setter)


def _value(option):
    def setter(self, value):
        self._set(option, value if value or value == 0 else None)
    return property(lambda self: self._opts.get(option), setter)


def _depth(option):
    def setter(self, value):
        if value and value not in Depth.ALL:
            raise SvnInvalidParameters("Incorrect {} parameter value '{}'.".format(option, value))
        self._set(option, value or None)
    return property(lambda self: self._opts.get(option), setter)


class SvnOptions(object):
    """Command-line options in insertion order; false values are left out."""

    def __init__(self, **kwargs):
        self._opts = collections.OrderedDict()
        self._opts["--non-interactive"] = True
        self._opts["--config-dir"] = _config.Registry().client.sdk.svn.confdir
        for name, value in kwargs.items():
            if not hasattr(type(self), name):
                raise SvnInvalidParameters("Unknown option {!r}".format(name))
            setattr(self, name, value)

    def _set(self, option, value):
        if value is None:
            self._opts.pop(option, None)
        else:
            self._opts[option] = value

    recursive = _flag("--recursive")
    parents = _flag("--parents")
    no_ignore = _flag("--no-ignore")
    ignore_externals = _flag("--ignore-externals")
    force = _flag("--force")
    verbose = _flag("--verbose")
    xml = _flag("--xml")
    relocate = _flag("--relocate")
    stop_on_copy = _flag("--stop-on-copy")
    patch_compatible = _flag("--patch-compatible")
    summarize = _flag("--summarize")
    ignore_ancestry = _flag("--ignore-ancestry")
    changelist = _value("--changelist")
    message = _value("--message")
    revision = _value("--revision")
    limit = _value("--limit")
    change = _value("--change")
    depth = _depth("--depth")
    set_depth = _depth("--set-depth")

    @property
    def with_revprop(self):
        """The revision properties to set on commit: a map, one "name=value" text or a list of them."""
        return self._opts.get("--with-revprop")

    @with_revprop.setter
    def with_revprop(self, value):
        if isinstance(value, dict):
            value = ["{}={}".format(k, v) for k, v in value.items()]
        elif isinstance(value, str):
            value = [value]
        self._set("--with-revprop", list(value) if value else None)

    def __iter__(self):
        for option, value in self._opts.items():
            if value is True:
                yield option
            elif isinstance(value, list):
                for item in value:
                    yield "{}={}".format(option, item)
            elif option == "--config-dir":
                if value:
                    yield "{}={}".format(option, value)
            else:
                yield "{}={}".format(option, value)


class SvnCommandResult(object):
    def __init__(self, args, returncode, stdout, stderr):
        self.args = args
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __str__(self):
        return "Command {} returned code {}\n=== stdout:\n{}\n=== stderr:\n{}\n".format(
            self.args, self.returncode, (self.stdout or "").strip(), (self.stderr or "").strip())


class SvnOutputSummary(object):
    """Update, checkout and export output with action lines counted by their markers."""
    MARKERS = set("ADUCGERB ")

    def __init__(self):
        self.lines = []
        self.counts = collections.Counter()

    def add(self, line):
        """Counts an action line ("A   path", "U   path", ...) by its marker columns; any other line is kept."""
        line = line.rstrip("\r\n")
        head = line[:4]
        if len(head) == 4 and all(c in self.MARKERS for c in head) and head.strip():
            self.counts[head] += 1
        else:
            self.lines.append(line)

    def __str__(self):
        out = list(self.lines)
        for head, count in self.counts.most_common():
            out.append("{} -- {} items".format(head, count))
        out.append("Total {} items".format(sum(self.counts.values())))
        return "\n".join(line.rstrip() for line in out)


def _has_scheme(url):
    scheme = urlparse.urlsplit(url).scheme
    return bool(scheme) and len(scheme) > 1


def _as_list(value):
    if value is None:
        return []
    if isinstance(value, (list, tuple)):
        return list(value)
    return [value]


class Svn(object):
    _executable = None
    _executable_lock = threading.Lock()

    @classmethod
    def executable(cls):
        """The svn client to run, chosen once per process: "svn" from PATH when the setting
        client.sdk.svn.use_system_binary says so (or without the tool environments), else the one of the
        prepared Subversion environment."""
        with cls._executable_lock:
            if cls._executable is None:
                settings = _config.Registry().client.sdk.svn
                path = SVN_EXECUTABLE
                if not settings.use_system_binary:
                    try:
                        from drovik.sdk2 import environments
                        path = environments.SvnEnvironment().prepare()
                    except (ImportError, AttributeError):
                        # without the tool environments the system client serves
                        path = SVN_EXECUTABLE
                cls._executable = path
            return cls._executable

    @classmethod
    def _tunnel(cls, svn_ssh):
        if not svn_ssh or not _has_scheme(svn_ssh):
            return None, None
        parsed = urlparse.urlsplit(svn_ssh)
        if not parsed.username or not parsed.hostname:
            return None, None
        identity = os.path.expanduser(os.path.join("~", ".ssh", "id_rsa"))
        from drovik.sdk2.vcs import tunnel
        return tunnel.ensure_ssh_multiplexing_tunnel(svn_ssh, identity), identity

    @classmethod
    def _environment(cls, args, svn_ssh):
        env = dict(os.environ)
        env["LC_ALL"] = "en_US.UTF-8"
        tunnel, identity = cls._tunnel(svn_ssh)
        ssh = env.get("SVN_SSH", "ssh")
        if tunnel is not None:
            ssh += " -o ControlPath=" + tunnel.control_path
        if identity and os.path.exists(identity):
            ssh += " -i " + identity
        env["SVN_SSH"] = ssh
        env["SSH_DROVIK_SVNCOMMAND"] = " ".join(args)
        return env

    @classmethod
    def svn(cls, cmd, opts=None, url=None, path=None, timeout=None, check=True, svn_ssh=None, summary=False):
        """Runs `svn cmd opts urls paths` (through the ssh tunnel to the first URL's server when there is one)
        and returns its `SvnCommandResult`; with `summary` the output is folded into counts of actions. A
        retryable server error raises SvnTemporaryError, the time-out SvnTimeout and, with `check`, a non-zero
        exit SvnError."""
        urls, paths = _as_list(url), _as_list(path)
        args = [cls.executable(), cmd] + list(opts if opts is not None else SvnOptions()) + urls + paths
        if svn_ssh is None and urls:
            svn_ssh = urls[0]
        env = cls._environment(args, svn_ssh)
        started = datetime.datetime.utcnow()
        start = time.time()
        child = logger.getChild("{}.{}".format(cmd, threading.current_thread().ident))
        timed_out = False
        run_args, traced = cls._traced(args)
        try:
            # a traced command runs in a group of its own: a killed tracer leaves its tracees running
            proc = subprocess.Popen(run_args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, env=env, start_new_session=traced is not None)
            kill = functools.partial(_kill_group, proc.pid) if traced is not None else proc.kill
            try:
                out, err = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                kill()
                out, err = proc.communicate()
            except BaseException:
                kill()
                proc.wait()
                raise
            out = out.decode("utf-8", "replace")
            err = err.decode("utf-8", "replace")
            if summary:
                summarised = SvnOutputSummary()
                for line in out.splitlines():
                    child.debug(line)
                    summarised.add(line)
                out = str(summarised)
            else:
                for line in out.splitlines():
                    child.debug(line)
            for line in err.splitlines():
                child.warning(line)
            result = SvnCommandResult(args, proc.returncode, out, err)
            if any(code in err for code in RETRYABLE_ERROR_CODES):
                raise SvnTemporaryError("Temporary error:\n{}".format(result), result=result)
            if timed_out:
                raise SvnTimeout("Svn operation was interrupted by timeout {}\n{}".format(timeout, result),
                                 result=result)
            if check and proc.returncode:
                raise SvnError("Fatal error:\n{}".format(result), result=result)
            return result
        finally:
            if traced is not None:
                traced()
            logging.Logger.manager.loggerDict.pop(child.name, None)
            _push_signal("SVN", cmd, started, start)

    @classmethod
    def _traced(cls, args):
        """The command line that runs `args`, and what to call once it has ended
        (None when nothing): diagnostics of the clients that trace their processes."""
        return args, None

    # commands

    @classmethod
    def info(cls, url, timeout=None, look_parent=True):
        """The entry at `url` or in a working copy: a map with entry_path, entry_revision, entry_kind, url and,
        when known, repository_root, commit_revision, author, date, wcroot_abspath, depth. None when there is
        no such entry; a local path that is not under version control but whose parent is (`look_parent`)
        gives the parent's entry extended to it. Other failures raise SvnError."""
        result = cls.svn("info", SvnOptions(xml=True), url=url, check=False, timeout=timeout or SVN_DEFAULT_TIMEOUT)
        if result.stderr:
            if not _has_scheme(url) and look_parent and "E200009" in result.stderr and "W155010" in result.stderr:
                if not url or url == "/":
                    return None
                parent, name = os.path.split(os.path.normpath(url))
                data = cls.info(parent, timeout=timeout, look_parent=look_parent)
                if data is None:
                    return None
                data["entry_path"] = os.path.join(data["entry_path"], name)
                data["url"] = data["url"].rstrip("/") + "/" + name
                data.pop("entry_revision", None)
                data.pop("entry_kind", None)
                remote = cls.info(data["url"], timeout=timeout, look_parent=False)
                if remote is not None:
                    data["entry_revision"] = remote["entry_revision"]
                    data["entry_kind"] = remote["entry_kind"]
                return data
            if "E200009" in result.stderr or "E160006" in result.stderr or "W155010" in result.stderr:
                return None
        if result.returncode:
            raise SvnError("Cannot get info for \"{}\"\n{}".format(url, result), result=result)
        try:
            entry = ElementTree.fromstring(result.stdout).find("entry")
            data = {"entry_path": entry.get("path"), "entry_revision": entry.get("revision"),
                    "entry_kind": entry.get("kind"), "url": entry.findtext("url")}
            root = entry.find("repository/root")
            if root is not None:
                data["repository_root"] = root.text
            commit = entry.find("commit")
            if commit is not None:
                data["commit_revision"] = commit.get("revision")
                for key in ("author", "date"):
                    if commit.find(key) is not None:
                        data[key] = commit.findtext(key)
            wc = entry.find("wc-info")
            if wc is not None:
                if wc.find("wcroot-abspath") is not None:
                    data["wcroot_abspath"] = wc.findtext("wcroot-abspath")
                if wc.find("depth") is not None:
                    data["depth"] = wc.findtext("depth")
            return data
        except Exception as ex:
            raise SvnError("Cannot parse or get xml info for URL {}, error: {}\n{}".format(url, ex, result),
                           result=result)

    @classmethod
    def checkout(cls, url, path, depth=None, revision=None, force=True):
        """Checks `url` out into `path` and logs the summary of the output; returns the result."""
        result = cls.svn("checkout", SvnOptions(depth=depth, revision=revision, force=force), url=url, path=path,
                         summary=True)
        logger.info("%s", result.stdout)
        return result

    @classmethod
    def update(cls, path, depth=None, set_depth=None, revision=None, ignore_externals=False, parents=False,
               force=True):
        """Updates the working copy at `path` (through the tunnel to its repository's server); returns the result
        with the output summarised."""
        svn_ssh = None
        data = cls.info(path) if not isinstance(path, (list, tuple)) else None
        if data:
            svn_ssh = data.get("repository_root")
        opts = SvnOptions(depth=depth, set_depth=set_depth, revision=revision, ignore_externals=ignore_externals,
                          parents=parents, force=force)
        return cls.svn("update", opts, path=path, svn_ssh=svn_ssh, summary=True)

    @classmethod
    def export(cls, url, path, force=True, depth=None):
        """Exports `url` into `path`; returns the result with the output summarised."""
        return cls.svn("export", SvnOptions(force=force, depth=depth), url=url, path=path, summary=True)

    @classmethod
    def cleanup(cls, path):
        """Runs `svn cleanup` on the working copy; returns the result."""
        return cls.svn("cleanup", path=os.path.abspath(path))

    @classmethod
    def upgrade(cls, path):
        """Upgrades the working copy to the client's format; returns the result."""
        return cls.svn("upgrade", path=os.path.abspath(path))

    @classmethod
    def list(cls, url, depth=None, as_list=False):
        """The entries at `url` as svn prints them, or as a list with `as_list`; errors are not raised."""
        out = cls.svn("list", SvnOptions(depth=depth), url=url, check=False).stdout
        return out.split() if as_list else out

    @classmethod
    def revert(cls, path, recursive=True, depth=None, changelist=None):
        """Reverts the working copy (recursively unless a depth is given); returns its absolute path."""
        path = os.path.abspath(path)
        cls.svn("revert", SvnOptions(recursive=recursive and not depth, depth=depth, changelist=changelist),
                path=path)
        return path

    @classmethod
    def add(cls, path, parents=False, force=False):
        """Schedules `path` for addition; returns the result."""
        return cls.svn("add", SvnOptions(parents=parents, force=force), path=path)

    @classmethod
    def delete(cls, url, message=None, user=None):
        """Deletes `url` (committing with `message` when it is a URL); returns `url`."""
        cls.svn("delete", SvnOptions(message=message), url=url)
        return url

    @classmethod
    def status(cls, path, depth=None, no_ignore=False, changelist=None, timeout=None):
        """The output of `svn status` (ignored files too with `no_ignore`); errors are not raised."""
        return cls.svn("status", SvnOptions(depth=depth, no_ignore=no_ignore, changelist=changelist), path=path,
                       check=False, timeout=timeout or SVN_STATUS_TIMEOUT).stdout

    @classmethod
    def clean(cls, path):
        """Removes the unversioned and ignored files and directories of the working copy; returns their paths."""
        removed = []
        for line in cls.status(path, no_ignore=True).splitlines():
            if line[:1] in ("?", "I"):
                item = line[8:].strip()
                if os.path.isdir(item) and not os.path.islink(item):
                    import shutil
                    shutil.rmtree(item)
                else:
                    os.remove(item)
                removed.append(item)
        return removed

    @classmethod
    def commit(cls, path, message, with_revprop=None):
        """Commits the working copies `path` with `message`; returns svn's output. A path that does not exist
        raises SvnPathNotExists."""
        for item in _as_list(path):
            if not os.path.exists(item):
                raise SvnPathNotExists("SVN repo {} does not exist".format(item))
        return cls.svn("commit", SvnOptions(message=message, with_revprop=with_revprop), path=path).stdout

    @classmethod
    def blame(cls, url, verbose=False):
        """The output of `svn blame`; errors are not raised."""
        return cls.svn("blame", SvnOptions(verbose=verbose), url=url, check=False).stdout

    @classmethod
    def cat(cls, url, revision=None):
        """The content of the file at `url` (at `revision`); errors are not raised."""
        return cls.svn("cat", SvnOptions(revision=revision), url=url, check=False).stdout

    @classmethod
    def log(cls, url, revision_from=None, revision_to=None, track_copy=False, limit=None, stop_on_copy=False,
            fullpath=False, timeout=None):
        """The log of `url` between `revision_from` and `revision_to` (`revision_to` alone raises ValueError):
        maps of revision, author, date (datetime), msg and paths ((action, path), or every attribute with
        `fullpath`), plus the copies' sources with `track_copy`."""
        if revision_to is not None and revision_from is None:
            raise ValueError("'revision_to' could be defined only with 'revision_from'")
        revision = None
        if revision_from is not None:
            revision = str(revision_from) if revision_to is None else "{}:{}".format(revision_from, revision_to)
        opts = SvnOptions(xml=True, verbose=True, revision=revision, limit=limit, stop_on_copy=stop_on_copy)
        result = cls.svn("log", opts, url=url, timeout=timeout or SVN_DEFAULT_TIMEOUT)
        try:
            entries = []
            for item in ElementTree.fromstring(result.stdout).findall("logentry"):
                date = item.findtext("date")
                entry = {"revision": int(item.get("revision")), "author": item.findtext("author"),
                         "date": datetime.datetime.strptime(date, _LOG_DATE_FORMAT) if date else None,
                         "msg": item.findtext("msg") or ""}
                paths = item.findall("paths/path")
                if fullpath:
                    entry["paths"] = [dict(p.attrib, text=p.text) for p in paths]
                else:
                    entry["paths"] = [(p.get("action"), p.text) for p in paths]
                if track_copy:
                    entry["copies"] = [(p.get("copyfrom-path"), p.get("copyfrom-rev"), p.text)
                                       for p in paths if p.get("copyfrom-path")]
                entries.append(entry)
            return entries
        except Exception as ex:
            raise SvnError("Cannot parse xml log output for {}, error: {}\n{}".format(url, ex, result),
                           result=result)

    @classmethod
    def copy(cls, src, dst, message, revision=None, parents=False):
        """Copies `src` to `dst` (URLs or paths) with `message`; returns the result."""
        return cls.svn("cp", SvnOptions(message=message, revision=revision, parents=parents), url=[src, dst])

    @classmethod
    def mkdir(cls, url, message=None, parents=False):
        """Makes the directory `url` (committing with `message` when it is a URL); returns the result."""
        return cls.svn("mkdir", SvnOptions(message=message, parents=parents), url=url)

    @classmethod
    def diff(cls, url, change=None, summarize=False):
        """The patch of `url` (for the revision `change`), or the changed paths with `summarize`."""
        return cls.svn("diff", SvnOptions(change=change, summarize=summarize, patch_compatible=True), url=url).stdout

    @classmethod
    def merge(cls, url, path, change=None, ignore_ancestry=False):
        """Merges the revisions `change` (one or several) of `url` into the working copy `path`; None when there
        is nothing to merge. No `path` raises SvnPathNotExists."""
        if not path:
            raise SvnPathNotExists("Path of local working copy is not specified")
        if change is None:
            return None
        change = ",".join(str(c) for c in _as_list(change))
        return cls.svn("merge", SvnOptions(change=change, ignore_ancestry=ignore_ancestry), url=url, path=path)

    @classmethod
    def propget(cls, prop, path, depth=None, recursive=False):
        """The values of the property `prop` on `path`, a line each."""
        args = SvnOptions(depth=depth, recursive=recursive)
        return cls.svn("propget", args, url=prop, path=path).stdout.splitlines()


# Diagnostics ---------------------------------------------------------------------------

# system calls that carry the data read or written: left out of traces, which end up in the task's
# logs (ssh reads private keys, Subversion reads credentials); a name the architecture lacks is skipped
_UNTRACED_CALLS = ("read", "readv", "pread64", "preadv", "preadv2", "write", "writev", "pwrite64", "pwritev",
                   "pwritev2", "recvfrom", "recvmsg", "recvmmsg", "sendto", "sendmsg", "sendmmsg")


def _kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class _GzipLog(gzip.GzipFile):
    """One gzip member appended to a file given open, which closes with it."""

    def __init__(self, raw, path):
        super(_GzipLog, self).__init__(filename=path, fileobj=raw, mode="ab")
        self._raw = raw

    def close(self):
        try:
            super(_GzipLog, self).close()
        finally:
            self._raw.close()


def _open_gzip_log(output):
    """`output` opened for appending one gzip member (mode 0600), never through a
    link: the log directory may be the system's temporary one (see
    open_own_file_or_private). Returns the gzip stream and the path opened."""
    fd, path = fs.open_own_file_or_private(output)
    raw = os.fdopen(fd, "ab")
    try:
        return _GzipLog(raw, path), path
    except BaseException:
        raw.close()
        raise


def run_strace(args, output):
    """Runs `args` under strace, following forks: returns the command line and the
    function that appends the trace, compressed, to `output` (a gzip file that gets
    one member per command) once the command has ended. Without strace the command
    runs as it is."""
    strace = shutil.which("strace")
    if strace is None:
        logger.warning("strace is missing: %s runs untraced", args[0] if args else args)
        return list(args), lambda: None
    fd, trace = tempfile.mkstemp(prefix=".strace.", dir=os.path.dirname(os.path.abspath(output)))
    os.close(fd)

    def finish():
        try:
            with open(trace, "rb") as source:
                target, _ = _open_gzip_log(output)
                with target:
                    shutil.copyfileobj(source, target)
        except EnvironmentError as ex:
            logger.warning("Cannot keep the trace of %s: %s", args[0], ex)
        finally:
            try:
                os.unlink(trace)
            except OSError:
                pass

    return [strace, "-f", "-tt", "-e", "trace=!" + ",".join("?" + name for name in _UNTRACED_CALLS), "-o", trace] + list(args), finish


class TrafficCapture(object):
    """A running tcpdump whose capture a thread compresses into a file; `stop()` ends it."""

    def __init__(self, dump, output):
        self.dump = dump
        target, self.output = _open_gzip_log(output)
        self._pump = threading.Thread(target=self._compress, args=(target,), name="tcpdump", daemon=True)
        self._pump.start()

    def _compress(self, target):
        with target:
            for chunk in iter(lambda: os.read(self.dump.stdout.fileno(), 65536), b""):
                target.write(chunk)
                target.flush()

    @property
    def running(self):
        """Whether tcpdump is still capturing."""
        return self.dump.poll() is None

    def stop(self, timeout=10):
        """Ends the capture (tcpdump writes what it holds on SIGINT); returns tcpdump's summary."""
        if self.dump.poll() is None:
            self.dump.send_signal(signal.SIGINT)
        try:
            self.dump.wait(timeout)
        except subprocess.TimeoutExpired:
            self.dump.kill()
            self.dump.wait()
        self._pump.join()
        self.dump.stdout.close()
        summary = self.dump.stderr.read()
        self.dump.stderr.close()
        return summary.decode("utf-8", "replace").strip()


def run_tcpdump(hosts, output, snaplen=60, interface="any", start_timeout=30):
    """Starts capturing the traffic to and from `hosts` (names or addresses), the first
    `snaplen` bytes of each packet, into the gzip-compressed pcap file `output`.
    Returns the running `TrafficCapture` once tcpdump listens, or None when it
    cannot run (no tcpdump, no host resolves, no right to capture)."""
    tcpdump = shutil.which("tcpdump")
    if tcpdump is None:
        logger.warning("tcpdump is missing: no traffic is captured")
        return None
    addresses = set()
    for host in hosts:
        try:
            addresses.update(info[4][0] for info in socket.getaddrinfo(host, None, proto=socket.IPPROTO_TCP))
        except socket.gaierror as ex:
            logger.warning("Traffic to %s is not captured: %s", host, ex)
    if not addresses:
        return None
    expression = " or ".join("host " + address for address in sorted(addresses))
    # packets go out as they come (not in blocks), so that none is left behind when the capture stops
    dump = subprocess.Popen([tcpdump, "-i", interface, "-n", "--immediate-mode", "-U", "-s", str(snaplen), "-w",
                             "-", expression], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    # tcpdump says it listens once the capture is set up; a failure ends it before that
    told = b""
    deadline = time.time() + start_timeout
    while b"listening on" not in told:
        remaining = deadline - time.time()
        if remaining <= 0 or not select.select([dump.stderr], [], [], remaining)[0]:
            dump.kill()
            break
        chunk = os.read(dump.stderr.fileno(), 4096)
        if not chunk:
            break
        told += chunk
    else:
        capture = TrafficCapture(dump, output)
        logger.info("Capturing the traffic of %s into %s", expression, capture.output)
        return capture
    dump.communicate()
    logger.warning("Unable to capture traffic: %s", told.decode("utf-8", "replace").strip() or "no answer")
    return None


def _push_signal(kind, cmd, started, start):
    try:
        from drovik.common import statistics
        from drovik.common.types.statistics import OperationType, SignalType
        signaler = statistics.Signaler.instance
        if signaler is None:
            return
        signaler.push({"type": SignalType.TASK_OPERATION, "kind": getattr(OperationType, kind),
                       "date": started, "timestamp": started, "method": cmd.lower(),
                       "duration": int((time.time() - start) * 1000)})
    except Exception as ex:  # statistics never break a command
        logger.debug("Cannot push statistics: %s", ex)


# The monorepository --------------------------------------------------------------------

from drovik.common.vcs import cache as _cache  # noqa: E402
from drovik.sdk2 import parameters as _parameters  # noqa: E402

TORVANE_SCHEME = _parameters.TORVANE_SCHEME
TORVANE_HG_SCHEME = _parameters.TORVANE_HG_SCHEME
TORVANE_ORV_SCHEME = _parameters.TORVANE_ORV_SCHEME
DEFAULT_SCHEME = "svn+ssh"
TORVANE_BASE_URL = "torvane:/orv"
TORVANE_TRUNK_URL = _parameters.TORVANE_TRUNK_URL
RW_HOST = _parameters.TORVANE_RW_HOST
RO_HOST = "torvane-ro.drovik.local"
HG_MIRROR_URL = "ssh://hg.torvane.drovik.local/torvane"
EXCLUDED_DIRECTORIES = ("junk", "frontend", "mobile")
SAFE_TRUNK_UPDATE_SPACE = 1024
PATCH_FILE_NAME = "torvane.patch"

TorvaneURL = collections.namedtuple("TorvaneURL", ("path", "revision", "branch", "tag", "trunk", "subpath"))

_BRANCH_RE = re.compile(r"/orv/branches/(?P<branch>.*)/torvane(?P<subpath>/.*)?$")
_TAG_RE = re.compile(r"/orv/tags/(?P<tag>.*)/torvane(?P<subpath>/.*)?$")
_TRUNK_RE = re.compile(r"/orv/trunk/torvane(?P<subpath>/.*)?$")


def _split_revision(path):
    path, at, revision = path.partition("@")
    revision = revision if at and revision and revision.upper() != "HEAD" else None
    return path, revision


def _collapse(path):
    return re.sub(r"/{2,}", "/", path)


def _current_task():
    from drovik.sdk2.vcs.git import current_task
    return current_task()


def _netloc(host, user):
    return "{}@{}".format(user, host) if user else host


class Torvane(Svn, _cache.CacheableTorvane):
    """The monorepository: URLs in one unified form, reads from the replica,
    writes only on the read-write server under an explicit user, working copies
    in the host's VCS cache."""

    RW_HOST = RW_HOST
    RO_HOST = RO_HOST
    # how long a checkout waits for the replica to catch up, and the longest pause between checks
    REPLICATION_TIMEOUT = 180
    REPLICATION_MAX_INTERVAL = 10
    RO_REVISION_DELAY = 1
    DOWNLOAD_DELAYS = (1, 3, 9)

    # URLs

    @staticmethod
    def normalize_url(url):
        """The URL in the monorepository's unified form; a malformed one raises TaskFailure."""
        try:
            return _parameters.normalize_torvane_url(url)
        except ValueError as ex:
            raise ce.TaskFailure(str(ex))

    @classmethod
    def parse_url(cls, url):
        """The parts of a monorepository URL: path, revision (None for HEAD), branch, tag, whether it is trunk,
        and the path below the branch's, tag's or trunk's root."""
        url = cls.normalize_url(url)
        parsed = urlparse.urlsplit(url)
        if parsed.scheme in (TORVANE_HG_SCHEME, TORVANE_ORV_SCHEME):
            return TorvaneURL("/", parsed.fragment or None, None, None, False, parsed.path.lstrip("/"))
        path, revision = _split_revision(parsed.path)
        branch = tag = subpath = None
        trunk = False
        for regex in (_BRANCH_RE, _TAG_RE, _TRUNK_RE):
            match = regex.match(path)
            if match:
                groups = match.groupdict()
                branch, tag = groups.get("branch"), groups.get("tag")
                trunk = regex is _TRUNK_RE
                subpath = (groups.get("subpath") or "").lstrip("/")
                break
        return TorvaneURL(path.lstrip("/"), revision, branch, tag, trunk, subpath)

    @classmethod
    def _scheme(cls, url):
        return urlparse.urlsplit(url).scheme if _has_scheme(url) else None

    @classmethod
    def replace(cls, url, path=None, revision=None):
        """The URL with another `path` (which may carry its own revision) and/or `revision` ("" drops it), in the
        unified form."""
        url = cls.normalize_url(url)
        parsed = urlparse.urlsplit(url)
        if parsed.scheme in (TORVANE_HG_SCHEME, TORVANE_ORV_SCHEME):
            new_path = "/" + path.lstrip("/") if path is not None else parsed.path
            fragment = parsed.fragment if revision is None else revision
            return "{}:{}{}".format(parsed.scheme, new_path, "#" + str(fragment) if fragment else "")
        old_path, old_revision = _split_revision(parsed.path)
        if path is not None:
            new_path, own_revision = _split_revision(path)
            new_path = "/" + new_path.lstrip("/")
            old_revision = own_revision or old_revision
        else:
            new_path = old_path
        if revision is not None:
            old_revision = str(revision) or None
        return "{}:{}{}".format(TORVANE_SCHEME, _collapse(new_path), "@" + old_revision if old_revision else "")

    @classmethod
    def svn_url(cls, url, user=None, host=None):
        """The URL in the server form on `host` (the read-write server by default), as `user`."""
        parsed = cls.parse_url(url)
        return "{}://{}/{}{}".format(DEFAULT_SCHEME, _netloc(host or cls.RW_HOST, user), parsed.path,
                                     "@" + parsed.revision if parsed.revision else "")

    @classmethod
    def append(cls, url, path):
        """The URL with `path` appended to its path."""
        parsed = cls.parse_url(url)
        return cls.replace(url, "/".join(p for p in (parsed.path.rstrip("/"), path.strip("/")) if p))

    @classmethod
    def parent_dir(cls, url, count=1):
        """The URL of the directory `count` levels up."""
        parsed = cls.parse_url(url)
        parts = [p for p in parsed.path.split("/") if p]
        return cls.replace(url, "/".join(parts[:max(0, len(parts) - count)]) or "/")

    @classmethod
    def _join(cls, *parts):
        return cls.normalize_url("/".join(p.strip("/") for p in parts if p))

    @classmethod
    def trunk_url(cls, path="", revision=None):
        """The unified URL of `path` in trunk, at `revision` when given."""
        return cls.replace(cls._join(TORVANE_TRUNK_URL, path), revision=revision)

    @classmethod
    def branch_url(cls, branch, path="", revision=None):
        """The unified URL of `path` in the branch `branch`, at `revision` when given."""
        return cls.replace(cls._join(TORVANE_BASE_URL, "branches", branch, "torvane", path), revision=revision)

    @classmethod
    def tag_url(cls, tag, path="", revision=None):
        """The unified URL of `path` in the tag `tag`, at `revision` when given."""
        return cls.replace(cls._join(TORVANE_BASE_URL, "tags", tag, "torvane", path), revision=revision)

    # servers

    @staticmethod
    def _settings():
        return _config.Registry().client.sdk.svn.torvane

    # diagnostics: every process traced, the traffic to both servers captured once per process

    _capture = None
    _capture_lock = threading.Lock()

    @classmethod
    def _traced(cls, args):
        from drovik.sdk2.vcs.git import log_directory
        settings = cls._settings()
        if settings.run_tcpdump:
            cls.capture_traffic(log_directory())
        if not settings.run_strace:
            return args, None
        return run_strace(args, os.path.join(log_directory(), "strace.output.gz"))

    @classmethod
    def capture_traffic(cls, directory):
        """Starts capturing the traffic to the servers into "tcpdump.pcap.gz" in `directory`,
        unless this process already tried; the capture ends with the process."""
        with Torvane._capture_lock:
            if Torvane._capture is None:
                capture = run_tcpdump((cls.RW_HOST, cls.RO_HOST), os.path.join(directory, "tcpdump.pcap.gz"))
                if capture is not None:
                    atexit.register(capture.stop)
                Torvane._capture = capture or False
            return Torvane._capture or None

    @classmethod
    def _ro_user(cls):
        return cls._settings().ro.user

    @classmethod
    def _rw_user(cls):
        return cls._settings().rw.user

    @classmethod
    def rw_url(cls, url, user=None):
        """The URL in the server form on the read-write server, as `user` (the reading user by default)."""
        return cls.svn_url(url, user=user or cls._ro_user(), host=cls.RW_HOST)

    @classmethod
    def ro_url(cls, url):
        """The URL in the server form on the replica (on the read-write server when the settings force it)."""
        if cls._settings().force_use_rw:
            return cls.rw_url(url)
        return cls.svn_url(url, user=cls._ro_user(), host=cls.RO_HOST)

    @classmethod
    def _rw(cls, url, user=None):
        return cls.rw_url(url, user) if _has_scheme(url) else url

    @staticmethod
    def _require_user(user):
        if not user:
            raise SvnUserRequired("User is not specified")

    @classmethod
    def _relocate(cls, path, host, user=None):
        """Moves the working copy holding `path` to the server `host`; returns its info."""
        data = super(Torvane, cls).info(path, look_parent=False)
        if not data:
            raise SvnPathNotExists("Path {} is not a working copy".format(path))
        root = urlparse.urlsplit(data["repository_root"])
        target = "{}://{}{}".format(DEFAULT_SCHEME, _netloc(host, user or root.username), root.path)
        if target != data["repository_root"]:
            wcroot = data.get("wcroot_abspath") or path
            cls.svn("sw", SvnOptions(relocate=True), url=[data["repository_root"], target], path=wcroot,
                    svn_ssh=target)
        return data

    # reading

    @classmethod
    def info(cls, url, timeout=None, look_parent=True, user=None):
        """`Svn.info` of the URL read on the read-write server (as `user`, the writing user by default), its
        "url" in the unified form."""
        data = super(Torvane, cls).info(cls._rw(url, user or cls._rw_user()), timeout, look_parent)
        if data and data.get("url"):
            data["url"] = cls.normalize_url(data["url"])
        return data

    @classmethod
    def check(cls, url, revision=None, ignore_svn_error=True, look_parent=True, user=None):
        """The info of `url` (at `revision`), or False when it does not exist or, with `ignore_svn_error`, cannot
        be read; temporary errors are raised."""
        if revision is not None and _has_scheme(url):
            url = cls.replace(url, revision=revision)
        try:
            return cls.info(url, look_parent=look_parent, user=user) or False
        except SvnTemporaryError:
            raise
        except SvnError:
            if not ignore_svn_error:
                raise
            return False

    @classmethod
    def get_revision(cls, url):
        """The revision `url` stands for: its own, or the head of its path (the Mercurial mirror's identifier for
        a Mercurial URL); None when the path does not exist."""
        scheme = cls._scheme(url)
        parsed = cls.parse_url(url)
        if scheme == TORVANE_HG_SCHEME:
            from drovik.sdk2.vcs.hg import Hg
            return Hg.id(HG_MIRROR_URL + ("#" + parsed.revision if parsed.revision else ""))
        if scheme == TORVANE_ORV_SCHEME:
            return parsed.revision
        if parsed.revision and parsed.revision.isdigit():
            return parsed.revision
        data = cls.info(url)
        return data.get("entry_revision") if data else None

    @classmethod
    def freeze_url_revision(cls, url):
        """The URL pinned to the revision it stands for now."""
        if cls._scheme(url) == TORVANE_ORV_SCHEME:
            return url
        return cls.replace(url, revision=cls.get_revision(url))

    @classmethod
    def list(cls, url, depth=None, as_list=False, user=None):
        return super(Torvane, cls).list(cls._rw(url, user), depth, as_list)

    @classmethod
    def cat(cls, url, revision=None, user=None):
        return super(Torvane, cls).cat(cls._rw(url, user), revision)

    @classmethod
    def blame(cls, url, verbose=False, user=None):
        return super(Torvane, cls).blame(cls._rw(url, user), verbose)

    @classmethod
    def log(cls, url, *args, **kwargs):
        user = kwargs.pop("user", None)
        return super(Torvane, cls).log(cls._rw(url, user), *args, **kwargs)

    @classmethod
    def diff(cls, url, change=None, summarize=False, user=None):
        return super(Torvane, cls).diff(cls._rw(url, user), change, summarize)

    @classmethod
    def merge(cls, url, path, change=None, ignore_ancestry=False, user=None):
        return super(Torvane, cls).merge(cls._rw(url, user), path, change, ignore_ancestry)

    # writing

    @classmethod
    def delete(cls, url, message=None, user=None):
        """As `Svn.delete`, on the read-write server as `user`, who is required for a URL (SvnUserRequired)."""
        if _has_scheme(url):
            cls._require_user(user)
        return super(Torvane, cls).delete(cls._rw(url, user), message)

    @classmethod
    def copy(cls, src, dst, message, user=None, revision=None, parents=False):
        """As `Svn.copy`, on the read-write server as `user`, who is required when either side is a URL
        (SvnUserRequired)."""
        if _has_scheme(src) or _has_scheme(dst):
            cls._require_user(user)
        return super(Torvane, cls).copy(cls._rw(src, user), cls._rw(dst, user), message, revision, parents)

    @classmethod
    def mkdir(cls, url, user=None, message=None, parents=False):
        """As `Svn.mkdir`, on the read-write server as `user`, who is required for a URL (SvnUserRequired)."""
        if _has_scheme(url):
            cls._require_user(user)
        return super(Torvane, cls).mkdir(cls._rw(url, user), message, parents)

    @classmethod
    def create_tag(cls, source_url, tag_url, user, message, revision=None, parents=False):
        """Copies `source_url` to `tag_url` as `user`; the default message names both and the running task."""
        if not message:
            message = "Create tag {} from svn url {}".format(tag_url, source_url)
            task = _current_task()
            if task is not None:
                message += ". Created from Drovik task " + _task_link(task)
        return cls.copy(source_url, tag_url, message, user=user, revision=revision, parents=parents)

    @classmethod
    def commit(cls, path, message, user=None, with_revprop=None):
        """Commits the working copies as `user` (required: SvnUserRequired) through the read-write server; a
        commit of the service's own user names the running task in its message. Returns svn's output."""
        cls._require_user(user)
        for item in _as_list(path):
            if not os.path.exists(item):
                raise SvnPathNotExists("SVN repo {} does not exist".format(item))
            cls._relocate(os.path.abspath(item), cls.RW_HOST, user)
        task = _current_task()
        if user == cls._rw_user() and task is not None:
            message = "{} (committed from Drovik task #{})".format(message, task.id)
        return super(Torvane, cls).commit(path, message, with_revprop)

    # working copies

    @classmethod
    def _replication_check(cls, ro_url):
        try:
            return bool(Svn.info(ro_url, look_parent=False))
        except SvnTemporaryError:
            raise
        except SvnError:
            return False

    @classmethod
    def prepare_checkout(cls, url, path, depth=None, revision=None):
        """Checks that `url` exists (at `revision`, else SvnPathNotExists) and waits, up to REPLICATION_TIMEOUT
        seconds, until the replica has it (SvnTemporaryError otherwise); returns the revision to check out."""
        revision = revision or cls.parse_url(url).revision
        url = cls.replace(url, revision="")
        if not cls.check(url, revision=revision):
            if revision:
                raise SvnPathNotExists("Revision {} of {} does not exist".format(revision, url))
            raise SvnPathNotExists("Path {} does not exist".format(url))
        ro_url = cls.ro_url(url)
        deadline = time.monotonic() + cls.REPLICATION_TIMEOUT
        interval = 1
        while not cls._replication_check(ro_url):
            left = deadline - time.monotonic()
            if left <= 0:
                raise SvnTemporaryError("Path {}{} has not been replicated to RO replica for 3 minutes".format(
                    url, " in revision {}".format(revision) if revision else ""))
            time.sleep(min(interval, left))
            interval = min(interval * 2, cls.REPLICATION_MAX_INTERVAL)
        return revision

    @classmethod
    def ro_has_revision(cls, ro_url, revision):
        """Whether the replica has `revision` of the URL, asking a few times a second apart."""
        target = "{}@{}".format(_strip_peg(ro_url), revision)
        for _ in range(5):
            if cls._replication_check(target):
                return True
            time.sleep(cls.RO_REVISION_DELAY)
        return cls._replication_check(target)

    @classmethod
    def checkout(cls, url, path, depth=None, revision=None, force=True):
        """Checks `url` out into `path` from the replica (at the revision asked for, once the replica has it) and
        points the working copy at the read-write server; returns the result."""
        url = cls.normalize_url(url)
        revision = cls.prepare_checkout(url, path, depth, revision)
        ro_url = _strip_peg(cls.ro_url(cls.replace(url, revision="")))
        if revision and cls.ro_has_revision(ro_url, revision):
            result = Svn.checkout("{}@{}".format(ro_url, revision), path, depth=depth, revision=revision,
                                  force=force)
            cls._relocate(path, cls.RW_HOST, cls._ro_user())
            return result
        result = Svn.checkout(ro_url, path, depth=depth, force=force)
        cls._relocate(path, cls.RW_HOST, cls._ro_user())
        if revision:
            result = Svn.update(path, revision=revision, force=force)
        return result

    @classmethod
    def update(cls, path, depth=None, set_depth=None, revision=None, ignore_externals=False, parents=False,
               force=True):
        """Updates the working copy at `path` to `revision` (HEAD by default), reading from the replica as
        far as it can; the working copy points at the read-write server afterwards. Returns the result of
        the last update from the read-write server, or None when the replica's update was enough."""
        path = os.path.abspath(path)
        opts = dict(depth=depth, set_depth=set_depth, ignore_externals=ignore_externals, parents=parents, force=force)
        # The replica takes the load when it is not behind the working copy: update from it up to the
        # revision asked for (or its head), then switch back to the read-write server. The read-write
        # server then does what the replica could not: a revision it has not reached yet, HEAD, or a
        # change of depth.
        data = cls._relocate(path, cls.RW_HOST)
        user = urlparse.urlsplit(data["repository_root"]).username
        wc_revision = int(data["entry_revision"]) if (data.get("entry_revision") or "").isdigit() else None
        if not cls._settings().force_use_rw and wc_revision is not None:
            ro_url = cls.svn_url(cls.normalize_url(data["url"]), user=cls._ro_user(), host=cls.RO_HOST)
            try:
                ro = Svn.info(ro_url, look_parent=False)
            except SvnTemporaryError:
                raise
            except SvnError:
                ro = None
            ro_revision = int(ro["entry_revision"]) if ro and (ro.get("entry_revision") or "").isdigit() else None
            if ro_revision is not None and ro_revision >= wc_revision:
                target = min(int(revision), ro_revision) if revision else ro_revision
                cls._relocate(path, cls.RO_HOST, cls._ro_user())
                try:
                    Svn.update(path, revision=target, **opts)
                finally:
                    cls._relocate(path, cls.RW_HOST, user)
                wc_revision = target
        current = Svn.info(path, look_parent=False)
        if (wc_revision is None or revision is None or str(wc_revision) != str(revision)
                or (set_depth and set_depth != current.get("depth"))):
            return Svn.update(path, revision=revision, **opts)

    @classmethod
    def update_root(cls, path, revision=None):
        """The cached trunk root: immediate children only, the excluded ones left out."""
        cls.update(path, set_depth=Depth.IMMEDIATES, revision=revision, ignore_externals=True, force=True)
        revision = Svn.info(path, look_parent=False)["entry_revision"]
        for name in sorted(os.listdir(path)):
            item = os.path.join(path, name)
            if name == ".svn" or not os.path.isdir(item):
                continue
            depth = Depth.EXCLUDE if name in EXCLUDED_DIRECTORIES else Depth.INFINITY
            Svn.update(item, set_depth=depth, revision=revision, ignore_externals=True, force=True)

    @classmethod
    def export(cls, url, path, revision=None, force=True, depth=None):
        """Exports `url` into `path`: a file with `svn export`, a directory as a checkout without its ".svn".
        A missing URL raises SvnPathNotExists."""
        data = cls.check(url, revision=revision)
        if not data:
            raise SvnPathNotExists("{} does not exist".format(url))
        if data.get("entry_kind") == EntryKind.FILE:
            target = cls._rw(cls.replace(url, revision=revision) if revision else url)
            return super(Torvane, cls).export(target, path, force=force, depth=depth)
        result = cls.checkout(url, path, depth=depth, revision=revision, force=force)
        shutil.rmtree(os.path.join(path, ".svn"), ignore_errors=True)
        return result

    # the cache

    @classmethod
    def _free_space_mb(cls, path):
        stat = os.statvfs(path)
        return stat.f_bavail * stat.f_frsize // (1 << 20)

    @classmethod
    def _on_ssd(cls):
        tags = _config.Registry().client.tags or ()
        return "SSD" in set(str(t).upper() for t in tags)

    @classmethod
    def _repaired_info(cls, path):
        for _ in range(3):
            try:
                return Svn.info(path, look_parent=False)
            except SvnTemporaryError:
                raise
            except SvnError as ex:
                if "E155037" in str(ex):
                    cls.cleanup(path)
                elif "E155036" in str(ex):
                    cls.upgrade(path)
                else:
                    raise
        return Svn.info(path, look_parent=False)

    @classmethod
    def _refresh(cls, path, revision, root):
        cls.cleanup(path)
        cls.clean(path)
        cls.revert(path)
        if root:
            cls.update_root(path, revision)
        else:
            cls.update(path, revision=revision, ignore_externals=True, set_depth=Depth.INFINITY)

    @classmethod
    def get_torvane_src_dir(cls, url, copy_trunk=False):
        """A working copy of `url` at the revision it stands for now: the whole trunk root is served from the
        host's permanent cache (refreshed, and replaced when broken), anything else, and everything on hosts
        with SSDs, is checked out afresh into a temporary directory; a Mercurial URL gives the Mercurial
        cache. None when the URL does not exist; a failed checkout raises TaskError, and too little free space
        for the cache SvnTemporaryError."""
        url = cls.normalize_url(url)
        if cls._scheme(url) == TORVANE_HG_SCHEME:
            return cls.get_torvane_hg_dir(url, cls.parse_url(url).revision)
        revision = cls.get_revision(url)
        if revision is None:
            return None
        url = cls.replace(url, revision=revision)
        parsed = cls.parse_url(url)
        trunk_root = parsed.trunk and not parsed.subpath
        if not trunk_root or cls._on_ssd():
            path = tempfile.mkdtemp(prefix="torvane_")
            try:
                cls.checkout(url, path)
            except Exception as ex:
                shutil.rmtree(path, ignore_errors=True)
                raise ce.TaskError("Unable to checkout {}: {}".format(url, ex))
            return path
        cls.raise_if_unavailable()
        task = _current_task()
        task_id = getattr(task, "id", None)
        base = cls.base_cache_dir()
        for cached in sorted(cls.get_cache_dirs()):
            try:
                data = cls._repaired_info(cached)
                if not data or cls.parse_url(data["url"]).path != parsed.path:
                    continue
                free = cls._free_space_mb(cached)
                if free < SAFE_TRUNK_UPDATE_SPACE:
                    raise SvnTemporaryError(
                        "There isn't enough free space on a disk to safely update Torvane trunk cache without "
                        "making it unusable (%d Mb free; %d Mb required)" % (free, SAFE_TRUNK_UPDATE_SPACE))
                cls._refresh(cached, revision, root=True)
                cls.add_cache_metadata(cached, task_id, is_permanent=True, url=url)
                return cached
            except SvnTemporaryError:
                raise
            except SvnError as ex:
                logger.warning("Cached working copy %s cannot be used, removing it: %s", cached, ex)
                _cache.VCSCache(logger).remove(base, cached)
        os.makedirs(base, exist_ok=True)
        path = tempfile.mkdtemp(prefix="torvane_cache", dir=base)
        try:
            cls.checkout(url, path, depth=Depth.IMMEDIATES)
            cls.add_cache_metadata(path, task_id, is_permanent=True, url=url)
            cls.update_root(path, revision)
        except Exception as ex:
            shutil.rmtree(path, ignore_errors=True)
            raise ce.TaskError("Unable to checkout {}: {}".format(url, ex))
        return path

    @classmethod
    def update_torvane_hg_cache(cls, revision):
        """Has the host agent bring the Mercurial clone to `revision` ("default" when none); returns its
        directory. Outside a running task, or when the agent fails, raises SvnError (SvnTemporaryError when
        the disk is full)."""
        task = _current_task()
        agent = getattr(task, "agentr", None) if task is not None else None
        if agent is None:
            raise SvnError("Torvane Hg cache can only be updated during task execution")
        from drovik.agentr import errors as agent_errors
        try:
            directory = agent.torvane_hg_clone(revision or "default")
        except agent_errors.NoSpaceLeft:
            raise SvnTemporaryError("There is no space available for hg cache")
        except agent_errors.WorkerFailed:
            raise SvnError("Subprocess failed when updating hg cache: see agentr.log for details")
        except Exception as ex:
            raise SvnError("Error when updating hg cache: {}".format(ex))
        if not directory:
            raise SvnError("Unable to update Torvane Hg cache")
        return directory

    @classmethod
    def get_torvane_hg_dir(cls, url, revision, skip_update=False):
        """The directory of the URL's path in the Mercurial cache (updated first unless `skip_update`); a path
        the cache lacks raises SvnError."""
        if not skip_update:
            cls.update_torvane_hg_cache(revision)
        target = os.path.join(cls.base_cache_dir(), "torvane.hg", cls.parse_url(url).subpath)
        if not os.path.exists(target):
            raise SvnError("Target directory {} does not exist in Torvane Hg cache".format(target))
        return target

    # patches

    @classmethod
    def _download(cls, url):
        from urllib import error as urlerror, request as urlrequest
        for attempt, delay in enumerate(cls.DOWNLOAD_DELAYS):
            try:
                with urlrequest.urlopen(url, timeout=60) as response:
                    return response.read()
            except urlerror.URLError as ex:
                logger.warning("Cannot download %s: %s", url, ex)
                time.sleep(delay)
                if attempt == len(cls.DOWNLOAD_DELAYS) - 1:
                    raise

    @staticmethod
    def _agent():
        task = _current_task()
        agent = getattr(task, "agentr", None) if task is not None else None
        if agent is None:
            raise ce.TaskError("Patches from resources and reviews need a running task")
        return agent

    @staticmethod
    def _fetch_shared_patch(share_id, dest_dir):
        from drovik.common import share
        try:
            files = share.files_torrent(share_id)
        except Exception as ex:
            raise ce.TaskError("Cannot download patch file {0}. Error:\n{1}".format(share_id, ex))
        if len(files) != 1:
            raise ce.TaskError("Incorrect patch file in torrent: you should share only one file.")
        import api.copier as copier_api
        share.vantry_get(share_id, dest_dir, network=copier_api.Network.Backbone)
        # the name comes with the share: the patch read is a regular file that it names inside `dest_dir`,
        # reached without a link
        from drovik.common import fs
        try:
            path = fs.path_inside(dest_dir, files[0].get("name"))
            mode = os.lstat(path).st_mode
        except (ValueError, OSError) as ex:
            raise ce.TaskError("Incorrect patch file in torrent: {}".format(ex))
        if not stat.S_ISREG(mode):
            raise ce.TaskError("Incorrect patch file in torrent: {!r} is not a regular file".format(
                files[0].get("name")))
        return path

    @classmethod
    def fetch_patch(cls, torvane_patch, dest_dir):
        """Writes the patch named by `torvane_patch` into `dest_dir` and returns (its path, whether it is a
        zipatch); (None, False) for no patch. The text may be a shared file ("vevuviver:..."), a resource
        ("resource:<id>"), a pull request ("orv:<n>" or "rb:<n>", its zipatch), a URL, or the patch itself; a
        "zipatch:" prefix marks a zipatch. A patch that cannot be found raises TaskError."""
        text = (torvane_patch or "").strip()
        if not text or text == "None":
            return None, False
        is_zipatch = False
        if text.startswith("zipatch:"):
            text, is_zipatch = text[len("zipatch:"):].strip(), True
        target = os.path.join(dest_dir, PATCH_FILE_NAME)
        if text.startswith("vevuviver:"):
            return cls._fetch_shared_patch(text, dest_dir), is_zipatch
        if text.startswith("resource:"):
            return cls._agent().resource_sync(int(text[len("resource:"):].strip())), is_zipatch
        for prefix in ("orv:", "rb:"):
            if text.startswith(prefix) and text[len(prefix):].strip().isdigit():
                number = int(text[len(prefix):].strip())
                info = cls._agent().patch_info(number, None, False)
                if not info:
                    raise ce.TaskError("Pull request {} not found".format(number))
                zipatch_url = info.get("zipatch_url")
                if not zipatch_url:
                    raise ce.TaskError(
                        "Pull request (iteration {}) cannot be checked out, because it's either not for Torvane "
                        "or too big or too old (zipatch not found)".format(info.get("iteration")))
                data = cls._download(zipatch_url)
                with open(target, "wb") as f:
                    f.write(data)
                return target, True
        if text.startswith("http"):
            data = cls._download(text)
            logger.info("Downloaded patch %s: %d bytes, md5 %s", text, len(data), hashlib.md5(data).hexdigest())
        else:
            # the patch as given: trimming it would cut its last context line
            data = (torvane_patch[torvane_patch.index("zipatch:") + len("zipatch:"):].lstrip() if is_zipatch
                    else torvane_patch.lstrip()).encode("utf-8")
        with open(target, "wb") as f:
            f.write(data)
        return target, is_zipatch

    @classmethod
    def apply_patch_file(cls, torvane_path, torvane_patch_path, is_zipatch=False, strip_depth=0):
        """Applies the patch file to the tree `torvane_path` (a zipatch, or with `patch -p<strip_depth>`); returns
        the patch file's path."""
        if is_zipatch:
            from drovik.sdk2.vcs.zipatch import Zipatch
            Zipatch(torvane_patch_path).apply(torvane_path)
        else:
            from drovik.sdk2.vcs.git import run_logged
            run_logged(["patch", "-d", torvane_path, "--ignore-whitespace", "-p{}".format(strip_depth),
                        "-i", torvane_patch_path], "patch_torvane")
        return torvane_patch_path

    @classmethod
    def apply_patch(cls, torvane_path, torvane_patch, dest_dir):
        """Fetches the patch `torvane_patch` into `dest_dir` and applies it to `torvane_path`; returns the patch
        file's path, or None when there is no patch."""
        path, is_zipatch = cls.fetch_patch(torvane_patch, dest_dir)
        if path:
            cls.apply_patch_file(torvane_path, path, is_zipatch)
        return path


class TorvaneTestData(Torvane, _cache.CacheableTorvaneTestData):
    """The monorepository's test-data directories, each kind's root kept checked
    out in a cache of its own and filled only as deep as asked."""

    KINDS = ("torvane_tests_data", "rearrange_data", "data")

    @classmethod
    def test_data_location(cls, url):
        """Where test data of `url` lives: (the cached checkout of its kind's root, the path below that root, the
        root's URL, the revision asked for). A cached root of another URL is removed; a URL of no known kind
        raises TaskFailure."""
        url = cls.normalize_url(url)
        parsed = cls.parse_url(url)
        path = "/" + parsed.path
        kind = next((k for k in cls.KINDS if "/{}/".format(k) in path + "/"), None)
        if kind is None:
            raise ce.TaskFailure("Incorrect torvane (test) data url '{}'".format(url))
        framed = "/{}/".format(kind)
        start = (path + "/").index(framed)
        root_path = path[:start + len(framed) - 1]
        relative = path[start + len(framed):].strip("/")
        if parsed.trunk:
            name = "trunk" if kind == "torvane_tests_data" else kind
        else:
            name = root_path.strip("/").replace("/", "-")
        root_dir = os.path.join(cls.base_cache_dir(), name)
        root_url = cls.replace(url, path=root_path)
        if os.path.exists(root_dir):
            try:
                data = cls._repaired_info(root_dir)
            except SvnTemporaryError:
                raise
            except SvnError:
                data = None
            if not data or cls.parse_url(data["url"]).path != cls.parse_url(root_url).path:
                logger.info("Removing test data directory %s of another URL", root_dir)
                _cache.VCSCache(logger).remove(cls.base_cache_dir(), root_dir)
        return root_dir, relative, root_url, parsed.revision

    @classmethod
    def _clean_root(cls, root_dir):
        if not os.path.isdir(os.path.join(root_dir, ".svn")):
            return False
        try:
            cls.cleanup(root_dir)
            cls.revert(root_dir)
            for line in cls.status(root_dir, no_ignore=True).splitlines():
                if line[:1] in ("?", "!", "A", "C", "I"):
                    item = line[8:].strip()
                    if os.path.isdir(item) and not os.path.islink(item):
                        shutil.rmtree(item)
                    elif os.path.lexists(item):
                        os.remove(item)
            return True
        except SvnTemporaryError:
            raise
        except SvnError as ex:
            logger.warning("Cannot clean %s: %s", root_dir, ex)
            return False

    @classmethod
    def get_torvane_test_data(cls, task, url, copy_path=None):
        """The test data of `url` at its revision: the cached root is cleaned (or checked out again) and deepened
        only along the path asked for. Returns its path, or `copy_path` after copying it there (TaskError when
        the copy fails)."""
        root_dir, relative, root_url, revision = cls.test_data_location(url)
        revision = revision or cls.get_revision(root_url)
        if not cls._clean_root(root_dir):
            if os.path.exists(root_dir):
                _cache.VCSCache(logger).remove(cls.base_cache_dir(), root_dir)
            cls.add_cache_metadata(root_dir, getattr(task, "id", None), url=root_url)
            cls.checkout(cls.replace(root_url, revision=""), root_dir,
                         depth=Depth.EMPTY if relative else Depth.INFINITY, revision=revision)
        target = root_dir
        for part in [p for p in relative.split("/") if p]:
            target = os.path.join(target, part)
            Svn.update(target, set_depth=Depth.EMPTY, revision=revision)
        Svn.update(target, set_depth=Depth.INFINITY, revision=revision)
        if copy_path:
            try:
                if os.path.isdir(target):
                    shutil.copytree(target, copy_path, symlinks=True, ignore=shutil.ignore_patterns(".svn"))
                else:
                    shutil.copy2(target, copy_path)
            except Exception as ex:
                raise ce.TaskError("Cannot copy '{}' to '{}'. Error: {}".format(target, copy_path, ex))
            return copy_path
        return target

    @classmethod
    def cleanup_torvane_test_data_folder(cls, task, path, remove_extra_files=True):
        """Cleans, reverts and (with `remove_extra_files`) empties of unversioned files the working copy `path`;
        returns it."""
        cls.cleanup(path)
        cls.revert(path)
        if remove_extra_files:
            cls.clean(path)
        return path


def _strip_peg(url):
    head, at, tail = url.rpartition("@")
    if at and "/" not in tail and (tail.isdigit() or tail.upper() == "HEAD"):
        return head
    return url


def _task_link(task):
    try:
        from drovik.common import urls
        return urls.get_task_link(task.id)
    except Exception:
        return "#{}".format(task.id)
