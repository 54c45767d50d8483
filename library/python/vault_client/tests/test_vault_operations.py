"""Every operation of the vault client against a loopback service: its method,
path, authentication, body and result, then the same call answered with an
error and with return_raw."""

import pytest
import requests

from library.python.vault_client import TokenizedRequest, errors
from library.python.vault_client.client import VaultClient

from __tests__.library.python.ssh_sign.tests.fake_http import FakeHttpService

AUTH = 'auth'  # the client's Authorization header and service ticket
NONE = 'none'  # neither
TICKET = 'service ticket'  # the service ticket alone

TRUE = object()  # the operation returns True once the answer is checked
WHOLE = object()  # the operation returns the whole answer

TOKENIZED = [TokenizedRequest('tok', secret_version='ver-1')]
TOKENIZED_BODY = {
    'tokenized_requests': [
        {'token': 'tok', 'secret_version': 'ver-1', 'signature': None, 'service_ticket': None, 'secret_uuid': None, 'uid': None}
    ]
}

# (call, HTTP method, path, query, auth, body sent, answer fields, result); a result
# given as a text is the answer field of that name.
OPERATIONS = [
    (lambda c, **kw: c.get_status(**kw), 'GET', '/status/', '', NONE, None, {'is_deprecated_client': False}, WHOLE),
    (lambda c, **kw: c.check_status(**kw), 'GET', '/status/', '', NONE, None, {}, TRUE),
    (lambda c, **kw: c.list_secrets(tags='a,b', page=0, **kw), 'GET', '/1/secrets/', '', AUTH,
     {'tags': 'a,b', 'asc': False, 'yours': False, 'with_hidden_secrets': False, 'with_brenn_apps': False, 'page': 0},
     {'secrets': [{'uuid': 'sec-1'}]}, 'secrets'),
    (lambda c, **kw: c.create_secret('name', comment='c', **kw), 'POST', '/1/secrets/', '', AUTH,
     {'name': 'name', 'comment': 'c'}, {'uuid': 'sec-2'}, 'uuid'),
    (lambda c, **kw: c.get_secret('sec-1', page_size=5, **kw), 'GET', '/1/secrets/sec-1/', '', AUTH,
     {'page_size': 5}, {'secret': {'uuid': 'sec-1'}}, 'secret'),
    (lambda c, **kw: c.update_secret('sec-1', name='renamed', tags='x', state='hidden', **kw), 'POST',
     '/1/secrets/sec-1/', '', AUTH, {'name': 'renamed', 'tags': 'x', 'state': 'hidden'}, {}, TRUE),
    (lambda c, **kw: c.create_secret_version('sec-1', {'k': 'v'}, comment='c', **kw), 'POST',
     '/1/secrets/sec-1/versions/', '', AUTH, {'value': [{'key': 'k', 'value': 'v'}], 'comment': 'c'},
     {'secret_version': 'ver-2'}, 'secret_version'),
    (lambda c, **kw: c.create_diff_version('ver-1', [{'key': 'k'}], ttl=0, check_head=True, **kw), 'POST',
     '/1/versions/ver-1/', '', AUTH, {'diff': [{'key': 'k'}], 'ttl': 0, 'check_head': 'true'}, {'version': 'ver-3'},
     'version'),
    (lambda c, **kw: c.get_version('ver-1', **kw), 'GET', '/1/versions/ver-1/', '', AUTH, None,
     {'version': {'version': 'ver-1', 'value': [{'key': 'k', 'value': 'v'}]}}, {'version': 'ver-1', 'value': {'k': 'v'}}),
    (lambda c, **kw: c.update_version('ver-1', ttl=60, comment='c', **kw), 'PATCH', '/1/versions/ver-1/', '', AUTH,
     {'ttl': 60, 'comment': 'c'}, {}, TRUE),
    (lambda c, **kw: c.add_user_role_to_secret('sec-1', 'appender', kettra_id=3, kettra_scope='s', **kw), 'POST',
     '/1/secrets/sec-1/roles/', '', AUTH, {'kettra_id': 3, 'kettra_scope': 's', 'role': 'APPENDER'}, {}, TRUE),
    (lambda c, **kw: c.delete_user_role_from_secret('sec-1', 'owner', quorbit_id=9, **kw), 'DELETE',
     '/1/secrets/sec-1/roles/', '', AUTH, {'quorbit_id': 9, 'role': 'OWNER'}, {}, TRUE),
    (lambda c, **kw: c.get_owners('sec-1', **kw), 'GET', '/1/secrets/sec-1/owners/', '', NONE, None,
     {'owners': [{'login': 'a'}]}, 'owners'),
    (lambda c, **kw: c.get_readers('sec-1', **kw), 'GET', '/1/secrets/sec-1/readers/', '', NONE, None,
     {'readers': [{'login': 'b'}]}, 'readers'),
    (lambda c, **kw: c.get_writers('sec-1', **kw), 'GET', '/1/secrets/sec-1/writers/', '', NONE, None,
     {'writers': [{'login': 'c'}]}, 'writers'),
    (lambda c, **kw: c.can_user_read_secret('sec-1', 42, **kw), 'GET', '/1/secrets/sec-1/readers/42/', '', NONE, None,
     {'access': 'allowed'}, True),
    (lambda c, **kw: c.add_supervisor(7, **kw), 'POST', '/1/supervisors/', '', AUTH, {'uid': 7}, {}, TRUE),
    (lambda c, **kw: c.list_tokens('sec-1', page=2, **kw), 'GET', '/1/secrets/sec-1/tokens/', '', AUTH,
     {'with_revoked': False, 'page': 2}, {'tokens': [{'token_uuid': 'tid-1'}]}, 'tokens'),
    (lambda c, **kw: c.create_token('sec-1', brenn_client_id='app', signature='sig', **kw), 'POST',
     '/1/secrets/sec-1/tokens/', '', AUTH, {'brenn_client_id': 'app', 'signature': 'sig'},
     {'token': 'tok', 'token_uuid': 'tid-2'}, ('tok', 'tid-2')),
    (lambda c, **kw: c.get_token_info(token_uuid='tid-2', **kw), 'POST', '/1/tokens/info/', '', AUTH,
     {'token_uuid': 'tid-2'}, {'token_info': {'state': 'normal'}, 'owners': [1], 'readers': [2], 'other': 3},
     {'token_info': {'state': 'normal'}, 'owners': [1], 'readers': [2]}),
    (lambda c, **kw: c.revoke_token('tid-2', **kw), 'POST', '/1/tokens/tid-2/revoke/', '', AUTH, None, {}, TRUE),
    (lambda c, **kw: c.restore_token('tid-2', **kw), 'POST', '/1/tokens/tid-2/restore/', '', AUTH, None, {}, TRUE),
    (lambda c, **kw: c.send_tokenized_requests(TOKENIZED, consumer='app.1', **kw), 'POST', '/1/tokens/',
     'consumer=app.1', TICKET, TOKENIZED_BODY, {'secrets': [{'value': []}]}, 'secrets'),
    (lambda c, **kw: c.send_tokenized_revoke_requests(TOKENIZED, consumer='app.1', **kw), 'POST', '/1/tokens/revoke/',
     'consumer=app.1', TICKET, TOKENIZED_BODY, {'result': [{'status': 'ok'}]}, 'result'),
    (lambda c, **kw: c.create_complete_secret(
        'name', tags='t', secret_version={'value': {'k': 'v'}, 'comment': 'first'}, roles='OWNER:a', **kw),
     'POST', '/web/secrets/', '', AUTH,
     {'name': 'name', 'tags': 't', 'roles': 'OWNER:a',
      'secret_version': {'comment': 'first', 'value': [{'key': 'k', 'value': 'v'}]}},
     {'uuid': 'sec-3', 'secret_version': 'ver-4'}, WHOLE),
    (lambda c, **kw: c.list_bundles(order_by='name', asc=True, **kw), 'GET', '/1/bundles/', '', AUTH,
     {'order_by': 'name', 'asc': True}, {'bundles': [{'uuid': 'bun-1'}]}, 'bundles'),
    (lambda c, **kw: c.create_bundle('b', comment='c', **kw), 'POST', '/1/bundles/', '', AUTH,
     {'name': 'b', 'comment': 'c'}, {'uuid': 'bun-2'}, 'uuid'),
    (lambda c, **kw: c.update_bundle('bun-2', comment='d', state='normal', **kw), 'POST', '/1/bundles/bun-2/', '', AUTH,
     {'comment': 'd', 'state': 'normal'}, {}, TRUE),
    (lambda c, **kw: c.get_bundle('bun-2', page=1, **kw), 'GET', '/1/bundles/bun-2/', '', AUTH, {'page': 1},
     {'bundle': {'uuid': 'bun-2'}}, 'bundle'),
    (lambda c, **kw: c.create_bundle_version('bun-2', ['ver-1', 'ver-4'], **kw), 'POST', '/1/bundles/bun-2/versions/',
     '', AUTH, {'secret_versions': ['ver-1', 'ver-4']}, {'bundle_version': 'bve-1'}, 'bundle_version'),
]


class Service(object):
    def __init__(self):
        self.answers = []
        self.http = FakeHttpService(lambda request: self.answers.pop(0))
        self.requests = self.http.requests


@pytest.fixture
def service():
    fake = Service()
    yield fake
    fake.http.close()


@pytest.fixture
def client(service):
    return VaultClient(host=service.http.url, authorization='OAuth tok', service_ticket='svc', rsa_auth=False)


def _auth_mode(request):
    has_authorization = request.headers.get('Authorization') == 'OAuth tok'
    has_ticket = request.headers.get('X-Vq-Service-Ticket') == 'svc'
    return {(True, True): AUTH, (False, False): NONE, (False, True): TICKET}.get((has_authorization, has_ticket))


@pytest.mark.parametrize(
    'call, method, path, query, auth, body, fields, result',
    OPERATIONS,
    ids=['{} {}'.format(op[1], op[2]) for op in OPERATIONS],
)
def test_operation(service, client, call, method, path, query, auth, body, fields, result):
    answer = dict(fields, status='ok')
    service.answers.append((200, answer))
    got = call(client)
    request = service.requests[-1]
    assert (request.method, request.path, request.query) == (method, path, query)
    assert _auth_mode(request) == auth
    if body is None:
        assert request.body == b'' and 'Content-Type' not in request.headers
    else:
        assert request.json() == body and request.headers['Content-Type'] == 'application/json'
    if result is TRUE:
        assert got is True
    elif result is WHOLE:
        assert got == answer
    elif isinstance(result, str):
        assert got == fields[result]
    else:
        assert got == result

    # The answer is checked: an error answer raises with its fields.
    service.answers.append((200, {'status': 'error', 'code': 'nope', 'api_request_id': 'srv-9'}))
    with pytest.raises(errors.ClientError) as error:
        call(client)
    assert (error.value.code, error.value.request_id) == ('nope', 'srv-9')

    # return_raw hands the response back unchecked.
    service.answers.append((404, {'status': 'error'}))
    raw = call(client, return_raw=True)
    assert isinstance(raw, requests.Response) and raw.status_code == 404
    assert service.requests[-1].path == path


def test_every_operation_is_in_the_table():
    public = {name for name, value in vars(VaultClient).items() if callable(value) and not name.startswith('_')}
    helpers = {'get_client_version', 'create_native_client', 'validate_response', 'unpack_value', 'pack_value', 'ping'}
    called = set()
    for operation in OPERATIONS:
        called.update(set(operation[0].__code__.co_names) & public)
    assert called == public - helpers and len(called) == 30


def test_ping_is_unchecked_and_unauthenticated(service, client):
    service.answers.append((503, 'down'))
    response = client.ping()
    assert response.status_code == 503 and response.text == 'down'
    request = service.requests[0]
    assert (request.method, request.path, _auth_mode(request)) == ('GET', '/ping.html', NONE)
