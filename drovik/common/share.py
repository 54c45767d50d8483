"""Moving data between hosts through the cluster suite: sharing directories as
resources, downloading them with time-outs, network choice and fallback, and
copying files from remote hosts by small jobs run there by the suite's
remote-execution service."""

import logging
import os
import platform
import shutil
import tempfile
import time

from drovik.common import config as _config
from drovik.common import errors as _errors

logger = logging.getLogger(__name__)

BACKBONE_DL_LIMIT_SIZE_THRESHOLD = 512 << 20
PROGRESS_LOG_PERIOD = 15
_MARSHALED = __name__.split(".")[0]


def copier():
    from api.copier import Copier
    return Copier()


def _copier_module():
    import api.copier
    return api.copier


def _murlin_client():
    from api.murlin import Client
    return Client("murludp")


_transports = []


def supported_copier_transports():
    if not _transports:
        for group in copier().copier.transportsInfo():
            names = group[0] if isinstance(group, (list, tuple)) and group and isinstance(group[0], list) else group
            _transports.extend(names if isinstance(names, (list, tuple)) else [names])
    return list(_transports)


def files_torrent(torrent_id, timeout=300, **kwargs):
    result = copier().list(torrent_id, timeout=timeout, **kwargs)
    files = []
    for item in result.files():
        files.append({"name": item.get("name"), "size": item.get("size"), "executable": item.get("executable"),
                      "type": item.get("type"), "md5sum": item.get("md5sum")})
    return files


def get_share_size(vantry_id, **kwargs):
    return sum(f["size"] or 0 for f in files_torrent(vantry_id, **kwargs) if f["type"] == "file")


def calculate_timeout(share_size, mbps=96, fixed_time=600):
    return max(share_size / float(mbps) / 131072, fixed_time)


def vantry_share(cwd, sub_path):
    cwd, sub_path = str(cwd), str(sub_path)
    logger.info("Share with copier '%s' in folder '%s'", sub_path, cwd)
    return copier().createExEx([sub_path], cwd=cwd).resid()


def _backbone_limits(options):
    limits = _config.Registry().common.network.backbone.limits
    options.update(network=_copier_module().Network.Backbone, max_dl_speed=limits.dl, max_ul_speed=limits.ul)


def _is_macos():
    return platform.system() == "Darwin"


def _this_tags():
    return set(str(t).upper() for t in (_config.Registry().client.tags or ()))


def _download(resid, options, timeout, log_progress):
    handle = copier().get(resid, **options)
    job = getattr(handle, "job", None)
    job_id = getattr(job, "id", None)
    if job_id is not None:
        logger.info("Fetching resource %s with vantbone {%s} with arguments %r", resid, job_id, options)
    try:
        stage, last = None, 0.0
        for report in handle.iter(timeout=timeout):
            current = getattr(report, "stage", None) if not isinstance(report, dict) else report.get("stage")
            if log_progress and (current != stage or time.time() - last > PROGRESS_LOG_PERIOD):
                logger.info("Resource %s: %s", resid, report)
                stage, last = current, time.time()
        return handle.wait(timeout=timeout)
    except BaseException:
        try:
            handle.stop()
        except Exception:
            pass
        raise


def vantry_get(vantry_id, data_dir, timeout=10800, fallback_to_bb=False, size=None, log_progress=True, **kwargs):
    module = _copier_module()
    options = dict(dest=data_dir, user=True, subproc=True)
    options.update(kwargs)
    if "network" not in kwargs:
        if _is_macos():
            logger.info("Using Backbone on OSX host")
            options["network"] = module.Network.Backbone
        else:
            options["network"] = module.Network.Fastbone
    if "STORAGE" in _this_tags():
        options.setdefault("deduplicate", module.Deduplicate.Hardlink)
    if timeout == 0:
        if size is None:
            size = get_share_size(vantry_id)
        timeout = calculate_timeout(size)
    backbone = module.Network.toString(options["network"]) == "Backbone"
    if backbone and size is not None and size > BACKBONE_DL_LIMIT_SIZE_THRESHOLD:
        _backbone_limits(options)
    try:
        _download(vantry_id, options, timeout, log_progress)
    except (module.ResourceNotAllowedByNetwork, module.ResourceDownloadError, module.Timeout) as ex:
        if backbone or not fallback_to_bb:
            raise _temporary(ex)
        logger.warning("Cannot download resource %s over the fast network: %s", vantry_id, ex)
        _backbone_limits(options)
        try:
            _download(vantry_id, options, timeout, log_progress)
        except Exception as ex:
            raise _temporary(ex)
    except Exception as ex:
        raise _temporary(ex)
    logger.info("Done resource %s fetching.", vantry_id)


def _temporary(ex):
    if "database or disk is full" in str(ex):
        return _errors.TemporaryError(str(ex))
    return ex


# Remote jobs ----------------------------------------------------------------


class _Job(object):
    marshaledModules = [_MARSHALED]
    osUser = None

    def _as(self, user):
        if user:
            self.osUser = user
        return self


class ShareDrovikResource(_Job):
    def __init__(self, files, cwd, user=None):
        self.files, self.cwd = files, cwd
        self._as(user)

    def run(self):
        return copier().createExEx(self.files, cwd=self.cwd).resid()


class RemoteListFiles(_Job):
    def __init__(self, path, user=None):
        self.path = path
        self._as(user)

    def run(self):
        import socket
        if not os.path.exists(self.path):
            raise _errors.TaskError("Remote directory '{}' at '{}' does not exist".format(self.path,
                                                                                      socket.gethostname()))
        if os.path.isfile(self.path):
            return [os.path.basename(self.path)], 1
        files = []
        for root, _, names in os.walk(self.path, topdown=False):
            files.extend(os.path.relpath(os.path.join(root, name), self.path) for name in names)
        return files, 0


def _copy_into(files, cwd, head=None):
    target = tempfile.mkdtemp()
    for name in files:
        source = os.path.join(cwd, name)
        destination = os.path.join(target, name)
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        if head is None:
            shutil.copy2(source, destination)
        else:
            with open(source, "rb") as src, open(destination, "wb") as dst:
                for _ in range(max(head, 1)):
                    line = src.readline()
                    if not line:
                        break
                    dst.write(line)
    return target


class ShareChangingFiles(_Job):
    def __init__(self, files, cwd, user=None):
        self.files, self.cwd = files, cwd
        self._as(user)

    def run(self):
        target = _copy_into(self.files, self.cwd)
        return target, copier().createExEx(sorted(os.listdir(target)), cwd=target).resid()


class ShareAndCopyHeadFiles(_Job):
    def __init__(self, files, cwd, head, user=None):
        self.files, self.cwd, self.head = files, cwd, head
        self._as(user)

    def run(self):
        target = _copy_into(self.files, self.cwd, self.head)
        for root, dirs, names in os.walk(target):
            for name in dirs + names:
                os.chmod(os.path.join(root, name), 0o777)
        os.chmod(target, 0o777)
        return target, copier().createExEx(sorted(os.listdir(target)), cwd=target).resid()


class DeleteSharedFiles(_Job):
    def __init__(self, path, user=None):
        self.path = path
        self._as(user)

    def run(self):
        shutil.rmtree(self.path, ignore_errors=True)


def _run_remote(host, job):
    results = []
    errors = []
    for item_host, result, failure in _murlin_client().run([host], job).wait():
        if failure is not None:
            errors.append("Error at %s: %s" % (item_host, failure))
        else:
            results.append(result)
    if errors:
        raise _errors.TaskError("\n".join(errors))
    return results[0] if results else None


def _open_to_all(path):
    os.chmod(path, 0o777)


def _prepare_destination(path):
    if not os.path.exists(path):
        os.makedirs(path)
    _open_to_all(path)


def vantry_copy(host, srcdir, dstdir, unstable=None, exclude=None, user=None):
    files, single = _run_remote(host, RemoteListFiles(srcdir, user))
    skip = set(unstable or ()) | set(exclude or ())
    files = [f for f in files if f not in skip]
    original_dstdir = dstdir
    if single:
        dstdir = os.path.dirname(dstdir.rstrip("/"))
    _prepare_destination(dstdir)
    if files:
        if single:
            job = ShareDrovikResource([(srcdir, os.path.basename(original_dstdir.rstrip("/")))], None, user)
        else:
            job = ShareDrovikResource(files, srcdir, user)
        vantry_get(_run_remote(host, job), dstdir)
    if unstable:
        remote_dir, resid = _run_remote(host, ShareChangingFiles(list(unstable), srcdir, user))
        vantry_get(resid, dstdir)
        _run_remote(host, DeleteSharedFiles(remote_dir, user))
    _open_to_all(dstdir)


def vantry_run_and_copy(host, srcdir, dstdir, files=None, method=None, user=None):
    if files is None:
        files, _ = _run_remote(host, RemoteListFiles(srcdir, user))
    logger.info("Copying %d files from %s:%s to %s", len(files), host, srcdir, dstdir)
    _prepare_destination(dstdir)
    job = method if method is not None else ShareChangingFiles(files, srcdir, user)
    remote_dir, resid = _run_remote(host, job)
    vantry_get(resid, dstdir)
    if remote_dir is not None:
        _run_remote(host, DeleteSharedFiles(remote_dir, user))
    _open_to_all(dstdir)
