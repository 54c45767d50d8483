"""The stable resource API library.python.resource."""

import library.python.resource as resource


def test_iterkeys_text_and_bytes():
    text = list(resource.iterkeys())
    raw = list(resource.iterkeys(b''))
    assert [k.encode() for k in text] == raw
    ns = list(resource.iterkeys('py/namespace/', strip_prefix=True))
    assert any(k.endswith('/library/python/resource') for k in ns)
    assert all(isinstance(k, str) and not k.startswith('py/') for k in ns)


def test_iteritems_and_itervalues():
    items = dict(resource.iteritems('resfs/file/library/python/certifi/', strip_prefix=True))
    assert items['.dist-info/top_level.txt'] == b'certifi\n'
    values = list(resource.itervalues(b'resfs/file/library/python/certifi/'))
    assert b'certifi\n' in values


def test_find():
    assert resource.find('PY_MAIN') == resource.find(b'PY_MAIN')
    assert resource.find('no/such/key') is None


def test_resfs_file_exists():
    assert resource.resfs_file_exists('py/library/python/resource/__init__.py')
    assert resource.resfs_file_exists(b'py/library/python/resource/__init__.py.vqpyc3')
    assert not resource.resfs_file_exists('PY_MAIN')


def test_resfs_files():
    assert resource.resfs_files('library/python/certifi/') == [
        'library/python/certifi/.dist-info/METADATA', 'library/python/certifi/.dist-info/top_level.txt']
    assert resource.resfs_files(b'library/python/certifi/') == [
        b'library/python/certifi/.dist-info/METADATA', b'library/python/certifi/.dist-info/top_level.txt']


def test_namespace_record_of_the_package():
    records = dict(resource.iteritems('py/namespace/'))
    assert b'library.python.resource.' in [v for k, v in records.items() if k.endswith('/library/python/resource')]
