"""Helpers of the task-service domain: the program uploaded as the service's
tasks binary, the owner of new tasks, and links to tasks."""

import getpass
import logging
import os
import sys

logger = logging.getLogger(__name__)

TASKS_BINARY_TYPE = "DROVIK_TASKS_BINARY"
TASKS_BINARY_DESCRIPTION = "Tasks binary"


def drovik_owner():
    return os.environ.get("DROVIK_OWNER") or getpass.getuser()


def task_link(task_id):
    from drovik.common import urls

    try:
        return urls.get_task_link(task_id)
    except Exception:
        # Without web settings the id alone still names the task.
        return "task #{}".format(task_id)


def _upload(path, token, owner, enable_taskbox, drovik_url, drovik_proxy_url, use_vantry, extra_attrs):
    from drovik.common import hash as dv_hash
    from drovik.common import share, upload

    attributes = dict(extra_attrs or {})
    attributes.setdefault("md5", dv_hash.md5sum(path))
    if enable_taskbox:
        attributes["taskbox_enabled"] = True
    meta = upload.HTTPHandle.ResourceMeta(TASKS_BINARY_TYPE, "linux", owner, TASKS_BINARY_DESCRIPTION, attributes)
    name = os.path.basename(path)
    files = [upload.HTTPHandle.FileMeta(path, os.path.getsize(path), name)]
    if use_vantry:
        vantry_id = share.vantry_share(os.path.dirname(os.path.abspath(path)), name)
        handle = upload.VantryHandle(meta, token, vantry_id, drovik_url, None, *files)
    else:
        handle = upload.MOSSBINHandle(meta, token, drovik_url, drovik_proxy_url, None, *files)
    for _ in handle():
        pass
    return handle.resource_id


def _default_urls(drovik_url, drovik_proxy_url):
    if drovik_url and drovik_proxy_url:
        return drovik_url, drovik_proxy_url
    from drovik.common.config import Registry

    client = Registry().client
    base = client.rest_url
    if base.endswith("/api/v1.0"):
        base = base[:-len("/api/v1.0")]
    return drovik_url or base, drovik_proxy_url or getattr(client, "proxy_url", None) or base


def tasks_binary_resource(owner, enable_taskbox, drovik_url=None, drovik_proxy_url=None, use_vantry=False,
                          extra_attrs=None):
    """The id of the tasks-binary resource that runs this program's zivozers:
    ZIVOZER_DROVIK_ID when set, else a fresh upload of the program itself."""
    custom = os.environ.get("ZIVOZER_DROVIK_ID")
    if custom:
        logger.info("Using custom tasks resource %s", custom)
        return custom
    logger.info("Uploading tasks resource to Drovik")
    from zivozer.domain import oauth

    token = oauth.get_token()
    if not token:
        raise RuntimeError("Failed to get Drovik OAuth token. Is there valid ssh-key in ssh-agent?")
    drovik_url, drovik_proxy_url = _default_urls(drovik_url, drovik_proxy_url)
    resource_id = _upload(sys.argv[0] if os.path.isfile(sys.argv[0]) else sys.executable, token,
                          owner or drovik_owner(), enable_taskbox, drovik_url, drovik_proxy_url, use_vantry,
                          extra_attrs)
    from drovik.common import urls

    try:
        link = urls.get_resource_link(resource_id)
    except Exception:
        link = "resource #{}".format(resource_id)
    logger.info("Tasks resource has uploaded: %s", link)
    return resource_id
