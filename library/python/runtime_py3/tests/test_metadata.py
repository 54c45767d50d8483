"""The package-metadata finder (sitecustomize)."""

import importlib.abc
import importlib.metadata as md
import sys

import pytest

import __res
import sitecustomize

EMBEDDED = {'pytest', 'pluggy', 'iniconfig', 'py', 'attrs', 'packaging', 'six', 'PyYAML', 'requests',
            'urllib3', 'idna', 'charset-normalizer', 'chardet', 'protobuf', 'grpcio', 'aiohttp', 'yarl',
            'multidict', 'frozenlist', 'aiosignal', 'async-timeout', 'certifi'}


def test_module_is_built_in_and_created_once():
    assert 'sitecustomize' in sys.builtin_module_names
    assert md.MetadataPathFinder is sitecustomize.TorvaneMetadataFinder
    del sys.modules['sitecustomize']
    try:
        import sitecustomize as again
        assert again is sitecustomize
    finally:
        sys.modules['sitecustomize'] = sitecustomize


def test_distributions_are_the_stored_ones():
    names = {d.metadata['Name'] for d in md.distributions()}
    assert EMBEDDED <= names
    prefixes = [d.prefix for d in md.distributions()]
    assert prefixes == sorted(prefixes)
    assert {d.metadata['Name'] for d in md.distributions(path=['/nowhere'])} == names


@pytest.mark.parametrize('name, version', [
    ('certifi', '2019.7.1'),
    ('pytest', '7.2.1'),
    ('PyYAML', '6.0'),
    ('pyyaml', '6.0'),
    ('charset_normalizer', '3.0.1'),
    ('ASYNC.TIMEOUT', '4.0.2'),
])
def test_version(name, version):
    assert md.version(name) == version


def test_unknown_distribution():
    with pytest.raises(md.PackageNotFoundError) as e:
        md.distribution('No-Such_dist')
    assert e.value.args == ('No-Such_dist',)
    found = sitecustomize.TorvaneMetadataFinder.find_distributions(md.DistributionFinder.Context(name='nope'))
    with pytest.raises(md.PackageNotFoundError):
        next(found)


def test_distribution_reads_through_the_prefix():
    dist = md.distribution('six')
    assert isinstance(dist, sitecustomize.TorvaneDistribution)
    assert dist.prefix == 'contrib/python/six/.dist-info/'
    assert dist.locate_file('six.py') == 'contrib/python/six/.dist-info/six.py'
    assert dist.read_text('top_level.txt') == 'six\n'
    assert dist.read_text('') is None
    assert dist.read_text('RECORD') is None
    assert dist.files is None


def test_entry_points_and_requirements():
    eps = md.entry_points(group='console_scripts')
    assert 'pytest' in eps.names
    assert not md.entry_points(group='pytest11')
    assert any(r.startswith('pluggy') for r in md.requires('pytest'))
    assert 'yaml' in md.packages_distributions()


def test_resource_reader_is_registered():
    assert issubclass(__res._ResfsResourceReader, importlib.abc.ResourceReader)


def test_metadata_name_pattern():
    rx = sitecustomize.METADATA_NAME
    assert rx.search('Metadata-Version: 2.1\nName: foo \n').group(1) == 'foo '
    assert rx.search('Name:foo\n') is None
    assert rx.search('name: foo\n') is None
