"""Keeping versioned code packages ("tasks" and "docs") of a server or host up
to date: a package resource is downloaded through the cluster suite's copier,
checked against its MD5, unpacked into a directory named by its revision, and
the package's link is switched to it, staggered across the servers."""

import concurrent.futures
import hashlib
import logging
import os
import re
import shutil
import sys
import time

import library.python.safepath as safepath

from drovik.common import config as _config
from drovik.common import fs as _fs
from drovik.common import share as _share

__all__ = ("directory_version", "package_version", "PackageOutdatedError", "PackageUpdater", "RevisionChecker")

REVISION_FILE = ".revision"


class PackageOutdatedError(Exception):
    pass


class ResourceDownloadError(Exception):
    pass


def directory_version(root):
    try:
        with open(os.path.join(root, REVISION_FILE)) as f:
            return int(f.readline().strip())
    except (IOError, OSError, ValueError):
        return None


def _packages_dir():
    return os.path.dirname(os.path.abspath(_config.Registry().client.tasks.code_dir))


def _downloads_dir():
    return os.path.join(os.path.dirname(_packages_dir()), "downloads")


def _link(package_name):
    settings = _config.Registry()
    if package_name == "tasks":
        return settings.client.tasks.code_dir
    if package_name == "docs":
        return settings.server.web.static.docs_link
    raise Exception("Unknown package: {}".format(package_name))


def package_version(pkg):
    if pkg == "venv":
        return directory_version(os.path.dirname(os.path.dirname(os.path.abspath(sys.executable))))
    return directory_version(_link(pkg))


class PackageInfo(object):
    def __init__(self, name, resource, link):
        self.name = name
        self.resource = resource
        self.link = link

    @property
    def current_revision(self):
        return directory_version(self.link) or 0

    @property
    def target_revision(self):
        attributes = self.resource.get("attributes") or {}
        return int(self.resource.get("revision") or attributes.get("revision") or 0)


def get_package_info(package_name, resource):
    return PackageInfo(package_name, resource, _link(package_name))


def _md5(path, what):
    """The MD5 of the regular file at `path` (a link followed); anything else there (a directory, a dangling
    link, a FIFO, which is not waited for) raises ResourceDownloadError naming `what` it was to be."""
    try:
        opened = safepath.open_regular(path)
    except OSError as ex:
        raise ResourceDownloadError("{} cannot be read at {}: {}".format(what, path, ex.strerror))
    if opened is None:
        raise ResourceDownloadError("{} at {} is not a regular file".format(what, path))
    digest = hashlib.md5()
    with os.fdopen(opened[0], "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def _path_below(res, downloads_dir):
    """Where the resource's data lie in `downloads_dir`: its file name comes with the server's record, and must
    be a path below that directory that runs through no link, else nothing is downloaded or moved."""
    try:
        return _fs.path_inside(downloads_dir, res.get("file_name"))
    except ValueError as ex:
        raise ResourceDownloadError("Resource #{} has no file name below the downloads: {}".format(res.get("id"), ex))


def download(res, downloads_dir, try_vevuviver_first=False, use_fastbone=None, logger=None):
    import api.copier as copier_api
    logger = logger or logging.getLogger(__name__)
    _path_below(res, downloads_dir)
    links = [l for l in ((res.get("rsync") or {}).get("links") or []) + ((res.get("http") or {}).get("links") or [])]
    sources = ([res["vantry_id"]] if try_vevuviver_first else []) + links + \
        ([] if try_vevuviver_first else [res["vantry_id"]])
    source = "any:" + ",".join(s for s in sources if s)
    timeout = _share.calculate_timeout((res.get("size") or 0) * 1024)
    if use_fastbone is None:
        use_fastbone = bool(_config.Registry().common.network.fastbone)
    networks = [copier_api.Network.Fastbone, copier_api.Network.Backbone]
    if not use_fastbone:
        networks.reverse()
    error = None
    for attempt, network in enumerate(networks):
        try:
            _share.copier().get(source, dest=downloads_dir, user=True, network=network).wait(timeout=timeout)
            error = None
            break
        except Exception as ex:
            error = ex
            if attempt == 0:
                logger.warning("Can not download resource #%s:\n%s\nTrying to download it via %s.",
                               res.get("id"), ex, copier_api.Network.toString(networks[1]))
    if error is not None:
        raise ResourceDownloadError(str(error))
    path = _path_below(res, downloads_dir)  # what the copier made on the way is judged again
    name = res["file_name"]
    head, base = os.path.split(name)
    if head:
        flat = os.path.join(downloads_dir, head.replace("/", "_") + "_" + base)
        try:
            os.rename(path, flat)
        except OSError as ex:
            raise ResourceDownloadError("Cannot place resource #{} at {}: {}".format(res.get("id"), flat, ex))
        path = flat
    return path


def get_revisions_from_drovik_servers(nodes, logger=None):
    import requests
    logger = logger or logging.getLogger(__name__)
    settings = _config.Registry()
    others = [n for n in nodes if n != settings.this.fqdn]
    if not others:
        return set()

    def ask(server):
        try:
            response = requests.get("http://{}:{}/http_check".format(server, settings.server.api.port), timeout=30)
        except Exception as ex:
            logger.warning("Server %s didn't respond in a timely manner: %s", server, ex)
            return None
        try:
            return int(response.headers["X-Tasks-Revision"])
        except (KeyError, ValueError):
            logger.warning("Server %s responded for http_check, but with weird headers: %r", server,
                           dict(response.headers))
            return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(others)) as pool:
        return {r for r in pool.map(ask, others) if r is not None}


class PackageUpdater(object):
    def __init__(self, logger=None):
        self.logger = logger or logging.getLogger(__name__)

    def _up_to_date(self, info):
        if not info.target_revision or info.target_revision <= info.current_revision:
            self.logger.info("Package %s:%s is up to date", info.name, info.current_revision)
            return True
        self.logger.info("Update for package detected: %s:%s -> %s", info.name, info.current_revision,
                         info.target_revision)
        return False

    def _target_dir(self, info):
        return os.path.join(_packages_dir(), "{}.{}".format(info.name, info.target_revision))

    def _download(self, info, pkg_path=None):
        downloads = _downloads_dir()
        os.makedirs(downloads, exist_ok=True)
        for name in os.listdir(downloads):
            if info.name in name:
                _fs.remove_path(os.path.join(downloads, name))
        if pkg_path is None:
            pkg_path = download(info.resource, downloads, try_vevuviver_first=True, use_fastbone=False,
                                logger=self.logger)
            expected = info.resource.get("md5")
            # Code that is going to run on the servers is unpacked only when it is
            # exactly what the resource describes.
            actual = _md5(pkg_path, "Package {} resource #{}".format(info.name, info.resource.get("id")))
            if not expected or actual != expected:
                raise ResourceDownloadError("Package {} resource #{} has MD5 {}, expected {}".format(
                    info.name, info.resource.get("id"), actual, expected))
        target = self._target_dir(info)
        if os.path.exists(target):
            shutil.rmtree(target)
        os.makedirs(target)
        _fs.untar_archive(pkg_path, target, log=self.logger)
        return target

    def _switch(self, info, target):
        link = info.link
        previous = os.path.realpath(link) if os.path.islink(link) else None
        temporary = link + ".new"
        if os.path.lexists(temporary):
            os.unlink(temporary)
        os.symlink(target, temporary)
        os.rename(temporary, link)
        if previous and previous != os.path.realpath(target) and \
                os.path.dirname(previous) == os.path.dirname(os.path.abspath(link)):
            self.logger.info("Dropping previous package version directory %r", previous)
            shutil.rmtree(previous, ignore_errors=True)

    def update_package(self, package_name, resource, force=False, pkg_path=None):
        info = get_package_info(package_name, resource)
        if self._up_to_date(info) and not force:
            return False
        try:
            target = self._download(info, pkg_path)
        except ResourceDownloadError as ex:
            self.logger.error("Cannot download package %s: %s", package_name, ex)
            return False
        self._switch(info, target)
        return True

    def update_tasks_with_node_id_check(self, resource, nodes):
        info = get_package_info("tasks", resource)
        if self._up_to_date(info):
            return False
        try:
            target = self._download(info)
        except ResourceDownloadError as ex:
            self.logger.error("Cannot download package tasks: %s", ex)
            if info.target_revision in get_revisions_from_drovik_servers(nodes, self.logger):
                self.logger.error("Another server has new package, can't risk working with outdated")
                raise PackageOutdatedError(str(ex))
            return False
        match = re.search(r"(\d+)$", str(_config.Registry().this.id))
        brave = bool(match) and int(match.group(1)) % 2 == 1
        if brave or info.target_revision in get_revisions_from_drovik_servers(nodes, self.logger):
            self.logger.info("There are either servers with new package or this server is a brave one")
            self._switch(info, target)
            return True
        self.logger.info("There are no alive servers with revision %d. Don't update to new package, try again later",
                         info.target_revision)
        shutil.rmtree(target, ignore_errors=True)
        return False


class RevisionChecker(object):
    CHECK_INTERVAL = 600
    PACKAGES = ("server", "client", "sdk", "tasks", "venv")

    def __init__(self, logger=None):
        self.logger = logger or logging.getLogger(__name__)
        self._last = None

    def get_revisions(self):
        from drovik.common.types.misc import Installation
        settings = _config.Registry()
        now = time.time()
        last, self._last = self._last, now
        if settings.common.installation == Installation.LOCAL or last is None or now - last >= self.CHECK_INTERVAL:
            return {}
        revisions = {}
        for package in self.PACKAGES:
            path = os.path.join(settings.common.dirs.service, package, REVISION_FILE)
            try:
                with open(path) as f:
                    revisions[package] = f.read().strip()
            except (IOError, OSError):
                self.logger.warning("File with revision not found: '%s'", path)
        return revisions
