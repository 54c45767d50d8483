"""The built-in certificate bundle, ssl's default trust and certifi."""

import ssl

import pytest

import __res


def test_builtin_cadata_is_read_once():
    first = ssl.builtin_cadata()
    assert first is ssl.builtin_cadata()
    assert first.isascii()
    assert first.count('-----BEGIN CERTIFICATE-----') > 100
    assert __res.find(b'/builtin/cacert').startswith(b'\n# ')


def test_default_context_trusts_only_the_bundle():
    ctx = ssl.create_default_context()
    certs = ctx.get_ca_certs()
    assert len(certs) == ssl.builtin_cadata().count('-----BEGIN CERTIFICATE-----')


def test_default_certs_rejects_a_bad_purpose():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    with pytest.raises(TypeError):
        ctx.load_default_certs('server')


def test_explicit_cafile_replaces_the_bundle(tmp_path):
    one = ssl.builtin_cadata().split('-----END CERTIFICATE-----')[0].rsplit('-----BEGIN', 1)[1]
    pem = tmp_path / 'one.pem'
    pem.write_text('-----BEGIN' + one + '-----END CERTIFICATE-----\n')
    ctx = ssl.create_default_context(cafile=str(pem))
    assert len(ctx.get_ca_certs()) == 1


def test_certifi_hands_out_the_bundle():
    import certifi
    import importlib.metadata
    assert certifi.__version__ == '2020.04.05.2'
    assert importlib.metadata.version('certifi') == '2019.7.1'
    where = certifi.where()
    assert callable(where)
    assert where() == (None, None, ssl.builtin_cadata())
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(where, cadata='ignored')
    assert len(ctx.get_ca_certs()) > 100


def test_http_clients_accept_the_callable_bundle():
    import certifi
    import requests.adapters
    from urllib3.connection import HTTPSConnection

    class Conn:
        pass

    conn = Conn()
    requests.adapters.HTTPAdapter().cert_verify(conn, 'https://example.invalid/', True, None)
    assert conn.ca_certs is certifi.where()
    https = HTTPSConnection('example.invalid')
    https.set_cert(ca_certs=certifi.where())
    assert https.ca_certs is certifi.where()


@pytest.mark.parametrize('module_file, source_root, expected', [
    ('library/python/certifi/certifi/source.py', b'/src/root', '/src/root'),
    ('library/python/certifi/certifi/source.py', None, None),
    ('/abs/tree/library/python/certifi/certifi/source.py', None, '/abs/tree'),
])
def test_source_bundle_lies_in_the_source_tree(monkeypatch, module_file, source_root, expected):
    from certifi import source
    monkeypatch.setattr(source, '__file__', module_file)
    monkeypatch.setattr(__res, 'K_PYTHON_SOURCE_ROOT', source_root)
    assert source._source_root() == expected
