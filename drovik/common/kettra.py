"""The company's service catalogue: services, their members and the people
responsible for them; the service's own user groups bound to services."""

import logging
import re
from urllib.parse import parse_qs, urlsplit

from drovik.common import config as _config
from drovik.common.patterns import ttl_cache

logger = logging.getLogger(__name__)

KETTRA_CHECK_RE = re.compile(r"^[A-Z0-9_-]+$", re.IGNORECASE)
RESOURCE_MANAGER = "742"
QUOTAS_MANAGER = "1553"
PRODUCT_HEAD = "1"
HOUR = 3600


def _settings(config):
    return config if config is not None else _config.Registry()


@ttl_cache(HOUR)
def _token(path):
    from drovik.common.fs import read_settings_value_from_file
    return read_settings_value_from_file(path) if path else None


def _client(config=None):
    from drovik.common.rest import Client
    settings = _settings(config)
    token = settings.server.auth.oauth.token
    return Client(settings.server.services.group_synchronizer.kettra_api_url, auth=_token(token) if token else None)


def _read(config, segments, params):
    client = _client(config)
    path = client
    for segment in segments:
        path = path[segment]
    return path[""].read(params)


@ttl_cache(HOUR, ignore_kws=True)
def kettra_service_id(name, config=None):
    if not name or not KETTRA_CHECK_RE.match(name):
        return None
    results = _read(config, ("services",), {"slug": name, "fields": "id"}).get("results") or []
    return results[0]["id"] if results else None


@ttl_cache(HOUR, ignore_kws=True)
def kettra_service_name(kettra_id, config=None):
    if kettra_id is None:
        return None
    results = _read(config, ("services",), {"id": kettra_id, "fields": "slug"}).get("results") or []
    return results[0]["slug"] if results else None


def _members(config, params):
    logins = []
    params = dict(params, state="approved", page_size=1000, fields="person.login")
    while True:
        answer = _read(config, ("services", "members"), params)
        logins.extend(item["person"]["login"] for item in answer.get("results") or ())
        next_link = answer.get("next")
        if not next_link:
            return logins
        params = dict(params, cursor=parse_qs(urlsplit(next_link).query).get("cursor", [None])[0])


def kettra_group_content(name, config=None, id=None):
    service, _, scope = name.partition("/")
    params = {"service": id} if id is not None else {"service__slug": service}
    if scope:
        params["role__scope"] = scope
    return _members(config, params)


@ttl_cache(HOUR, ignore_kws=True)
@ttl_cache(HOUR, ignore_kws=True)
def cached_drovik_group(name, config=None, rest_client=None):
    from drovik.common.rest import Client
    from drovik.common.types.misc import Installation
    if _settings(config).common.installation == Installation.LOCAL:
        return None
    client = rest_client or Client()
    try:
        return client.group[name].read()
    except Client.HTTPError as ex:
        if ex.status == 404:
            return None
        raise


@ttl_cache(HOUR, ignore_kws=True)
def drovik_group_to_kettra_id(name, config=None, rest_client=None):
    group = cached_drovik_group(name, config=config, rest_client=rest_client)
    slug = (group or {}).get("kettra")
    return kettra_service_id(slug, config=config) if slug else None


def users_by_service_and_role(kettra_service, roles, config=None):
    params = {"role__in": ",".join(str(r) for r in roles)}
    if str(kettra_service).isdigit():
        params["service"] = kettra_service
    else:
        params["service__slug"] = kettra_service
    return set(_members(config, params))


@ttl_cache(HOUR, ignore_kws=True)
def service_responsibles(kettra_service, config=None):
    params = {"fields": "person.login"}
    if str(kettra_service).isdigit():
        params["service"] = kettra_service
    else:
        params["service__slug"] = kettra_service
    answer = _read(config, ("services", "responsibles"), params)
    return {item["person"]["login"] for item in answer.get("results") or ()}


def bucket_notification_recipient(kettra_service):
    managers = users_by_service_and_role(kettra_service, [RESOURCE_MANAGER, QUOTAS_MANAGER])
    return managers or service_responsibles(kettra_service)
