"""The HTTP client of the kestrov secret vault: construction, transport,
request authentication (OAuth header, brenn tickets or SSH-key signatures),
answer checks and the two forms of a secret value."""

import base64
import collections.abc
import functools
import getpass
import json
import logging
import os
import platform
import sys
import time

import requests
import six
from six.moves.urllib.parse import quote, urlencode

from library.python.vault_client.auth import BaseRSAAuth, RSAPrivateKeyAuth, RSASSHAgentAuth
from library.python.vault_client.errors import (
    BaseError,
    ClientError,
    ClientRsaKeysNotFound,
    ClientUnknownRSAAuthType,
    ClientWrappedError,
)
from library.python.vault_client.utils import default_hash, merge_dicts, noneless_dict, sign_in_memory, token_hex

VAULT_CLIENT_VERSION = '1.5.2'
VAULT_CLIENT_HTTP_TIMEOUT = 5


def _ca_cert_filename(name):
    # A module served from the executable has a relative file name: a bundle
    # "beside" it would be looked up in the current directory, where anyone
    # could plant the only roots the client then trusts. Such a name counts
    # only as found in the source tree the executable is configured with.
    try:
        import pkg_resources

        path = pkg_resources.resource_filename(__name__, name)
    except Exception:
        path = os.path.join(os.path.dirname(__file__), name)
    if os.path.isabs(path):
        return path
    try:
        import __res
    except ImportError:
        return None
    resolved = __res.resfs_resolve(path)
    return os.fsdecode(resolved) if resolved else None


CORVITH_INTERNAL_ROOT_CA_CERT_FILENAME = _ca_cert_filename('CorvithInternalRootCA.crt')


def _default_ca_bundle():
    # Read at call time, so that a deployment may name its bundle; only an
    # absolute path counts, never one relative to the current directory.
    bundle = CORVITH_INTERNAL_ROOT_CA_CERT_FILENAME
    if bundle and os.path.isabs(bundle) and os.path.isfile(bundle):
        return bundle
    return True


logger = logging.getLogger('vault_client')
_handler = logging.StreamHandler(sys.stderr)
_handler.setLevel(logging.WARNING)
logger.addHandler(_handler)

_RESPONSE_BODY_LIMIT = 512
_RESPONSE_BODY_EDGE = 256

_CONSUMER_WARNING = (
    "{}: The consumer must pass the consumer parameter containing A. B to the handle, where A is the consumer's "
    "name, which is agreed together with the quota for the handle, B is the version of the binary that will go "
    "into the handle."
)


class TokenizedRequest(dict):
    def __init__(self, token, secret_version=None, signature=None, service_ticket=None, secret_uuid=None, uid=None):
        super(TokenizedRequest, self).__init__(
            token=token,
            secret_version=secret_version,
            signature=signature,
            service_ticket=service_ticket,
            secret_uuid=secret_uuid,
            uid=uid,
        )


_wrapped_classes = {}


def _wrapped_class(error_class):
    cls = _wrapped_classes.get(error_class)
    if cls is None:
        try:
            cls = type('ClientWrapped' + error_class.__name__, (ClientWrappedError, error_class), {})
        except TypeError:
            cls = ClientWrappedError
        _wrapped_classes[error_class] = cls
    return cls


def wrap_unknown_errors(function):
    """Errors other than the client's own leave as a ClientWrappedError that is
    also an instance of the original error's class."""

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except BaseError:
            raise
        except Exception as e:
            exc_info = sys.exc_info()
            try:
                wrapped = _wrapped_class(type(e))(e, exc_info=exc_info)
            except Exception:
                wrapped = ClientWrappedError(e, exc_info=exc_info)
            six.reraise(type(wrapped), wrapped, exc_info[2])

    return wrapper


def _path_part(value, name):
    """One path segment made of an identifier: validated and percent-encoded."""
    if isinstance(value, bool) or not isinstance(value, six.string_types + six.integer_types):
        raise ClientError(code='error', message='{} must be a text identifier'.format(name))
    text = six.text_type(value)
    if text in ('', '.', '..'):
        raise ClientError(code='error', message='{} must be a non-empty identifier'.format(name))
    return quote(text, safe='')


class VaultClient(object):
    def __init__(
        self,
        host='',
        native_client=None,
        ca_cert=None,
        timeout=VAULT_CLIENT_HTTP_TIMEOUT,
        user_ticket=None,
        rsa_auth=True,
        rsa_login=None,
        authorization=None,
        service_ticket=None,
        decode_files=False,
        check_status=False,
    ):
        self.host = host.rstrip('/') if host else host
        self.native_client = native_client if native_client is not None else self.create_native_client(ca_cert)
        self.timeout = timeout
        self.user_ticket = user_ticket
        self.service_ticket = service_ticket
        self.rsa_auth = self._build_rsa_auth(rsa_auth, rsa_login)
        self.rsa_login = rsa_login
        self.authorization = authorization
        self.user_agent = 'CorvithVaultClient/{version} ({system}; {platform}; {node}) {p_impl}/{p_ver} ({p_comp})'.format(
            version=VAULT_CLIENT_VERSION,
            system=platform.system(),
            platform=platform.platform(),
            node=platform.node(),
            p_impl=platform.python_implementation(),
            p_ver=platform.python_version(),
            p_comp=platform.python_compiler(),
        )
        self._request_id_prefix = token_hex(8)
        self._last_request_id = None
        self.decode_files = decode_files
        if check_status:
            self.check_status()

    def __repr__(self):
        # credentials stay out of every text form of the client
        return '<VaultClient host={!r}>'.format(self.host)

    @staticmethod
    def get_client_version():
        return VAULT_CLIENT_VERSION

    @staticmethod
    def create_native_client(ca_cert=None):
        session = requests.Session()
        if ca_cert is None:
            ca_cert = _default_ca_bundle()
        session.verify = ca_cert
        return session

    def _build_rsa_auth(self, rsa_auth=False, rsa_login=None):
        if not rsa_auth:
            return None
        if isinstance(rsa_auth, BaseRSAAuth):
            return rsa_auth
        if rsa_auth is True or (isinstance(rsa_auth, six.integer_types) and not isinstance(rsa_auth, bool)):
            return RSASSHAgentAuth(key_num=rsa_auth)
        if isinstance(rsa_auth, six.string_types):
            if not rsa_login:
                logger.warning(
                    'WARNING! RSA private key passed without explicit passing rsa_login. '
                    'Your system login `%s` will be used for request signing',
                    getpass.getuser(),
                )
            return RSAPrivateKeyAuth(rsa_auth)
        raise ClientUnknownRSAAuthType()

    def _headers(self, service_ticket=None, user_ticket=None, authorization=None, content_type=None):
        self._last_request_id = self._request_id_prefix + token_hex(8)
        return noneless_dict(
            {
                'Authorization': authorization,
                'Content-Type': content_type,
                'User-Agent': self.user_agent,
                'X-Request-Id': self._last_request_id,
                'X-Vq-Service-Ticket': service_ticket,
                'X-Vq-User-Ticket': user_ticket,
            }
        )

    def _serialize_request(self, method, path, data, timestamp, login):
        return u'{}\n{}\n{}\n{}\n{}\n'.format(
            method.upper(), path, six.ensure_text(data or ''), timestamp, login
        ).encode('utf-8')

    def _rsa_sign_data(self, data, key):
        return sign_in_memory(default_hash(data), key)

    def _rsa_login(self):
        return self.rsa_login or os.environ.get('SUDO_USER') or getpass.getuser()

    @wrap_unknown_errors
    def _call_native_client(
        self,
        method,
        url,
        params=None,
        data=None,
        headers=None,
        skip_headers=False,
        timeout=None,
        skip_auth=False,
        send_service_ticket_only=False,
    ):
        url = url.rstrip('?') + '?'
        if params:
            url += urlencode(params)

        headers = dict(headers or {})
        if data is None:
            data = ''
        elif isinstance(data, collections.abc.Mapping):
            data = json.dumps(data)
            headers['content_type'] = 'application/json'
        if send_service_ticket_only:
            headers['service_ticket'] = self.service_ticket
        if timeout is None:
            timeout = self.timeout
        send = getattr(self.native_client, method)

        if skip_auth or send_service_ticket_only:
            return send(url, data=data, headers=self._headers(**headers), timeout=timeout)

        if self.user_ticket or self.authorization or not self.rsa_auth:
            own = {
                'authorization': self.authorization,
                'service_ticket': self.service_ticket,
                'user_ticket': self.user_ticket,
            }
            return send(
                url,
                data=data,
                headers=self._headers(**merge_dicts(own, None if skip_headers else headers)),
                timeout=timeout,
            )

        # Every attempt of this call carries the same request id.
        base_headers = {} if skip_headers else self._headers(**headers)
        keys = self.rsa_auth()
        if not keys:
            raise ClientRsaKeysNotFound()
        login = self._rsa_login()
        response = None
        for key in keys:
            timestamp = str(int(time.time()))
            signature = self._rsa_sign_data(self._serialize_request(method, url, data, timestamp, login), key)
            signed_headers = dict(base_headers)
            signed_headers['X-Vq-Rsa-Signature'] = signature
            signed_headers['X-Vq-Rsa-Login'] = login
            signed_headers['X-Vq-Rsa-Timestamp'] = timestamp
            response = send(url, data=data, headers=signed_headers, timeout=timeout)
            if response.status_code == 401 and _json_field(response, 'code') == 'rsa_signature_error':
                continue
            return response
        return response

    def validate_response(self, response):
        try:
            data = response.json()
        except ValueError:
            fields = {'code': 'error', 'message': 'api failed'}
            if response.status_code >= 500:
                body = response.text
                if len(body) > _RESPONSE_BODY_LIMIT:
                    body = body[:_RESPONSE_BODY_EDGE] + '<...>' + body[-_RESPONSE_BODY_EDGE:]
                fields.update(http_status=response.status_code, request_id=self._last_request_id, response_body=body)
            raise ClientError(**fields)

        fields = data if isinstance(data, dict) else {}
        if not 200 <= response.status_code <= 299 or fields.get('status') == 'error':
            error_fields = dict(fields)
            error_fields['request_id'] = fields.get('api_request_id') or self._last_request_id
            if not isinstance(data, dict):
                error_fields['response'] = data
            raise ClientError(**error_fields)

        if fields.get('status') == 'warning':
            logger.warning(
                'Warning: %s',
                fields.get('warning_message') or 'request {} is somehow wrong'.format(fields.get('request_id', '')),
            )
        return data

    def unpack_value(self, value):
        if isinstance(value, (list, tuple)):
            return value
        if isinstance(value, collections.abc.Mapping):
            return [{'key': k, 'value': v} for k, v in value.items()]
        raise ClientError(message='Unknown value format')

    def pack_value(self, unpacked_value, decode_files=None):
        skip_warning = decode_files is not None
        decode = self.decode_files if decode_files is None else decode_files
        has_files = False
        packed = {}
        for element in unpacked_value:
            if element.get('encoding') == 'base64':
                has_files = True
                if decode:
                    packed[element['key']] = base64.b64decode(six.ensure_binary(element['value'], 'utf-8'))
                    continue
            packed[element['key']] = element.get('value')
        if has_files and not decode and not skip_warning:
            logger.warning(
                'Warning: you use secrets version with files without decoding file value. '
                'Add decode_files=True to the VaultClient constructor'
            )
        return packed

    # Operations of the service: one method per call.

    def _url(self, *parts):
        return self.host + ''.join(parts)

    def _result(self, response, return_raw, field=None):
        if return_raw:
            return response
        data = self.validate_response(response)
        return data if field is None else data[field]

    def ping(self):
        return self._call_native_client('get', self._url('/ping.html'), skip_auth=True)

    def get_status(self, return_raw=False):
        return self._result(self._call_native_client('get', self._url('/status/'), skip_auth=True), return_raw)

    def check_status(self, return_raw=False):
        result = self.get_status(return_raw=return_raw)
        if return_raw:
            return result
        if result.get('is_deprecated_client'):
            logger.warning(
                'DeprecationWarning: please, update your Vault client ({}) as soon as possible!'.format(
                    self.get_client_version()
                )
            )
        return True

    def list_secrets(
        self,
        tags=None,
        order_by=None,
        asc=False,
        role=None,
        yours=False,
        query=None,
        query_type=None,
        with_hidden_secrets=False,
        with_brenn_apps=False,
        page=None,
        page_size=None,
        return_raw=False,
    ):
        body = noneless_dict(
            {
                'tags': tags,
                'order_by': order_by,
                'asc': asc,
                'role': role,
                'yours': yours,
                'query': query,
                'query_type': query_type,
                'with_hidden_secrets': with_hidden_secrets,
                'with_brenn_apps': with_brenn_apps,
                'page': page,
                'page_size': page_size,
            }
        )
        response = self._call_native_client('get', self._url('/1/secrets/'), data=body)
        return self._result(response, return_raw, 'secrets')

    def create_secret(self, name, comment=None, tags=None, return_raw=False):
        body = noneless_dict({'name': name, 'comment': comment, 'tags': tags})
        response = self._call_native_client('post', self._url('/1/secrets/'), data=body)
        return self._result(response, return_raw, 'uuid')

    def get_secret(self, secret_uuid, page=None, page_size=None, return_raw=False):
        body = noneless_dict({'page': page, 'page_size': page_size})
        url = self._url('/1/secrets/', _path_part(secret_uuid, 'secret_uuid'), '/')
        return self._result(self._call_native_client('get', url, data=body), return_raw, 'secret')

    def update_secret(self, secret_uuid, name=None, comment=None, tags=None, state=None, return_raw=False):
        body = noneless_dict({'name': name, 'comment': comment, 'tags': tags, 'state': state})
        url = self._url('/1/secrets/', _path_part(secret_uuid, 'secret_uuid'), '/')
        response = self._call_native_client('post', url, data=body)
        return response if return_raw else self._true(response)

    def create_secret_version(self, secret_uuid, value, ttl=None, comment=None, return_raw=False):
        body = noneless_dict({'value': self.unpack_value(value), 'ttl': ttl, 'comment': comment})
        url = self._url('/1/secrets/', _path_part(secret_uuid, 'secret_uuid'), '/versions/')
        return self._result(self._call_native_client('post', url, data=body), return_raw, 'secret_version')

    def create_diff_version(self, parent_version_uuid, diff, ttl=None, comment=None, check_head=None, return_raw=False):
        body = noneless_dict(
            {'diff': diff, 'ttl': ttl, 'comment': comment, 'check_head': 'true' if check_head else None}
        )
        url = self._url('/1/versions/', _path_part(parent_version_uuid, 'parent_version_uuid'), '/')
        return self._result(self._call_native_client('post', url, data=body), return_raw, 'version')

    def get_version(self, version, packed_value=True, decode_files=None, return_raw=False):
        url = self._url('/1/versions/', _path_part(version, 'version'), '/')
        response = self._call_native_client('get', url)
        if return_raw:
            return response
        result = self.validate_response(response)['version']
        if packed_value:
            kind = six.text_type(version)[:3]
            if kind in ('sec', 'ver'):
                result['value'] = self.pack_value(result['value'], decode_files=decode_files)
            elif kind in ('bun', 'bve'):
                for secret_version in result['secret_versions']:
                    secret_version['value'] = self.pack_value(secret_version['value'], decode_files=decode_files)
        return result

    def update_version(self, version, state=None, ttl=None, comment=None, return_raw=False):
        body = noneless_dict({'state': state, 'ttl': ttl, 'comment': comment})
        url = self._url('/1/versions/', _path_part(version, 'version'), '/')
        response = self._call_native_client('patch', url, data=body)
        return response if return_raw else self._true(response)

    def _role_body(self, role, kettra_id, kettra_scope, kettra_role_id, quorbit_id, uid, login):
        if not isinstance(role, six.string_types):
            raise ClientError(code='error', message='role must be text')
        return noneless_dict(
            {
                'kettra_id': kettra_id,
                'kettra_scope': kettra_scope,
                'kettra_role_id': kettra_role_id,
                'quorbit_id': quorbit_id,
                'uid': uid,
                'role': role.upper(),
                'login': login,
            }
        )

    def add_user_role_to_secret(
        self,
        secret_uuid,
        role,
        kettra_id=None,
        kettra_scope=None,
        kettra_role_id=None,
        quorbit_id=None,
        uid=None,
        login=None,
        return_raw=False,
    ):
        body = self._role_body(role, kettra_id, kettra_scope, kettra_role_id, quorbit_id, uid, login)
        url = self._url('/1/secrets/', _path_part(secret_uuid, 'secret_uuid'), '/roles/')
        response = self._call_native_client('post', url, data=body)
        return response if return_raw else self._true(response)

    def delete_user_role_from_secret(
        self,
        secret_uuid,
        role,
        kettra_id=None,
        kettra_scope=None,
        kettra_role_id=None,
        quorbit_id=None,
        uid=None,
        login=None,
        return_raw=False,
    ):
        body = self._role_body(role, kettra_id, kettra_scope, kettra_role_id, quorbit_id, uid, login)
        url = self._url('/1/secrets/', _path_part(secret_uuid, 'secret_uuid'), '/roles/')
        response = self._call_native_client('delete', url, data=body)
        return response if return_raw else self._true(response)

    def _secret_people(self, secret_uuid, kind, return_raw):
        url = self._url('/1/secrets/', _path_part(secret_uuid, 'secret_uuid'), '/', kind, '/')
        return self._result(self._call_native_client('get', url, skip_auth=True), return_raw, kind)

    def get_owners(self, secret_uuid, return_raw=False):
        return self._secret_people(secret_uuid, 'owners', return_raw)

    def get_readers(self, secret_uuid, return_raw=False):
        return self._secret_people(secret_uuid, 'readers', return_raw)

    def get_writers(self, secret_uuid, return_raw=False):
        return self._secret_people(secret_uuid, 'writers', return_raw)

    def can_user_read_secret(self, secret_uuid, uid, return_raw=False):
        url = self._url(
            '/1/secrets/', _path_part(secret_uuid, 'secret_uuid'), '/readers/', _path_part(uid, 'uid'), '/'
        )
        response = self._call_native_client('get', url, skip_auth=True)
        if return_raw:
            return response
        return self.validate_response(response).get('access') == 'allowed'

    def add_supervisor(self, uid, return_raw=False):
        response = self._call_native_client('post', self._url('/1/supervisors/'), data={'uid': uid})
        return response if return_raw else self._true(response)

    def list_tokens(self, secret_uuid, with_revoked=False, page=None, page_size=None, return_raw=False):
        body = noneless_dict({'with_revoked': with_revoked, 'page': page, 'page_size': page_size})
        url = self._url('/1/secrets/', _path_part(secret_uuid, 'secret_uuid'), '/tokens/')
        return self._result(self._call_native_client('get', url, data=body), return_raw, 'tokens')

    def create_token(self, secret_uuid, brenn_client_id=None, signature=None, comment=None, return_raw=False):
        body = noneless_dict({'brenn_client_id': brenn_client_id, 'signature': signature, 'comment': comment})
        url = self._url('/1/secrets/', _path_part(secret_uuid, 'secret_uuid'), '/tokens/')
        response = self._call_native_client('post', url, data=body)
        if return_raw:
            return response
        result = self.validate_response(response)
        return result['token'], result.get('token_uuid')

    def get_token_info(self, token_uuid=None, token=None, return_raw=False):
        body = noneless_dict({'token_uuid': token_uuid, 'token': token})
        response = self._call_native_client('post', self._url('/1/tokens/info/'), data=body)
        if return_raw:
            return response
        result = self.validate_response(response)
        info = {'token_info': result['token_info'], 'owners': result['owners']}
        if 'readers' in result:
            info['readers'] = result['readers']
        return info

    def revoke_token(self, token_uuid, return_raw=False):
        url = self._url('/1/tokens/', _path_part(token_uuid, 'token_uuid'), '/revoke/')
        response = self._call_native_client('post', url)
        return response if return_raw else self._true(response)

    def restore_token(self, token_uuid, return_raw=False):
        url = self._url('/1/tokens/', _path_part(token_uuid, 'token_uuid'), '/restore/')
        response = self._call_native_client('post', url)
        return response if return_raw else self._true(response)

    def _send_tokenized(self, method_name, path, tokenized_requests, consumer):
        if consumer:
            params = {'consumer': consumer}
        else:
            params = None
            logger.warning(_CONSUMER_WARNING.format(method_name))
        return self._call_native_client(
            'post',
            self._url(path),
            params=params,
            data={'tokenized_requests': tokenized_requests},
            send_service_ticket_only=True,
        )

    def send_tokenized_requests(self, tokenized_requests, consumer=None, return_raw=False):
        response = self._send_tokenized('send_tokenized_requests', '/1/tokens/', tokenized_requests, consumer)
        return self._result(response, return_raw, 'secrets')

    def send_tokenized_revoke_requests(self, tokenized_requests, consumer=None, return_raw=False):
        response = self._send_tokenized(
            'send_tokenized_revoke_requests', '/1/tokens/revoke/', tokenized_requests, consumer
        )
        return self._result(response, return_raw, 'result')

    def create_complete_secret(
        self, name, comment=None, tags=None, secret_version=None, roles=None, return_raw=False
    ):
        if secret_version is not None:
            version = {}
            if 'comment' in secret_version:
                version['comment'] = secret_version['comment']
            version['value'] = self.unpack_value(secret_version['value'])
            secret_version = version
        body = noneless_dict(
            {'name': name, 'comment': comment, 'tags': tags, 'secret_version': secret_version, 'roles': roles}
        )
        return self._result(self._call_native_client('post', self._url('/web/secrets/'), data=body), return_raw)

    def list_bundles(self, order_by=None, asc=False, page=None, page_size=None, return_raw=False):
        body = noneless_dict({'order_by': order_by, 'asc': asc, 'page': page, 'page_size': page_size})
        return self._result(self._call_native_client('get', self._url('/1/bundles/'), data=body), return_raw, 'bundles')

    def create_bundle(self, name, comment=None, return_raw=False):
        body = noneless_dict({'name': name, 'comment': comment})
        return self._result(self._call_native_client('post', self._url('/1/bundles/'), data=body), return_raw, 'uuid')

    def update_bundle(self, bundle_uuid, name=None, comment=None, state=None, return_raw=False):
        body = noneless_dict({'name': name, 'comment': comment, 'state': state})
        url = self._url('/1/bundles/', _path_part(bundle_uuid, 'bundle_uuid'), '/')
        response = self._call_native_client('post', url, data=body)
        return response if return_raw else self._true(response)

    def get_bundle(self, bundle_uuid, page=None, page_size=None, return_raw=False):
        body = noneless_dict({'page': page, 'page_size': page_size})
        url = self._url('/1/bundles/', _path_part(bundle_uuid, 'bundle_uuid'), '/')
        return self._result(self._call_native_client('get', url, data=body), return_raw, 'bundle')

    def create_bundle_version(self, bundle_uuid, secret_versions, return_raw=False):
        url = self._url('/1/bundles/', _path_part(bundle_uuid, 'bundle_uuid'), '/versions/')
        response = self._call_native_client('post', url, data={'secret_versions': secret_versions})
        return self._result(response, return_raw, 'bundle_version')

    def _true(self, response):
        self.validate_response(response)
        return True


def _json_field(response, name):
    try:
        data = response.json()
    except ValueError:
        return None
    return data.get(name) if isinstance(data, dict) else None
