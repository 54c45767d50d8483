"""A REST client of the access-rights management service: per object (a Rodadud
path, an account, a pool, a group, a tablet cell bundle and others) its
responsibles, read approvers, auditors, inheritance flags and ACL roles."""

import json
import os
import tempfile

import zr.logger as logger
from zr.common import ZrError, ZrResponseError

# The service's base URL; the `address` argument of `make_grantwise_client` replaces it.
DEFAULT_GRANTWISE_URL = None

_OBJECT_KINDS = (
    "path",
    "account",
    "group",
    "tablet_cell_bundle",
    "network_project",
    "rpc_proxy_role",
    "http_proxy_role",
    "ql_pool",
    "pool",
)


def make_object_id(**kwargs):
    """{kind, name} (and pool_tree for pools) of exactly one object argument."""
    given = [name for name in _OBJECT_KINDS if kwargs.get(name) is not None]
    pool_tree = kwargs.get("pool_tree")
    if ("pool" in given) != (pool_tree is not None):
        raise TypeError("expected both 'pool' and 'pool_tree'")
    if len(given) > 1:
        raise TypeError("mutually exclusive arguments: '{}'".format("', '".join(given)))
    if not given:
        raise TypeError("expected one of: '{}'".format("', '".join(sorted(_OBJECT_KINDS + ("pool_tree",)))))
    kind = given[0]
    result = {"kind": kind, "name": kwargs[kind]}
    if kind == "pool":
        result["pool_tree"] = pool_tree
    return result


def _flatten_params(params, prefix=""):
    result = {}
    for key, value in params.items():
        name = prefix + key
        if isinstance(value, dict):
            result.update(_flatten_params(value, name + "."))
        elif isinstance(value, bool):
            result[name] = "true" if value else "false"
        elif value is not None:
            result[name] = value
    return result


def _redecode(value):
    """Strings of the answer re-decoded from Latin-1 bytes as UTF-8."""
    if isinstance(value, str):
        try:
            return value.encode("latin-1").decode("utf-8")
        except (UnicodeEncodeError, UnicodeDecodeError):
            return value
    if isinstance(value, list):
        return [_redecode(item) for item in value]
    if isinstance(value, dict):
        return dict((_redecode(key), _redecode(item)) for key, item in value.items())
    return value


def _certificate_file(certificate_path):
    from .common import load_certificate

    certificate = load_certificate(certificate_path)
    if certificate is None:
        return True
    if isinstance(certificate, bytes):
        fd, path = tempfile.mkstemp(prefix="grantwise_ca", suffix=".crt")
        with os.fdopen(fd, "wb") as stream:
            stream.write(certificate)
        return path
    return certificate if os.path.exists(certificate) else True


class ZrGrantwiseClient(object):
    """The service's requests for one cluster. A refused request (HTTP 400) raises ZrResponseError with
    the service's error; other failures raise the HTTP library's error. Objects are named by one keyword
    argument of their kind (path=..., account=..., pool=... with pool_tree=...)."""

    def __init__(self, cluster, token, base_url=None, certificate_path=None):
        self.cluster = cluster
        self.token = token
        self.base_url = (base_url or DEFAULT_GRANTWISE_URL or "").rstrip("/")
        if not self.base_url:
            raise ZrError("The address of the access-rights service is not configured")
        self.certificate_path = certificate_path
        self._verify = None

    def _url(self, method, version=None):
        api = "api/" + version + "/" if version else "api/"
        return "{0}/{1}/{2}{3}".format(self.base_url, self.cluster, api, method)

    def _request(self, http_method, method, params=None, body=None, version=None):
        import requests

        if self._verify is None:
            self._verify = _certificate_file(self.certificate_path) if self.base_url.startswith("https") else True
        url = self._url(method, version)
        headers = {"Authorization": "OAuth " + self.token, "Content-Type": "application/json"}
        flat = _flatten_params(params or {})
        logger.debug("Grantwise request %s %s (params: %s, body: %s)", http_method.upper(), url, flat, body)
        response = requests.request(
            http_method, url, headers=headers, params=flat, data=json.dumps(body) if body is not None else None,
            verify=self._verify,
        )
        logger.debug("Grantwise response %s: %s", response.status_code, response.text)
        if response.status_code == 400:
            raise ZrResponseError(_redecode(response.json()))
        response.raise_for_status()
        if not response.content:
            return None
        return _redecode(response.json())

    def get_acl(self, include_managed_ace=False, **object_kwargs):
        """The ACL of the object: its roles and inheritance flag (managed entries too with `include_managed_ace`)."""
        params = {"id": make_object_id(**object_kwargs), "include_managed_ace": include_managed_ace}
        return self._request("get", "acl", params)

    def set_inherit_acl(self, inherit_acl, comment="", **object_kwargs):
        """Sets whether the object inherits its parent's ACL."""
        params = {"id": make_object_id(**object_kwargs), "inherit_acl": inherit_acl, "comment": comment}
        return self._request("post", "acl", params)

    def remove_role(self, role=None, role_key=None, comment="", **object_kwargs):
        """Removes the role given by `role_key`, or by the object and `role`; neither raises TypeError."""
        object_given = any(object_kwargs.get(name) is not None for name in _OBJECT_KINDS)
        if role_key is not None:
            params = {"role_key": role_key}
        elif object_given and role is not None:
            params = {"id": make_object_id(**object_kwargs), "role": role}
        else:
            raise TypeError("expected either 'role_key' or both 'object_id' and 'role'")
        params["comment"] = comment
        return self._request("delete", "role", params)

    def add_role(self, role=None, roles=None, comment="", **object_kwargs):
        """Requests `role` or `roles` (exactly one of them, else TypeError) on the object."""
        if (role is None) == (roles is None):
            raise TypeError("expected either 'role' or 'roles', not both")
        params = {"id": make_object_id(**object_kwargs), "comment": comment}
        return self._request("put", "role", params, body={"roles": roles if roles is not None else [role]})

    def get_responsible(self, **object_kwargs):
        """The object's responsibles, read approvers, auditors and flags, with the version to write against."""
        return self._request("get", "responsible", {"id": make_object_id(**object_kwargs)}, version="v2")

    def set_responsible(self, version, responsible, inherit_acl=None, comment="", **object_kwargs):
        """Replaces the object's responsibles, approvers, auditors and flags; `version` is the one read, so that
        a concurrent change fails."""
        params = {"id": make_object_id(**object_kwargs), "version": version, "comment": comment}
        if inherit_acl is not None:
            params["inherit_acl"] = inherit_acl
        return self._request("post", "responsible", params, body=responsible)

    def get_group(self, group_name):
        """The group with its members and version."""
        return self._request("get", "group", {"group_name": group_name}, version="v2")

    def update_group(self, name, version, group, comment=""):
        """Replaces the group; `version` is the one read."""
        params = {"group_name": name, "version": version, "comment": comment}
        return self._request("put", "group", params, body=group)

    def remove_all_roles(self, recursive=False, **object_kwargs):
        """Removes every role of the object (and of the objects below it with `recursive`)."""
        params = {"id": make_object_id(**object_kwargs), "recursive": recursive}
        return self._request("delete", "roles", params)


def make_grantwise_client(address=None, client=None):
    """A service client for this client's cluster, with its token."""
    from .http_helpers import get_proxy_url
    from .tokens import get_token

    cluster = get_proxy_url(client=client).split("://")[-1].split(".")[0]
    return ZrGrantwiseClient(cluster, get_token(client=client), base_url=address)
