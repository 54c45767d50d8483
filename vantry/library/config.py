"""Client of the host's configuration registry.

`query` asks the core service manager first and falls back to the registry
file under the suite's root, which `update` fetches from the configuration
registry service (its base URL is the setting VANTRY_CONFIG_REGISTRY_URL):

    query("vantry.services.copier").network.mode
"""

import copy
import email.utils
import gzip
import logging
import os
import re
import socket
import sys
import time
import urllib.error
import urllib.request

import yaml

from kernel.util.functional import singleton
from kernel.util.misc import size2str, td2str

REGISTRY_STORAGE_VERSION = 1
CACHE_RECHECK_TIMEOUT = 10
CLOUD_RECHECK_TIMEOUT = 120
CLOUD_API_CALL_TIMEOUT = 120
CLOUD_FORCE_UPDATE = 604800
ACTIVE_FN = "active.yaml"
NEW_FN = "new.yaml"
RE_PLACEHOLDER = re.compile(r"\$\{([A-Za-z0-9_.\-]+)\}")
REGISTRY_URL_VARIABLE = "VANTRY_CONFIG_REGISTRY_URL"
# Substitutions allowed in one text: deeper nesting than this is a runaway.
MAX_EXPANSIONS = 1000


class Config(dict):
    """Base of the result objects."""
    __slots__ = ()


class RegistryStorageOutdated(Exception):
    pass


@singleton
def logger():
    return logging.getLogger("library.config")


@singleton
def registrydir():
    from api.srvmngr import getRoot
    return os.path.realpath(os.path.join(getRoot(), "etc", "registry"))


# path -> {"atime", "mtime", "meta", "data"}
_cache = {}


def _merge_recursive(base, other):
    from api.vantcore.utils import merge_recursive
    return merge_recursive(base, other)


def _dict2slotted(dct, fix_keys=True):
    if dct is None:
        raise ValueError("Cannot convert NoneType to slotted class")
    from api.vantcore.utils import dict2slotted
    return dict2slotted(dct, fix_keys, base=Config)


def _load(path, meta=True):
    record = _cache.get(path)
    now = time.time()
    if record is not None and now - record["atime"] < CACHE_RECHECK_TIMEOUT:
        return record
    mtime = os.stat(path).st_mtime
    if record is not None and mtime <= record["mtime"]:
        return record
    logger().debug("Loading registry data from %r", path)
    with open(path) as f:
        content = yaml.safe_load(f) or {}
    if meta:
        record = {"meta": content.get("meta") or {}, "data": content.get("data"), "mtime": mtime}
        version = record["meta"].get("version")
        if version != REGISTRY_STORAGE_VERSION:
            logger().warning("Registry storage %r version mismatch: current (%r) did not match storage (%r). "
                             "Removing the storage.", path, REGISTRY_STORAGE_VERSION, version)
            target = os.path.realpath(path)
            os.unlink(path)
            if target != path and os.path.exists(target):
                os.unlink(target)
            _cache.pop(path, None)
            raise RegistryStorageOutdated("registry storage outdated")
    else:
        record = {"meta": {}, "data": content.get("data"), "mtime": mtime}
    record["atime"] = now
    _cache[path] = record
    return record


def _fetch_registry_content(allow_update):
    active = os.path.join(registrydir(), ACTIVE_FN)
    try:
        content = _load(active)["data"]
    except Exception as e:
        outdated = isinstance(e, RegistryStorageOutdated)
        if not allow_update:
            if outdated:
                logger().warning("Registry storage outdated and we do not allowed to update it")
            else:
                logger().warning("Got error while loading registry: %s", e)
            raise
        if outdated:
            logger().info("Registry storage outdated and we allowed to update it, doing that now")
        else:
            logger().warning("Got error while loading registry: %s, attempt to forcedly update", e)
        update()
        content = _load(active)["data"]
    overrides = os.path.join(registrydir(), "conf.d")
    if os.path.isdir(overrides):
        for name in sorted(os.listdir(overrides)):
            if not name.endswith(".yaml"):
                continue
            path = os.path.join(overrides, name)
            try:
                content = _merge_recursive(content, _load(path, meta=False)["data"])
            except Exception as e:
                sys.stderr.write('Unable to merge "%s": %s\n' % (path, e))
    return content


def _flatten(node, prefix=""):
    flat = {}
    for name, child in (node.get("subsections") or {}).items():
        key = prefix + name
        if child.get("subsections"):
            flat.update(_flatten(child, key + "."))
        elif child.get("config"):
            flat[key] = child["config"]
    return flat


def _lookup(root, path):
    node = root
    for part in path.split("."):
        node = node[part]
    return node


def _expandText(text, root, active):
    """Replaces every placeholder of text; a placeholder that reaches itself
    again (directly or through others) is an error, not an endless loop."""
    for _ in range(MAX_EXPANSIONS):
        m = RE_PLACEHOLDER.search(text)
        if m is None:
            return text
        path = m.group(1)
        if path in active:
            raise ValueError("placeholder ${%s} refers to itself" % path)
        value = _lookup(root, path)
        if not isinstance(value, str):
            raise ValueError("placeholder ${%s} is not text: %r" % (path, value))
        value = _expandText(value, root, active | {path})
        text = text[:m.start()] + value + text[m.end():]
    raise ValueError("too many placeholders in %r" % (text,))


def _evaluate(root):
    if not isinstance(root, (dict, list)):
        raise ValueError("cannot evaluate item type %r" % type(root).__name__)
    queue = [root]
    while queue:
        node = queue.pop(0)
        items = node.items() if isinstance(node, dict) else enumerate(node)
        for key, value in list(items):
            if isinstance(value, str):
                expanded = _expandText(value, root, frozenset())
                if expanded != value:
                    node[key] = expanded
            elif isinstance(value, (dict, list)):
                queue.append(value)


def _convert(data, as_dict, fix_keys):
    return data if as_dict else _dict2slotted(data, fix_keys)


def query(section=None, subsection="config", base=None, overrides=None, as_dict=False, fix_keys=True,
          evaluate=True, allow_update=False, old=False):
    """The configuration of one registry section (see the module text)."""
    data = None
    fromManager = False
    if not old:
        try:
            from api.vantcore import ConfigNotReadyError, query_section
        except ImportError:
            query_section = None
        if query_section is not None:
            try:
                node = query_section(path=section.split(".") if section else [], base=None, overrides=None,
                                     as_dict=True, fix_keys=False)
                fromManager = True
            except ConfigNotReadyError:
                pass
        if fromManager:
            if not section:
                return _convert(_merge_recursive(base, _flatten(node)), as_dict, fix_keys)
            data = node.get("config")
    if not fromManager:
        content = _fetch_registry_content(allow_update)
        if not section:
            whole = dict((name, value.get("data")) for name, value in content.items())
            return _convert(_merge_recursive(base, whole), as_dict, fix_keys)
        data = content[section]["data"]
    for key in (subsection or "").split("."):
        if key:
            data = data[key]
    data = _merge_recursive(base, copy.deepcopy(data))
    for key, value in (overrides or {}).items():
        parts = key.split(".")
        node = data
        for part in parts[:-1]:
            if not isinstance(node.get(part), dict):
                node[part] = {}
            node = node[part]
        node[parts[-1]] = value
    if evaluate and data:
        _evaluate(data)
    return _convert(data, as_dict, fix_keys)


def detect_hostname():
    name = socket.gethostname().lower()
    if sys.platform.startswith("cygwin") and "." not in name:
        name = socket.getfqdn(name).split()[0]
    try:
        infos = socket.getaddrinfo(name, None, 0, socket.SOCK_STREAM)
    except socket.gaierror as e:
        if e.errno in (socket.EAI_NONAME, getattr(socket, "EAI_NODATA", socket.EAI_NONAME)):
            return name
        raise
    reverse = []
    for address in dict.fromkeys(info[4][0] for info in infos):
        try:
            found = socket.gethostbyaddr(address)[0]
        except socket.herror as e:
            if e.args and e.args[0] in (1, socket.EAI_NONAME):
                continue
            raise
        except socket.gaierror as e:
            if e.errno == socket.EAI_NONAME:
                continue
            raise
        if found not in reverse:
            reverse.append(found)
    if name in reverse:
        return name
    if len(reverse) == 1 and reverse[0].startswith(name):
        return reverse[0]
    return name


def _registryUrl():
    url = os.environ.get(REGISTRY_URL_VARIABLE)
    if not url:
        raise RuntimeError("%s is not set: no configuration registry service" % REGISTRY_URL_VARIABLE)
    return url.rstrip("/")


def update(host=None):
    """Fetches the registry for host when it is stale; returns the new
    configuration id, or None when nothing new was stored."""
    import msgpack

    directory = registrydir()
    active = os.path.join(directory, ACTIVE_FN)
    try:
        lastCheck = os.stat(active).st_mtime
    except OSError:
        lastCheck = None
        logger().info("No active configuration found at %r", active)
    old = os.path.realpath(active) if os.path.lexists(active) else None
    host = host or detect_hostname()
    headers = {"Accept-Encoding": "gzip", "User-Agent": "VantryLibrary/1.0"}
    if lastCheck is not None:
        try:
            meta = _load(active)["meta"]
        except Exception as e:
            logger().info("Forcedly update registry because currently we have garbage we cannot load (%s)", e)
        else:
            fetched = email.utils.parsedate_to_datetime(meta["ctime"]).timestamp() if meta.get("ctime") else 0
            if time.time() - lastCheck < CLOUD_RECHECK_TIMEOUT:
                logger().debug("Active configuration %r has been checked recently. Skipping update.", active)
                return None
            if time.time() - fetched > CLOUD_FORCE_UPDATE:
                logger().info("Forcedly update registry because it is %s old.", td2str(time.time() - fetched))
            elif meta.get("host") != host:
                logger().info("Forcedly update registry because hostname changed from %r to %r.",
                              meta.get("host"), host)
            else:
                headers["If-Modified-Since"] = meta["mtime"]
    url = "%s/v1/hosts/%s/vantry?fmt=msgpack" % (_registryUrl(), host)
    logger().debug("Requesting cloud API via %r", url)
    try:
        answer = urllib.request.urlopen(urllib.request.Request(url, headers=headers),
                                        timeout=CLOUD_API_CALL_TIMEOUT)
    except urllib.error.HTTPError as e:
        if e.code != 304:
            raise
        logger().debug("Configuration has not been modified since %r.", headers.get("If-Modified-Since"))
        os.utime(active, None)
        return None
    with answer:
        body = answer.read()
        info = answer.headers
    received = len(body)
    sizeText = size2str(received)
    if info.get("Content-Encoding") == "gzip":
        body = gzip.decompress(body)
        sizeText += " (%s)" % size2str(len(body))
    data = msgpack.unpackb(body, raw=False)
    lastModified = info.get("Last-Modified")
    stamp = int(email.utils.parsedate_to_datetime(lastModified).timestamp())
    path = os.path.join(directory, "%d.yaml" % stamp)
    logger().info("Received %s. Dump new configuration data into %r", sizeText, path)
    if not os.path.isdir(directory):
        os.makedirs(directory)
    source = info.get("x-loriset-hostname") or info.get("X-Vq-Cms-Host") or "unknown"
    confId = info.get("X-Vq-Cms-Conf-Id") or stamp
    document = {"meta": {"host": host, "mtime": lastModified, "conf_id": confId,
                         "ctime": email.utils.formatdate(localtime=True), "version": REGISTRY_STORAGE_VERSION,
                         "source": source},
                "data": data}
    with open(path, "w", encoding="utf-8") as f:
        yaml.safe_dump(document, f, default_flow_style=False, allow_unicode=True)
        f.flush()
        os.fsync(f.fileno())
    logger().debug("Set new configuration as active by symlinking to %r", path)
    link = os.path.join(directory, NEW_FN)
    if os.path.lexists(link) and not os.path.islink(link):
        logger().warning("Removing conflicting file at %r", link)
        os.unlink(link)
    elif os.path.islink(link):
        os.unlink(link)
    os.symlink(os.path.basename(path), link)
    os.rename(link, active)
    if old and old != path and os.path.basename(old) != ACTIVE_FN and os.path.exists(old):
        logger().debug("Removing previous configuration at %r", old)
        os.unlink(old)
    record = _cache.get(active)
    if record is not None:
        record["atime"] = 0
    return confId
