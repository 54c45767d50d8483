"""Client of the host agent (AgentR) over the joint RPC on the agent's Unix
socket: `Service` for host-wide calls, `Session` for the calls of one task session."""

import json
import logging
import os
import threading

from drovik.common.joint import client as joint_client
from drovik.common.joint import errors as joint_errors

from drovik.agentr import types as ar_types

_TOKEN_PLACEHOLDER = "<token>"


def _settings():
    from drovik.agentr import config
    return config.Registry()


def _wsl_root():
    from drovik.common import platform as common_platform
    if not common_platform.on_windows():
        return None
    return _settings().agentr.wsl_rootfs


class _Pragma(object):
    """A named value the agent keeps for the host."""

    def __init__(self, name, encode=None, decode=None, censored=False):
        self.name = name
        self.encode = encode or (lambda value: value)
        self.decode = decode or (lambda value: value)
        self.censored = censored

    def __get__(self, obj, owner):
        if obj is None:
            return self
        return self.decode(obj("pragma_getter", self.name))

    def __set__(self, obj, value):
        obj("pragma_setter", self.name, self.encode(value), __censored=self.censored)


def _json_or_none(value):
    return None if value is None else json.dumps(value)


def _decoded_map(empty):
    def decode(value):
        return json.loads(value) if value else empty
    return decode


class _FileServerMeta(object):
    def __init__(self, service):
        self._service = service

    def __getitem__(self, tid):
        meta = self._service("fileserver_meta_getter", tid)
        return ar_types.FileServerMeta(**meta) if meta else None

    def __setitem__(self, tid, value):
        raise NotImplementedError("You can only save fileserver_meta for task via agentr.client.Session")


class _ProgressMeta(object):
    def __init__(self, service, in_session):
        self._service = service
        self._in_session = in_session

    def by_task(self, tid=None):
        if tid is None and not self._in_session:
            raise ValueError("When working outside of task session, you must specify task identifier")
        return [ar_types.Action(*action) for action in self._service("progress_meta_getter", tid) or ()]

    def _check(self):
        if not self._in_session:
            raise NotImplementedError("You can only operate on progress meter data via agentr.client.Session")

    def insert(self, meter_id, data):
        self._check()
        return self._service("progress_meta_setter", meter_id, tuple(data))

    def delete(self, meter_id):
        self._check()
        return self._service("progress_meta_deleter", meter_id=meter_id)


class Service(joint_client.BaseServiceClient):
    """Host-wide client of the agent; connects on first use and waits up to
    `SERVICE_APPEARANCE_WAIT` seconds for the agent to appear."""

    SERVICE_APPEARANCE_WAIT = 300
    _shared_srv = None

    def __init__(self, logger=None):
        super(Service, self).__init__((logger or logging.getLogger()).getChild("agentr"))
        self._srv = self._make_srv(local=False)

    @property
    def fileserver_meta(self):
        return _FileServerMeta(self)

    @property
    def progress_meta(self):
        return _ProgressMeta(self, isinstance(self, Session))

    @staticmethod
    def _make_srv(local):
        settings = _settings().agentr
        daemon = settings.daemon.server
        cfg = settings.joint.rpc
        if daemon.unix:
            srv = joint_client.RPCClient(cfg, daemon.unix, None)
        else:
            srv = joint_client.RPCClient(cfg, daemon.host, daemon.port)
        if local:
            srv = _LocalClient(srv)
        return srv

    # Paths ---------------------------------------------------------------

    @staticmethod
    def _to_agent(path):
        root = _wsl_root()
        if root is None or path is None:
            return path
        from drovik.common.windows import wsl
        return wsl.FS.wsl_path(path)

    @staticmethod
    def _from_agent(path):
        root = _wsl_root()
        if root is None or path is None:
            return path
        from drovik.common.windows import wsl
        return wsl.FS.win_path(path, rootfs=root)

    # Host-wide calls -----------------------------------------------------

    def reset(self, hard=False):
        return self("reset", hard)

    def freeze(self):
        return self("freeze")

    def ease(self):
        return self("ease")

    def ban(self, no):
        return ar_types.DiskSpaceInfo(*self("ban", no))

    def unban(self, no):
        return ar_types.DiskSpaceInfo(*self("unban", no))

    def banned(self):
        return {int(no): ar_types.DiskSpaceInfo(*info) for no, info in (self("banned") or {}).items()}

    def df(self):
        return ar_types.DiskSpaceInfo(*self("df"))

    def cleanup(self, chunk=None):
        result = self("cleanup", chunk)
        return ar_types.CleanupResult(*result) if result else ar_types.CleanupResult(None, 0, 0)

    def maintain(self, dry=True, **limits):
        result = self("maintain", dry, **limits)
        return ar_types.MaintainLimits(**result) if isinstance(result, dict) else ar_types.MaintainLimits(*result)

    def restore_links(self):
        return self("restore_links")

    def backup(self):
        return self("backup")

    def patch_info(self, pullrequest_id, iteration=None, published=True, pr_info=None):
        return self("patch_info", pullrequest_id, iteration, published, pr_info)

    def reshare(self, rid):
        return self("reshare", rid)

    def bucket_cache_info(self, bid):
        return ar_types.CacheInfo(*self("bucket_cache_info", bid))

    def erase_bucket(self, bid):
        return self("erase_bucket", bid)

    def jobs(self):
        return {key: json.loads(value) for key, value in (self("get_jobs") or {}).items()}

    def register_coredump(self, pid, filename, rpid, core_limit=None, base_filename=None):
        return self("register_coredump", pid, filename, rpid, core_limit=core_limit, base_filename=base_filename)

    def cleanup_work_directory(self):
        return self("cleanup_work_directory")

    stopped = _Pragma("stopped", encode=lambda value: "1" if value else "", decode=bool)
    getajob_token = _Pragma("getajob_token", censored=True)
    dropajobs_info = _Pragma("dropajobs_info", encode=_json_or_none, decode=_decoded_map({}), censored=True)
    iproutes = _Pragma("iproutes", encode=_json_or_none, decode=_decoded_map(None))


class _LocalClient(joint_client.RPCClient):
    """A client with a connection of its own instead of the process's shared one."""

    def __init__(self, srv):
        super(_LocalClient, self).__init__(srv.cfg, srv.host, srv.port)
        self._key = "{}#local:{:x}".format(self._key, id(self))
        self._reactors = {}


class Session(Service):
    """The agent's calls within one task session. The session is registered on
    every new connection before the first call runs on it."""

    def __init__(self, token, iteration, reserved, logger=None, local=False):
        self._token = token
        self._iteration = iteration
        self._reserved = reserved
        self._registration = threading.RLock()
        self._registered_sid = None
        self._logdir = None
        super(Session, self).__init__(logger)
        if local:
            self._srv = self._make_srv(local=True)

    @classmethod
    def service(cls, logger=None):
        from drovik.common.types.client import Tag
        return cls(Tag.SERVICE_TOKEN, 1, 0, logger)

    @classmethod
    def taskbox(cls, logger=None):
        from drovik.common.types.client import Tag
        return cls(Tag.TASKBOX_TOKEN, 1, 0, logger)

    @property
    def token(self):
        return self._token

    @property
    def iteration(self):
        return self._iteration

    def _register(self, reactor):
        with self._registration:
            if self._registered_sid == reactor.sid:
                return
            self.logger.debug("{%s} Registering task session %r %r on the connection", reactor.sid,
                              _TOKEN_PLACEHOLDER, self._iteration)
            self._logdir = self._srv.call("task_session", self._token, self._iteration, self._reserved).wait()
            self.logger.debug("{%s} Task session %r associated with the connection", reactor.sid, _TOKEN_PLACEHOLDER)
            self._registered_sid = reactor.sid

    def __call__(self, method, *args, **kwargs):
        censored = kwargs.pop("__censored", False)
        while True:
            reactor = self._reactor()
            try:
                if self._token and self._registered_sid != reactor.sid:
                    self._register(reactor)
                if method is None:
                    return None
                if censored:
                    self.logger.debug("{%s:%s} Calling remote method %s(...)", reactor.sid, reactor.jid + 1, method)
                else:
                    self.logger.debug("{%s:%s} Calling remote method %s(%r, %r)", reactor.sid, reactor.jid + 1,
                                      method, args, kwargs)
                return self._srv.call(method, *args, **kwargs).wait()
            except joint_errors.Reconnect:
                self._registered_sid = None
                self.logger.info("Server asked to reconnect it.")
                self._srv.disconnect()

    # Session calls -------------------------------------------------------

    @property
    def logdir(self):
        self(None)
        return self._from_agent(self._logdir)

    @property
    def meta(self):
        return self("task_meta")

    @meta.setter
    def meta(self, data):
        self("task_meta_setter", data, __censored=True)

    @property
    def lxc(self):
        raise AttributeError("lxc is write-only")

    @lxc.setter
    def lxc(self, value):
        self(None)
        self("task_session", self._token, self._iteration, self._reserved, lxc=value, __censored=True)

    @property
    def log_resource(self):
        return self("task_logs_meta")

    def resource_sync(self, rid, fastbone=True, restore=False):
        return self._from_agent(self("resource_sync", rid, fastbone, restore))

    def resource_meta(self, rid):
        return self("resource_meta", rid)

    def resource_register(self, path, type, name, arch, attrs, share=True, service=False, for_parent=False,
                          depth=None, resource_meta=None, system_attributes=None):
        return self("resource_register", self._to_agent(path), type, name, arch, attrs, share, service, for_parent,
                    depth, resource_meta=resource_meta, system_attributes=system_attributes)

    def resource_register_meta(self, path, meta, share=True, service=False, depth=None, add_source=False):
        return self("resource_register_meta", self._to_agent(path), meta, share, service, depth, add_source)

    def resource_update(self, resource_id, path=None, name=None, arch=None, attrs=None, depth=None):
        return self("resource_update", resource_id, self._to_agent(path), name, arch, attrs, depth)

    def resource_complete(self, rid, broken=False):
        return self("resource_complete", rid, broken)

    def resource_delete(self, rid):
        return self("resource_delete", rid)

    def finished(self, drop_session=True, mark_as_ready=True):
        return self("task_finished", drop_session, mark_as_ready)

    def monitoring_setup(self):
        return self("monitoring_setup")

    def monitoring_finish(self):
        return self("monitoring_finish")

    def monitoring_status(self):
        return self("monitoring_status")

    def monitoring_add_log(self, path, label):
        return self("monitoring_add_log", self._to_agent(path), label)

    def register_atop(self, pid):
        return self("register_atop", pid)

    def register_tcpdump(self, pid):
        return self("register_tcpdump", pid)

    def register_process(self, pid):
        return self("register_process", pid)

    def register_executor(self, pid=None):
        return self("register_executor", pid)

    def hard_link(self, source, target=""):
        return self("hard_link", self._to_agent(source), self._to_agent(target))

    def register_log(self, file_name, log_type=ar_types.LogType.TASK):
        return self("register_log", file_name, log_type)

    def git_repos_gc(self):
        return self("git_repos_gc")

    @property
    def coredumps(self):
        return self("coredumps")

    @property
    def executor_pid(self):
        return self("executor_pid_getter")

    def torvane_hg_clone(self, rev="default"):
        from drovik.sdk2 import environments
        from drovik.common.vcs import cache
        environments.DrovikHgEnvironment().prepare()
        directory, task_id = self("torvane_hg_clone", dict(os.environ), rev=rev)
        directory = self._from_agent(directory)
        cache.CacheableHg.add_cache_metadata(directory, task_id, is_permanent=True)
        cache.CacheableHg.add_cache_metadata(directory + ".check", task_id, is_permanent=True)
        return directory

    @property
    def state(self):
        value = self("job_state_getter")
        return json.loads(value) if value else value

    @state.setter
    def state(self, value):
        self("job_state_setter", json.dumps(value), __censored=True)

    @property
    def fileserver_meta(self):
        meta = self("fileserver_meta_getter")
        return ar_types.FileServerMeta(**meta) if meta else None

    @fileserver_meta.setter
    def fileserver_meta(self, value):
        self("fileserver_meta_setter", dict(value._asdict()) if hasattr(value, "_asdict") else value)

    def dropper(self, files, workers=None):
        return self("dropper", list(files), workers, __censored=True)

    def mount_image(self, image, dirname=None):
        return self._from_agent(self("mount_image", str(self._to_agent(str(image))), dirname))

    def prepare_tmp(self):
        return self._from_agent(self("prepare_tmp"))

    def mount_overlay(self, mount_point, lower_dirs, upper_dir="", work_dir=""):
        if isinstance(lower_dirs, (list, tuple)):
            lower = [str(self._to_agent(str(item))) for item in lower_dirs]
        else:
            lower = str(self._to_agent(str(lower_dirs)))
        return self._from_agent(self("mount_overlay", str(self._to_agent(str(mount_point))), lower,
                                     str(upper_dir), str(work_dir)))

    def umount(self, mount_point):
        return self("umount", str(self._to_agent(str(mount_point))))

    def turbo_boost(self, enable):
        return self("turbo_boost", bool(enable))

    def prepare_xcode(self, version):
        return self("prepare_xcode", version)

    def prepare_xcode_simulator(self, version):
        return self("prepare_xcode_simulator", version)

    def prepare_host_for_multixcode(self):
        return self("prepare_host_for_multixcode")

    def dependant_resources(self):
        return self("dependant_resources")

    def remove_dependant_resource(self, rid):
        return self("remove_dependant_resource", rid)

    def check_task_files(self, task_id, task_resources):
        return self("check_task_files", task_id, task_resources)
