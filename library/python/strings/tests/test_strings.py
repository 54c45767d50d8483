import io
import logging
import sys

import pytest

import library.python.strings as strings
import library.python.strings.strings as native


def test_package_reexports():
    names = [
        'DEFAULT_ENCODING', 'ENCODING_ERRORS_POLICY', 'encode', 'ensure_str_deep', 'fs_encoding',
        'get_stream_encoding', 'guess_default_encoding', 'left_strip', 'locale_encoding',
        'stringize_deep', 'to_basestring', 'to_str', 'to_unicode', 'unicodize_deep',
    ]
    for name in names:
        assert getattr(strings, name) is getattr(native, name)
    assert strings.DEFAULT_ENCODING == 'utf-8'
    assert strings.ENCODING_ERRORS_POLICY == 'replace'
    assert native.to_text is native.to_basestring
    assert native.logger.name == 'library.python.strings.strings'


class _Unprintable(object):
    def __init__(self, errors):
        self.errors = list(errors)

    def __str__(self):
        if self.errors:
            raise self.errors.pop(0)
        return 'fine'

    def __repr__(self):
        return 'R'


def _decode_error():
    return UnicodeDecodeError('utf-8', b'\xff', 0, 1, 'bad')


def _encode_error():
    return UnicodeEncodeError('ascii', '\xe9', 0, 1, 'bad')


@pytest.mark.parametrize(
    'fn, args, kwargs, expected',
    [
        (strings.left_strip, ('prefix_name', 'prefix_'), {}, 'name'),
        (strings.left_strip, ('prefix_name', 'other'), {}, 'prefix_name'),
        (strings.left_strip, ('prefix_name', ''), {}, 'prefix_name'),
        (strings.left_strip, (b'abc', b'a'), {}, b'bc'),
        (strings.left_strip, (), {'el': 'abc', 'prefix': 'ab'}, 'c'),
        (strings.to_unicode, (b'a\xffb',), {}, 'a\ufffdb'),
        (strings.to_unicode, (5,), {}, '5'),
        (strings.to_unicode, (b'\xe9',), {'from_enc': 'latin-1'}, '\xe9'),
        (strings.to_str, ('\xe9', 'ascii'), {}, b'?'),
        (strings.to_str, (b'\xe9',), {'to_enc': 'ascii'}, b'\xe9'),
        (strings.to_str, (b'\xe9',), {'from_enc': 'latin-1', 'to_enc': 'utf-8'}, b'\xc3\xa9'),
        (strings.to_str, (b'\xe9', 'latin-1', 'latin-1'), {}, b'\xe9'),
        (strings.to_str, (3,), {}, b'\x00\x00\x00'),
        (strings.to_str, (bytearray(b'xy'),), {}, b'xy'),
        (strings.to_str, ([65, 66],), {}, b'AB'),
        (strings.to_basestring, (5,), {}, '5'),
        (strings.to_basestring, (_Unprintable([_decode_error()]),), {}, 'fine'),
        (strings.to_basestring, (_Unprintable([_decode_error(), _encode_error()]),), {}, 'R'),
        (strings.encode, (b'a\xffb', 'utf-8'), {}, b'ab'),
        (strings.encode, ('\xe9',), {}, b'\xc3\xa9'),
    ],
)
def test_conversions(fn, args, kwargs, expected):
    result = fn(*args, **kwargs)
    assert result == expected
    assert type(result) is type(expected)


def test_identity_and_errors():
    text = 'some text'
    data = b'some bytes'
    assert strings.to_unicode(text) is text
    assert strings.to_basestring(text) is text
    assert strings.to_basestring(data) is data
    assert strings.to_str(data, to_enc='ascii') is data
    with pytest.raises(LookupError):
        strings.to_unicode(b'x', 'no-such-encoding')
    with pytest.raises(TypeError):
        strings.to_str(object())
    with pytest.raises(UnicodeEncodeError):
        strings.encode('\xe9', 'ascii')
    with pytest.raises(AttributeError):
        strings.encode(5)
    with pytest.raises(RuntimeError):
        strings.to_basestring(_Unprintable([RuntimeError()]))
    # an encoding error on the second attempt is the only one turned into repr
    with pytest.raises(UnicodeDecodeError):
        strings.to_basestring(_Unprintable([_decode_error(), _decode_error()]))


class _ListSub(list):
    pass


class _DictSub(dict):
    pass


@pytest.mark.parametrize(
    'fn, value, expected',
    [
        (strings.unicodize_deep, {b'k': [b'v', 1, None]}, {'k': ['v', 1, None]}),
        (strings.unicodize_deep, (b'a', [b'b']), ('a', ['b'])),
        (strings.unicodize_deep, _ListSub([b'a']), ['a']),
        (strings.unicodize_deep, _DictSub({b'a': b'b'}), {'a': 'b'}),
        (strings.unicodize_deep, {2: b'x'}, {'2': 'x'}),
        (strings.unicodize_deep, {1, 2}, {1, 2}),
        (strings.unicodize_deep, None, None),
        (strings.stringize_deep, {'k': ('\xe9', b'\xff')}, {b'k': (b'\xc3\xa9', b'\xff')}),
        (strings.stringize_deep, {2: 'x'}, {b'\x00\x00': b'x'}),
        (strings.ensure_str_deep, [b'a', 'b', 3], ['a', 'b', 3]),
    ],
)
def test_deep(fn, value, expected):
    result = fn(value)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(value, dict):
        assert type(result) is dict


def test_deep_strict_and_keys():
    with pytest.raises(TypeError, match='unsupported type'):
        strings.unicodize_deep({b'k': [b'v', 1]}, relaxed=False)
    with pytest.raises(TypeError):
        strings.ensure_str_deep({2: 'x'})
    with pytest.raises(UnicodeDecodeError):
        strings.ensure_str_deep([b'\xff'])
    assert strings.stringize_deep(['\xe9'], enc='latin-1') == [b'\xe9']
    assert strings.unicodize_deep([b'\xe9'], 'latin-1') == ['\xe9']
    nested = []
    nested.append(nested)
    with pytest.raises(RecursionError):
        strings.unicodize_deep(nested)


def test_deep_looks_up_converter_at_call(monkeypatch):
    monkeypatch.setattr(native, 'to_unicode', lambda x, enc: 'X')
    assert strings.unicodize_deep([b'a', b'b']) == ['X', 'X']


class _Stream(object):
    def __init__(self, encoding):
        self.encoding = encoding


def test_get_stream_encoding():
    for encoding, expected in [(None, 'utf-8'), ('no-such-codec', 'utf-8'), ('latin-1', 'latin-1'), ('', 'utf-8')]:
        stream = _Stream(encoding)
        assert strings.get_stream_encoding(stream) == expected
        # memoized per stream object
        stream.encoding = 'cp1251'
        assert strings.get_stream_encoding(stream) == expected
    assert strings.get_stream_encoding(_Stream('cp1251')) == 'cp1251'
    with pytest.raises(AttributeError):
        strings.get_stream_encoding(object())
    assert strings.get_stream_encoding(io.StringIO()) == 'utf-8'


class _FakeLocale(object):
    def __init__(self, result):
        self.result = result

    def getdefaultlocale(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


@pytest.mark.parametrize(
    'result, expected, level',
    [
        (('en_US', 'ISO8859-1'), 'ISO8859-1', None),
        ((None, None), None, None),
        (('en_US', ''), '', None),
        (('xx', 'no-such-codec'), None, logging.DEBUG),
        (ValueError('unknown locale: xx'), None, logging.WARNING),
    ],
)
def test_locale_encoding_body(monkeypatch, caplog, result, expected, level):
    monkeypatch.setattr(native, 'locale', _FakeLocale(result))
    caplog.set_level(logging.DEBUG, logger='library.python.strings.strings')
    assert native.locale_encoding.__wrapped__() == expected
    records = [r for r in caplog.records if r.name == 'library.python.strings.strings']
    if level is None:
        assert not records
    else:
        assert [r.levelno for r in records] == [level]
        assert records[0].getMessage().startswith('Cannot get system locale: ')


def test_locale_encoding_other_errors_propagate(monkeypatch):
    monkeypatch.setattr(native, 'locale', _FakeLocale(RuntimeError('boom')))
    with pytest.raises(RuntimeError):
        native.locale_encoding.__wrapped__()


def test_guess_default_encoding(monkeypatch):
    monkeypatch.setattr(native, 'locale_encoding', lambda: None)
    assert strings.guess_default_encoding() == 'utf-8'
    monkeypatch.setattr(native, 'locale_encoding', lambda: 'koi8-r')
    assert strings.guess_default_encoding() == 'koi8-r'
    assert strings.locale_encoding() is strings.locale_encoding()
    assert strings.fs_encoding() == sys.getfilesystemencoding()


@pytest.mark.parametrize(
    'environ, expected_locale, expected_guess',
    [
        ({}, None, 'utf-8'),
        ({'LANG': 'en_US.ISO8859-1'}, 'ISO8859-1', 'ISO8859-1'),
        ({'LANG': 'en_US.ISO8859-1', 'LC_ALL': 'ru_RU.KOI8-R'}, 'KOI8-R', 'KOI8-R'),
        ({'LANGUAGE': 'xx_YY.no-such-codec'}, None, 'utf-8'),
    ],
)
def test_locale_from_environment(monkeypatch, environ, expected_locale, expected_guess):
    for name in ('LC_ALL', 'LC_CTYPE', 'LANG', 'LANGUAGE'):
        monkeypatch.delenv(name, raising=False)
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    # the memoized answer is fixed for the process: check the unwrapped body
    monkeypatch.setattr(native, 'locale_encoding', native.locale_encoding.__wrapped__)
    assert strings.guess_default_encoding() == expected_guess
    assert native.locale_encoding() == expected_locale
