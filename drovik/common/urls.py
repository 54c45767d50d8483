"""Links to the service's web interface."""

from urllib.parse import urljoin


def _settings(settings):
    if settings is None:
        from drovik.common.config import Registry
        settings = Registry()
    return settings


def server_url(settings=None):
    settings = _settings(settings)
    address = settings.server.web.address
    if address.show_port:
        return "http://{}:{}".format(address.host, settings.server.api.port)
    return "https://{}".format(address.host)


def _link(template, value, settings=None):
    return urljoin(server_url(settings), template.format(value))


def get_task_link(task_id, settings=None):
    return _link("task/{}", task_id, settings)


def get_resource_link(resource_id, settings=None):
    return _link("resource/{}", resource_id, settings)


def get_scheduler_link(scheduler_id, settings=None):
    return _link("scheduler/{}", scheduler_id, settings)


def get_group_link(group_name, settings=None):
    return _link("admin/groups/{}", group_name, settings)


def quorbit_url(settings=None):
    return _settings(settings).common.quorbit.url


def get_user_link(user, settings=None):
    return urljoin(quorbit_url(settings), user)


def execution_dir_link(task_id, settings=None):
    """The task's working directory through the file server: by the proxy when
    one is set, else (local installations) directly."""
    from drovik.common.types.task import relpath
    settings = _settings(settings)
    fileserver = settings.client.fileserver
    if fileserver.proxy.host:
        return "https://{}/task/{}".format(fileserver.proxy.host, task_id)
    return "http://{}:{}/{}".format(settings.server.web.address.host, fileserver.port, "/".join(relpath(task_id)))
