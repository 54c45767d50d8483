import os

import pytest

import kenv


@pytest.fixture
def files(tmp_path, monkeypatch):
    monkeypatch.setattr(kenv, '_ENV_FILE_PREFIX', str(tmp_path / 'environment.'))
    for var in ('KENV_TYPE', 'KENV_NAME'):
        monkeypatch.delenv(var, raising=False)
    return tmp_path


def test_load_defaults_and_sources(files, monkeypatch):
    assert kenv._load('type', 'development') == 'development'
    assert os.environ['KENV_TYPE'] == 'development'

    (files / 'environment.name').write_text('  intranet\n')
    assert kenv._load('name', 'localhost') == 'intranet'
    assert os.environ['KENV_NAME'] == 'intranet'

    monkeypatch.setenv('KENV_NAME', 'beta')
    assert kenv._load('name', 'localhost') == 'beta'
    # an empty variable counts as unset
    monkeypatch.setenv('KENV_NAME', '')
    assert kenv._load('name', 'localhost') == 'intranet'

    (files / 'environment.type').write_text(' \n\t')
    monkeypatch.delenv('KENV_TYPE')
    assert kenv._load('type', 'development') == ''
    assert os.environ['KENV_TYPE'] == ''


def test_import_time_values():
    assert kenv.__all__ == []
    assert kenv.type == os.environ['KENV_TYPE']
    assert kenv.name == os.environ['KENV_NAME']


@pytest.fixture
def env(monkeypatch):
    def set_values(type_=None, name=None):
        if type_ is not None:
            monkeypatch.setattr(kenv, 'type', type_)
        if name is not None:
            monkeypatch.setattr(kenv, 'name', name)

    return set_values


@pytest.mark.parametrize(
    'value, available, fallback, expected',
    [
        ('testing.feature', ['testing', 'production'], False, 'testing'),
        ('testing.feature', ['testing.feature', 'testing'], False, 'testing.feature'),
        ('development', ['production', 'stable'], True, 'production'),
        ('preprod', {'prestable', 'production'}, True, 'prestable'),
        ('stress', ['production', 'prestable'], True, 'prestable'),
        ('datatesting', ['other'], True, 'other'),
        # the exact value's fall-backs come before any shorter prefix
        ('testing.x', ['testing', 'stable'], True, 'testing'),
        ('development.x', ['development', 'testing'], True, 'development'),
        ('production.x', ['stable'], True, 'stable'),
    ],
)
def test_choose_type(env, value, available, fallback, expected):
    env(type_=value)
    assert kenv.choose_type(available, fallback=fallback) == expected


@pytest.mark.parametrize(
    'value, available, fallback',
    [
        ('development', ['production', 'stable'], False),
        ('', ['', 'production'], False),
        ('', ['production'], True),
        ('custom', ['production'], True),
    ],
)
def test_choose_fails(env, value, available, fallback):
    env(type_=value, name=value)
    with pytest.raises(ValueError, match='No environment is available'):
        kenv.choose_type(available, fallback=fallback)
    with pytest.raises(ValueError, match='No environment is available'):
        kenv.choose_name(available, fallback=fallback)


def test_chains_and_separators(env):
    env(type_='a.b.c', name='x/y')
    assert list(kenv.chain_type()) == ['a.b.c', 'a.b', 'a']
    assert list(kenv.chain_name('/')) == ['x/y', 'x']
    assert list(kenv.chain_name('')) == ['x/y']
    assert kenv.choose_name(['x'], separator='/') == 'x'


def test_choose_by_dict(env):
    env(type_='development', name='intranet.dc1')
    assert kenv.choose_kw(production=1, development=2) == 2
    assert kenv.choose({'production': 1, 'stable': 2}) == 1
    assert kenv.choose_key_by_name({'intranet': 'i', 'other': 'o'}) == 'i'
    assert kenv.choose_key_by_type({'testing': 't'}, fallback=True) == 't'
    with pytest.raises(ValueError):
        kenv.choose_key_by_type({'testing': 't'})
    env(type_='stress')
    assert kenv.choose_kw(production=1, development=2) == 1
    env(type_='a/b')
    assert kenv.choose_kw(a=1, separator='/') == 1
    with pytest.raises(TypeError):
        kenv.choose({'a': 1}, False)
