"""Subversion client of task code: typed options, time-outs, error classes by
the client's error codes, summaries of update output and parsed XML of
``info`` and ``log``."""

import collections
import datetime
import logging
import os
import re
import subprocess
import threading
import time
import xml.etree.ElementTree as ElementTree
from urllib import parse as urlparse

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
        urls, paths = _as_list(url), _as_list(path)
        args = [cls.executable(), cmd] + list(opts if opts is not None else SvnOptions()) + urls + paths
        if svn_ssh is None and urls:
            svn_ssh = urls[0]
        env = cls._environment(args, svn_ssh)
        started = datetime.datetime.utcnow()
        start = time.time()
        child = logger.getChild("{}.{}".format(cmd, threading.current_thread().ident))
        timed_out = False
        try:
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    env=env)
            try:
                out, err = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                proc.kill()
                out, err = proc.communicate()
            except BaseException:
                proc.kill()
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
            logging.Logger.manager.loggerDict.pop(child.name, None)
            _push_signal("SVN", cmd, started, start)

    # commands

    @classmethod
    def info(cls, url, timeout=None, look_parent=True):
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
        result = cls.svn("checkout", SvnOptions(depth=depth, revision=revision, force=force), url=url, path=path,
                         summary=True)
        logger.info("%s", result.stdout)
        return result

    @classmethod
    def update(cls, path, depth=None, set_depth=None, revision=None, ignore_externals=False, parents=False,
               force=True):
        svn_ssh = None
        data = cls.info(path) if not isinstance(path, (list, tuple)) else None
        if data:
            svn_ssh = data.get("repository_root")
        opts = SvnOptions(depth=depth, set_depth=set_depth, revision=revision, ignore_externals=ignore_externals,
                          parents=parents, force=force)
        return cls.svn("update", opts, path=path, svn_ssh=svn_ssh, summary=True)

    @classmethod
    def export(cls, url, path, force=True, depth=None):
        return cls.svn("export", SvnOptions(force=force, depth=depth), url=url, path=path, summary=True)

    @classmethod
    def cleanup(cls, path):
        return cls.svn("cleanup", path=os.path.abspath(path))

    @classmethod
    def upgrade(cls, path):
        return cls.svn("upgrade", path=os.path.abspath(path))

    @classmethod
    def list(cls, url, depth=None, as_list=False):
        out = cls.svn("list", SvnOptions(depth=depth), url=url, check=False).stdout
        return out.split() if as_list else out

    @classmethod
    def revert(cls, path, recursive=True, depth=None, changelist=None):
        path = os.path.abspath(path)
        cls.svn("revert", SvnOptions(recursive=recursive and not depth, depth=depth, changelist=changelist),
                path=path)
        return path

    @classmethod
    def add(cls, path, parents=False, force=False):
        return cls.svn("add", SvnOptions(parents=parents, force=force), path=path)

    @classmethod
    def delete(cls, url, message=None, user=None):
        cls.svn("delete", SvnOptions(message=message), url=url)
        return url

    @classmethod
    def status(cls, path, depth=None, no_ignore=False, changelist=None, timeout=None):
        return cls.svn("status", SvnOptions(depth=depth, no_ignore=no_ignore, changelist=changelist), path=path,
                       check=False, timeout=timeout or SVN_STATUS_TIMEOUT).stdout

    @classmethod
    def clean(cls, path):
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
        for item in _as_list(path):
            if not os.path.exists(item):
                raise SvnPathNotExists("SVN repo {} does not exist".format(item))
        return cls.svn("commit", SvnOptions(message=message, with_revprop=with_revprop), path=path).stdout

    @classmethod
    def blame(cls, url, verbose=False):
        return cls.svn("blame", SvnOptions(verbose=verbose), url=url, check=False).stdout

    @classmethod
    def cat(cls, url, revision=None):
        return cls.svn("cat", SvnOptions(revision=revision), url=url, check=False).stdout

    @classmethod
    def log(cls, url, revision_from=None, revision_to=None, track_copy=False, limit=None, stop_on_copy=False,
            fullpath=False, timeout=None):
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
        return cls.svn("cp", SvnOptions(message=message, revision=revision, parents=parents), url=[src, dst])

    @classmethod
    def mkdir(cls, url, message=None, parents=False):
        return cls.svn("mkdir", SvnOptions(message=message, parents=parents), url=url)

    @classmethod
    def diff(cls, url, change=None, summarize=False):
        return cls.svn("diff", SvnOptions(change=change, summarize=summarize, patch_compatible=True), url=url).stdout

    @classmethod
    def merge(cls, url, path, change=None, ignore_ancestry=False):
        if not path:
            raise SvnPathNotExists("Path of local working copy is not specified")
        if change is None:
            return None
        change = ",".join(str(c) for c in _as_list(change))
        return cls.svn("merge", SvnOptions(change=change, ignore_ancestry=ignore_ancestry), url=url, path=path)

    @classmethod
    def propget(cls, prop, path, depth=None, recursive=False):
        args = SvnOptions(depth=depth, recursive=recursive)
        return cls.svn("propget", args, url=prop, path=path).stdout.splitlines()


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

TORVANE_SCHEME = "torvane"
TORVANE_HG_SCHEME = "torvane-hg"
TORVANE_ORV_SCHEME = "torvane-orv"
DEFAULT_SCHEME = "svn+ssh"
TORVANE_BASE_URL = "torvane:/orv"
TORVANE_TRUNK_URL = "torvane:/orv/trunk/torvane"
RW_HOST = "svn.torvane.example"
RO_HOST = "svn-ro.torvane.example"
EXCLUDED_DIRECTORIES = ("junk", "frontend", "mobile")
SAFE_TRUNK_UPDATE_SPACE = 1024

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


class Torvane(Svn):
    """The monorepository: URLs in one unified form, reads from the replica,
    writes only on the read-write server under an explicit user."""

    @staticmethod
    def normalize_url(url):
        if not _has_scheme(url):
            return url
        parsed = urlparse.urlsplit(url)
        if parsed.scheme in (TORVANE_SCHEME, TORVANE_HG_SCHEME) and parsed.netloc:
            raise ce.TaskFailure("Torvane URL should not contain network location")
        if parsed.scheme in (TORVANE_HG_SCHEME, TORVANE_ORV_SCHEME):
            fragment = "#" + parsed.fragment if parsed.fragment else ""
            return "{}:{}{}".format(parsed.scheme, _collapse(parsed.path), fragment)
        path, revision = _split_revision(parsed.path)
        path = _collapse(path)
        return "{}:{}{}".format(TORVANE_SCHEME, path, "@" + revision if revision else "")

    @classmethod
    def parse_url(cls, url):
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
    def replace(cls, url, path=None, revision=None):
        url = cls.normalize_url(url)
        parsed = urlparse.urlsplit(url)
        if parsed.scheme == TORVANE_HG_SCHEME:
            new_path = "/" + path.lstrip("/") if path is not None else parsed.path
            fragment = parsed.fragment if revision is None else revision
            return "{}:{}{}".format(parsed.scheme, new_path, "#" + fragment if fragment else "")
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
    def svn_url(cls, url, user=None, host=RW_HOST):
        parsed = cls.parse_url(url)
        netloc = "{}@{}".format(user, host) if user else host
        return "{}://{}/{}{}".format(DEFAULT_SCHEME, netloc, parsed.path, "@" + parsed.revision if parsed.revision
                                     else "")

    @classmethod
    def append(cls, url, path):
        parsed = cls.parse_url(url)
        return cls.replace(url, "/".join(p for p in (parsed.path.rstrip("/"), path.strip("/")) if p))

    @classmethod
    def parent_dir(cls, url, count=1):
        parsed = cls.parse_url(url)
        parts = [p for p in parsed.path.split("/") if p]
        return cls.replace(url, "/".join(parts[:max(0, len(parts) - count)]) or "/")

    @classmethod
    def _join(cls, *parts):
        return cls.normalize_url("/".join(p.strip("/") for p in parts if p))

    @classmethod
    def trunk_url(cls, path="", revision=None):
        return cls.replace(cls._join(TORVANE_TRUNK_URL, path), revision=revision)

    @classmethod
    def branch_url(cls, branch, path="", revision=None):
        return cls.replace(cls._join(TORVANE_BASE_URL, "branches", branch, "torvane", path), revision=revision)

    @classmethod
    def tag_url(cls, tag, path="", revision=None):
        return cls.replace(cls._join(TORVANE_BASE_URL, "tags", tag, "torvane", path), revision=revision)

    @staticmethod
    def _require_user(user):
        if not user:
            raise SvnUserRequired("User is not specified")

    @classmethod
    def _rw(cls, url, user):
        return cls.svn_url(url, user=user) if _has_scheme(url) else url

    @classmethod
    def _ro_user(cls):
        return _config.Registry().client.sdk.svn.torvane.ro.user

    @classmethod
    def info(cls, url, timeout=None, look_parent=True, user=None):
        data = super(Torvane, cls).info(cls._rw(url, user or cls._ro_user()), timeout, look_parent)
        if data and data.get("url"):
            data["url"] = cls.normalize_url(data["url"])
        return data

    @classmethod
    def delete(cls, url, message=None, user=None):
        cls._require_user(user)
        return super(Torvane, cls).delete(cls._rw(url, user), message)

    @classmethod
    def copy(cls, src, dst, message, user=None, revision=None, parents=False):
        cls._require_user(user)
        return super(Torvane, cls).copy(cls._rw(src, user), cls._rw(dst, user), message, revision, parents)

    @classmethod
    def mkdir(cls, url, user=None, message=None, parents=False):
        cls._require_user(user)
        return super(Torvane, cls).mkdir(cls._rw(url, user), message, parents)

    @classmethod
    def create_tag(cls, source_url, tag_url, user, message, revision=None, parents=False):
        if not message:
            message = "Create tag {} from svn url {}".format(tag_url, source_url)
            from drovik.sdk2.vcs.git import current_task
            task = current_task()
            if task is not None:
                message += ". Created from Drovik task " + str(getattr(task, "id", ""))
        return cls.copy(source_url, tag_url, message, user=user, revision=revision, parents=parents)
