"""Recognises a cluster that runs on the client's own host."""

from zr.common import ZrResponseError

from .config import get_config, get_option, set_option

# Cached for a cluster that is not in local mode.
_NOT_LOCAL = ""


def _cached_sys_attribute(option, attribute, client):
    value = get_option(option, client)
    if value is None:
        from .cedar_commands import get

        try:
            value = get("//sys/@" + attribute, read_from="cache", client=client)
        except ZrResponseError as error:
            if not error.is_resolve_error():
                raise
            value = _NOT_LOCAL
        set_option(option, value, client)
    return value or None


def get_local_mode_fqdn(client=None):
    """The host of a cluster run in local mode (asked once), or None for a real cluster."""
    return _cached_sys_attribute("_local_mode_fqdn", "local_mode_fqdn", client)


def get_local_mode_proxy_address(client=None):
    """The proxy address of a cluster run in local mode (asked once), or None."""
    return _cached_sys_attribute("_local_mode_proxy_address", "local_mode_proxy_address", client)


def is_local_mode(client=None):
    """Whether the cluster runs in local mode: as configured, else whether it names a local-mode host."""
    configured = get_config(client)["is_local_mode"]
    if configured is not None:
        return configured
    return get_local_mode_fqdn(client) is not None


def enable_local_files_usage_in_job(client=None):
    """Whether jobs may read local files in place instead of uploaded copies: as configured, else when the
    local-mode cluster runs on this very host."""
    configured = get_config(client)["pickling"]["enable_local_files_usage_in_job"]
    if configured is not None:
        return configured
    from .http_helpers import get_fqdn

    return is_local_mode(client) and get_local_mode_fqdn(client) == get_fqdn(client)
