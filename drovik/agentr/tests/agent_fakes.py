"""A fake host agent: a joint RPC server on a Unix socket that answers the
agent's methods from memory and records every call."""

import os

import pytest

from drovik.common.joint import server as joint_server

from __tests__.drovik.common.tests.joint_fakes import ServerThread


class FakeAgent(joint_server.RPC):
    """State lives on the class attributes of a test's subclass-free instance:
    `calls` (name, args, kwargs) in order, `resources`, `pragmas`, `sessions`."""

    def __init__(self, ctx):
        super(FakeAgent, self).__init__(ctx)
        self.calls = []
        self.pragmas = {}
        self.resources = {}
        self.registered = {}
        self.next_id = 100
        self.refuse_next = 0
        self.cores = {}           # the agent's core records: process id -> core path
        self.progress = {}
        self.root = getattr(ctx, "root", "/tmp")

    @property
    def stopping(self):
        if self.refuse_next:
            self.refuse_next -= 1
            return True
        return False

    @stopping.setter
    def stopping(self, value):
        pass

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    @joint_server.RPC.full
    def task_session(self, job, token, iteration, reserved, lxc=None):
        self._record("task_session", token, iteration, reserved, lxc=lxc)
        self.registered[job.connection.sid] = token
        return os.path.join(self.root, "logs")

    def _session(self, job):
        token = self.registered.get(job.connection.sid)
        if token is None:
            from drovik.agentr.errors import NoTaskSession
            raise NoTaskSession("No task session on this connection")
        return token

    @joint_server.RPC.full
    def resource_sync(self, job, rid, fastbone=True, restore=False):
        self._session(job)
        self._record("resource_sync", rid, fastbone, restore)
        if rid not in self.resources:
            from drovik.agentr.errors import ResourceNotAvailable
            raise ResourceNotAvailable("Resource #{} is not available".format(rid))
        return self.resources[rid]["path"]

    @joint_server.RPC.full
    def resource_register(self, job, path, type, name, arch, attrs, share, service, for_parent, depth,
                          resource_meta=None, system_attributes=None):
        self._session(job)
        self._record("resource_register", path, type, name, arch, attrs)
        self.next_id += 1
        record = {"id": self.next_id, "path": path, "type": type, "description": name, "arch": arch,
                  "attributes": attrs, "state": "NOT_READY",
                  "http": {"proxy": "http://proxy.test/{}".format(self.next_id)}}
        self.resources[self.next_id] = record
        return record

    @joint_server.RPC.full
    def resource_complete(self, job, rid, broken=False):
        self._session(job)
        self._record("resource_complete", rid, broken)
        self.resources[rid]["state"] = "BROKEN" if broken else "READY"
        return self.resources[rid]

    @joint_server.RPC.full
    def resource_register_meta(self, job, path, meta, share, service, depth, add_source):
        self._session(job)
        self._record("resource_register_meta", path, meta, share)
        rid = meta.get("id") if isinstance(meta, dict) else None
        if rid is not None:
            self.resources[rid] = dict(meta, path=path)

    @joint_server.RPC.full
    def register_process(self, job, pid):
        self._session(job)
        self._record("register_process", pid)
        return 10000 + pid

    @joint_server.RPC.full
    def coredumps(self, job):
        self._session(job)
        return self.cores

    @joint_server.RPC.full
    def hard_link(self, job, source, target):
        self._session(job)
        self._record("hard_link", source, target)
        os.link(source, target)
        return target

    @joint_server.RPC.full
    def progress_meta_setter(self, job, meter_id, data):
        self._session(job)
        self.progress[meter_id] = list(data)

    @joint_server.RPC.full
    def progress_meta_deleter(self, job, meter_id):
        self._session(job)
        self._record("progress_meta_deleter", meter_id, self.progress.pop(meter_id, None))

    @joint_server.RPC.full
    def mount_overlay(self, job, mount_point, lower_dirs, upper_dir, work_dir):
        self._session(job)
        self._record("mount_overlay", mount_point, lower_dirs, upper_dir, work_dir)
        return mount_point

    @joint_server.RPC.full
    def umount(self, job, mount_point):
        self._session(job)
        self._record("umount", mount_point)

    @joint_server.RPC.full
    def mount_image(self, job, image, dirname):
        self._session(job)
        self._record("mount_image", image, dirname)
        return os.path.join(self.root, "mnt", dirname or os.path.basename(image))

    @joint_server.RPC.full
    def turbo_boost(self, job, enable):
        self._record("turbo_boost", enable)
        from drovik.agentr.errors import InvalidPlatform
        raise InvalidPlatform("no turbo here")

    @joint_server.RPC.simple
    def cleanup(self, chunk=None):
        self._record("cleanup", chunk)
        return None

    @joint_server.RPC.simple
    def df(self):
        return [10, 2, 30]

    @joint_server.RPC.simple
    def pragma_getter(self, name):
        return self.pragmas.get(name)

    @joint_server.RPC.simple
    def pragma_setter(self, name, value):
        self._record("pragma_setter", name, value)
        self.pragmas[name] = value

    @joint_server.RPC.simple
    def progress_meta_getter(self, tid):
        return [["working", 1, 2, 4, 50.0]]

    @joint_server.RPC.simple
    def fileserver_meta_getter(self, tid=None):
        return {"ps_command": "ps", "shell_command": "sh", "cgroup": "/c", "attach_command": "a", "pid": 7}

    @joint_server.RPC.simple
    def get_jobs(self):
        return {"1": '{"state": "ok"}'}


def agent_settings_file(directory, socket_path):
    path = os.path.join(str(directory), "agent-settings.yaml")
    with open(path, "w") as out:
        out.write("agentr:\n  daemon:\n    server:\n      unix: {!r}\n".format(socket_path))
    return path


@pytest.fixture
def fake_agent(scratch_dir, monkeypatch):
    """A running fake agent whose socket the agent client's settings name."""
    from drovik.agentr import config
    socket_path = os.path.join(str(scratch_dir), "agentr.sock")
    monkeypatch.setenv("DROVIK_CONFIG", agent_settings_file(scratch_dir, socket_path))
    registry = config.Registry()
    registry.reload()
    thread = ServerThread(FakeAgent, registry.agentr.daemon, root=str(scratch_dir)).start()
    try:
        yield thread
    finally:
        thread.stop()
        registry.reload()
