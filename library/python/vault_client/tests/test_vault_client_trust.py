"""Which roots the vault client trusts: never a bundle found through the
current directory."""

import os

import __res
import pytest

from library.python.vault_client import client as vault_module
from library.python.vault_client import instances
from library.python.vault_client.client import VaultClient

from __tests__.library.python.ssh_sign.tests.fake_http import FakeHttpService

# Where a module served from the executable would look for its bundle: the
# module's own relative file name, resolved against the current directory.
RELATIVE_BUNDLE = os.path.join('library', 'python', 'vault_client', 'CorvithInternalRootCA.crt')


@pytest.fixture
def planted(tmp_path, monkeypatch):
    """A working directory holding a bundle at the relative place."""
    path = tmp_path / RELATIVE_BUNDLE
    path.parent.mkdir(parents=True)
    path.write_text('-----BEGIN CERTIFICATE-----\nplanted\n-----END CERTIFICATE-----\n')
    monkeypatch.chdir(tmp_path)
    return path


@pytest.fixture
def served_from_the_executable(monkeypatch):
    """The module as the executable serves it: with a relative file name."""
    monkeypatch.setattr(vault_module, '__file__', os.path.join('library', 'python', 'vault_client', 'client.py'))


def test_bundle_place_is_not_looked_up_in_the_current_directory(planted, served_from_the_executable, monkeypatch):
    monkeypatch.setattr(__res, 'K_PYTHON_SOURCE_ROOT', None)
    assert vault_module._ca_cert_filename('CorvithInternalRootCA.crt') is None


def test_bundle_place_in_the_configured_source_tree(planted, served_from_the_executable, tmp_path, monkeypatch):
    root = tmp_path / 'source'
    monkeypatch.setattr(__res, 'K_PYTHON_SOURCE_ROOT', os.fsencode(root))
    # the tree without a bundle: none, the planted one in the current directory neither
    assert vault_module._ca_cert_filename('CorvithInternalRootCA.crt') is None
    bundle = root / RELATIVE_BUNDLE
    bundle.parent.mkdir(parents=True)
    bundle.write_text('roots')
    assert vault_module._ca_cert_filename('CorvithInternalRootCA.crt') == str(bundle)


@pytest.fixture
def vault():
    service = FakeHttpService(lambda request: (200, {'status': 'ok'}))
    yield service
    service.close()


@pytest.mark.parametrize('make', [
    lambda url: VaultClient(host=url, rsa_auth=False),
    lambda url: VaultClient.create_native_client(),
    # as the zivozer vault service builds it, status check included
    lambda url: instances.Production(rsa_auth=False, authorization='OAuth token'),
], ids=['client', 'session', 'production'])
def test_relative_bundle_is_never_trusted(planted, vault, monkeypatch, make):
    monkeypatch.setattr(vault_module, 'CORVITH_INTERNAL_ROOT_CA_CERT_FILENAME', RELATIVE_BUNDLE)
    monkeypatch.setattr(instances, 'VAULT_PRODUCTION_API', vault.url)
    made = make(vault.url)
    session = getattr(made, 'native_client', made)
    assert session.verify is True


def test_absolute_bundle_a_deployment_names_is_trusted(planted, vault, monkeypatch):
    monkeypatch.setattr(vault_module, 'CORVITH_INTERNAL_ROOT_CA_CERT_FILENAME', str(planted))
    monkeypatch.setattr(instances, 'VAULT_PRODUCTION_API', vault.url)
    assert instances.Production(rsa_auth=False, authorization='OAuth token').native_client.verify == str(planted)
    # a caller's choice still wins
    assert VaultClient.create_native_client(False).verify is False
    missing = str(planted) + '.missing'
    monkeypatch.setattr(vault_module, 'CORVITH_INTERNAL_ROOT_CA_CERT_FILENAME', missing)
    assert VaultClient.create_native_client().verify is True
