"""Task helpers of the executor: saving a task, setting up the SDK."""

import logging
import os

logger = logging.getLogger(__name__)


def is_sdk2(task):
    from drovik.executor.commands.task.adapters import SDK2TaskAdapter
    return isinstance(task, SDK2TaskAdapter)


def update_agentr_meta(task):
    """The agent's cached record of the task gets its context and status."""
    agentr = task.agentr
    meta = dict(agentr.meta or {})
    if is_sdk2(task):
        meta["context"] = task.task.Context.__getstate__()
    else:
        meta["context"] = dict(getattr(task, "ctx", {}) or {})
    meta["status"] = str(task.status)
    agentr.meta = meta


def _check_context_pickles(task):
    import pickle
    try:
        pickle.dumps(task.ctx, protocol=2)
    except Exception as ex:
        from drovik.common.errors import TaskContextError
        raise TaskContextError("Task context is not serializable: {}".format(ex))


class LegacyTaskSaver(object):
    """Saves a task of the first SDK. The server's task manager, which keeps all of
    such a task, is not part of this program: what an executor can save is the
    task's context, through the REST API of the running task, and the agent's
    record of it."""

    def save(self, task):
        from drovik.sdk2.internal.common import rest_client
        rest_client().task.current.context.update(dict(task.ctx))
        if getattr(task, "agentr", None) is not None:
            update_agentr_meta(task)


legacy_task_saver = LegacyTaskSaver()


def update_task(task, final=True):
    if is_sdk2(task):
        update_agentr_meta(task)
        if final:
            task.task.Context.save()
        return
    if final:
        _check_context_pickles(task)
    legacy_task_saver.save(task)


def task_set_info(task, info):
    if is_sdk2(task):
        return task.task.set_info(info, do_escape=False)
    from drovik.sdk2.internal.common import rest_client
    return rest_client().task.current.execution.update({"description": task.set_info(info)})


def initialize_sdk(vault_key, task):
    from drovik.sdk2 import legacy
    from drovik.sdk2.internal.vault import Vault, _VaultMeta
    from drovik.sdk2.kestrov import Kestrov
    if vault_key is not None:
        # the key is written once per process; a following command brings the same one
        if _VaultMeta._key is None:
            Vault.vault_key = vault_key
        Kestrov.setup(vault_key)
    legacy.current_task = task


def docker_settings():
    """The deployment's docker settings: the backup registry, its login user and the own registries."""
    from drovik.common.config import Registry
    return Registry().client.executor.docker


class DockerClient(object):
    """The docker command line as the executor's post-processing uses it."""

    EXECUTABLE = "docker"
    SKIPPED_TAGS = ("latest", "build")

    def __init__(self, task, config_dir, executable=None):
        self.task = task
        self.config_dir = config_dir
        self.executable = executable or self.EXECUTABLE
        self.socket = None
        if self._run(["version"])[0]:
            for base in (task.abs_path(), getattr(getattr(task, "ramdrive", None), "path", None)):
                if not base:
                    continue
                path = os.path.join(str(base), "docker_root", "docker.sock")
                if os.path.exists(path) and not self._run(["-H", "unix://" + path, "version"], prefix=False)[0]:
                    self.socket = path
                    break
            else:
                raise Exception("Failed to find docker socket")

    def _prefix(self, credentials=False):
        cmd = [self.executable]
        if self.socket:
            cmd += ["-H", "unix://" + self.socket]
        if credentials:
            cmd += ["--config", self.config_dir]
        return cmd

    def _run(self, args, credentials=False, stdin=None, prefix=True):
        import subprocess
        cmd = (self._prefix(credentials) if prefix else [self.executable]) + list(args)
        try:
            proc = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as ex:
            return 1, "", str(ex)
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")

    def login_to_registry(self, docker_registry, docker_token, retries=3, sleep=None):
        import time
        sleep = sleep or time.sleep
        error = ""
        user = str(docker_settings().robot_user or "")
        for attempt in range(retries):
            code, out, err = self._run(["login", "-u", user, "--password-stdin", docker_registry],
                                       credentials=True, stdin=docker_token.encode("utf-8"))
            if not code:
                return ""
            error = err or out
            if attempt + 1 < retries:
                sleep(3)
        return error

    def find_external_docker_images(self, task_created_time):
        import datetime
        code, out, err = self._run(["images", "--format", "{{.ID}},{{.Repository}},{{.Tag}},{{.CreatedAt}}"])
        if code:
            raise Exception("Cannot list docker images: {}".format(err))
        images, own = {}, set()
        own_registries = tuple(str(prefix) for prefix in docker_settings().own_registries or ())
        for line in out.splitlines():
            parts = line.split(",", 3)
            if len(parts) != 4:
                continue
            image_id, repository, tag, created = parts
            if repository.startswith(own_registries):
                own.add(image_id)
                continue
            if tag in self.SKIPPED_TAGS:
                continue
            try:
                when = datetime.datetime.strptime(created[:19], "%Y-%m-%d %H:%M:%S")
            except ValueError:
                continue
            if task_created_time is not None and when > task_created_time:
                continue
            images[image_id] = "{}:{}".format(repository, tag)
        return {k: v for k, v in images.items() if k not in own}

    def tag_image(self, image_id, target_name):
        code, out, err = self._run(["tag", image_id, target_name])
        return err or out if code else ""

    def push_image(self, image):
        code, out, err = self._run(["push", image], credentials=True)
        return err or out if code else ""

    def get_disk_usage(self):
        return self._run(["system", "df"])[1]

    def stop_containers(self):
        code, out, err = self._run(["ps", "--format", "{{.ID}},{{.Image}}"])
        images, errors = set(), []
        for line in out.splitlines():
            container, _, image = line.partition(",")
            images.add(image)
            code, _, err = self._run(["stop", container])
            if code:
                errors.append("Failed to stop container {} ({}): {}".format(container, image, err.strip()))
        return images, errors

    def remove_unused_data(self):
        driver = self._run(["info", "-f", "{{.Driver}}"])[1].strip()
        args = ["system", "prune", "--force", "--volumes"] + (["--all"] if driver == "vfs" else [])
        return self._run(args)
