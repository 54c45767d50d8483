import sys
import types

import pytest

try:
    import corvith.type_info.bindings  # noqa: F401

    NATIVE = True
except ImportError:
    NATIVE = False


def _fake_bindings():
    """A structural stand-in for the native bindings: checks the Python layer
    until the native module is built in."""

    class WrappedType(object):
        def __init__(self, *desc):
            self.desc = desc

    def _maker(*desc):
        return lambda: WrappedType(*desc)

    fake = types.ModuleType('corvith.type_info.bindings')
    for name in ('bool', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64', 'float',
                 'double', 'string', 'utf8', 'kson', 'json', 'uuid', 'date', 'datetime', 'timestamp', 'interval',
                 'tz_date', 'tz_datetime', 'tz_timestamp', 'void', 'null'):
        setattr(fake, 'make_' + name, _maker(name))

    def _uint8(value):
        if value < 0:
            raise OverflowError("can't convert negative value to uint8_t")
        if value > 255:
            raise OverflowError('value too large to convert to uint8_t')
        return value

    def make_decimal(precision, scale):
        precision, scale = _uint8(precision), _uint8(scale)
        if scale > precision:
            raise RuntimeError('scale exceeds precision')
        return WrappedType('decimal', precision, scale)

    fake.WrappedType = WrappedType
    fake.make_optional = lambda item: WrappedType('optional', item.desc)
    fake.make_list = lambda item: WrappedType('list', item.desc)
    fake.make_dict = lambda k, v: WrappedType('dict', k.desc, v.desc)
    fake.make_tuple = lambda items: WrappedType('tuple', tuple(i.desc for i in items))
    fake.make_struct = lambda items: WrappedType('struct', tuple((n, t.desc) for n, t in items))
    fake.make_variant = lambda u: WrappedType('variant', u.desc)
    fake.make_tagged = lambda item, tag: WrappedType('tagged', item.desc, tag)
    fake.make_decimal = make_decimal
    fake.are_equal = lambda a, b: a.desc == b.desc
    fake.serialize_kson = fake.deserialize_kson = None
    return fake


_MODULES = ('corvith.type_info.bindings', 'corvith.type_info.extension', 'corvith.type_info.typing')


@pytest.fixture(scope='module')
def modules():
    """(extension, typing); with the stand-in, nothing of it outlives this module's tests."""
    if NATIVE:
        from corvith.type_info import extension, typing
        yield extension, typing
        return
    saved = {name: sys.modules.pop(name, None) for name in _MODULES}
    sys.modules['corvith.type_info.bindings'] = _fake_bindings()
    try:
        import corvith.type_info.extension as extension
        import corvith.type_info.typing as typing
        yield extension, typing
    finally:
        for name in _MODULES:
            sys.modules.pop(name, None)
            if saved[name] is not None:
                sys.modules[name] = saved[name]
        import corvith.type_info as package
        for attr in ('bindings', 'extension', 'typing'):
            if getattr(package, attr, None) is not None and saved['corvith.type_info.' + attr] is None:
                delattr(package, attr)


@pytest.fixture
def ti(modules):
    return modules[1]


@pytest.fixture
def extension(modules):
    return modules[0]


@pytest.mark.parametrize(
    'make, text',
    [
        (lambda ti: ti.Struct['a': ti.Int8, "it's": ti.Optional[ti.String]], "Struct<'a':Int8,'it\\'s':Optional<String>>"),
        (lambda ti: ti.Dict[ti.String, ti.List[ti.Uint64]], 'Dict<String,List<Uint64>>'),
        (lambda ti: ti.Tuple[ti.Int8, ti.Bool], 'Tuple<Int8,Bool>'),
        (lambda ti: ti.Tuple[ti.Int8], 'Tuple<Int8>'),
        (lambda ti: ti.Variant['x': ti.Int8], "Variant<'x':Int8>"),
        (lambda ti: ti.Variant[ti.Int8, ti.Utf8], 'Variant<Int8,Utf8>'),
        (lambda ti: ti.Tagged[ti.Int8, 'back\\slash'], "Tagged<Int8,'back\\\\slash'>"),
        (lambda ti: ti.Decimal(10, 2), 'Decimal(10,2)'),
        (lambda ti: ti.Decimal[10, 2], 'Decimal(10,2)'),
        (lambda ti: ti.EmptyTuple, 'Tuple<>'),
        (lambda ti: ti.EmptyStruct, 'Struct<>'),
        (lambda ti: ti.TzTimestamp, 'TzTimestamp'),
    ],
)
def test_texts(ti, make, text):
    t = make(ti)
    assert str(t) == text == t.show()
    assert ti.is_valid_type(t) and hasattr(t, 'cpp_type')


def test_attributes(ti, extension):
    s = ti.Struct['a': ti.Int8, 'b': ti.String]
    assert s.name == 'Struct' and s.items == (('a', ti.Int8), ('b', ti.String))
    d = ti.Dict[ti.Int8, ti.String]
    assert (d.key, d.value, d.payload) == (ti.Int8, ti.String, ti.String)
    o = ti.Optional[ti.Int8]
    assert o.name == 'Optional' and o.item is ti.Int8
    tagged = ti.Tagged[ti.Int8, 'tag']
    assert (tagged.item, tagged.base, tagged.tag) == (ti.Int8, ti.Int8, 'tag')
    assert ti.Variant['a': ti.Int8].underlying == 'Struct' and ti.Variant[ti.Int8].underlying == 'Tuple'
    dec = ti.Decimal(10, 2)
    assert (dec.name, dec.precision, dec.scale) == ('Decimal', 10, 2)
    assert ti.Int8.name == 'Int8' and not ti.is_valid_type(ti.Optional) and not ti.is_valid_type(5)
    assert set(extension._PRIMITIVE_TYPES) == {
        'Bool', 'Int8', 'Uint8', 'Int16', 'Uint16', 'Int32', 'Uint32', 'Int64', 'Uint64', 'Float', 'Double',
        'String', 'Utf8', 'Kson', 'Json', 'Uuid', 'Date', 'Datetime', 'Timestamp', 'Interval', 'TzDate',
        'TzDatetime', 'TzTimestamp', 'Void', 'Null'}


def test_equality(ti, extension):
    assert ti.Optional[ti.Int8] == ti.Optional[ti.Int8]
    assert ti.Optional[ti.Int8] != ti.List[ti.Int8]
    assert ti.Int8 != ti.Optional[ti.Int8] and ti.Optional[ti.Int8] != ti.Int8
    assert ti.Decimal(10, 2) == ti.Decimal[10, 2]
    assert ti.are_types_equal(ti.List[ti.Int8], ti.List[ti.Int8])
    assert ti.are_types_equal(ti.Int8, ti.Int8) and not ti.are_types_equal(ti.Int8, ti.Int16)
    assert ti.Struct['a': ti.Int8] != ti.Struct['b': ti.Int8]
    assert {ti.Int8: 1}[ti.Int8] == 1
    assert ti.Optional[ti.Int8] != 5
    with pytest.raises(ValueError, match='Expected type, but got'):
        ti.are_types_equal(ti.List[ti.Int8], 5)
    custom = extension.make_primitive_type('Custom')
    assert not hasattr(custom, 'cpp_type')
    no_native = ti.Optional[custom]
    assert not hasattr(no_native, 'cpp_type') and str(no_native) == 'Optional<Custom>'
    assert no_native != ti.Optional[ti.Int8]
    with pytest.raises(ValueError, match='Cannot compare types without "cpp_type" attribute: Optional<Custom> and List<Custom>'):
        no_native == ti.List[custom]  # noqa: B015


@pytest.mark.parametrize(
    'make, error, message',
    [
        (lambda ti: ti.Dict[ti.Int8], ValueError, 'Expected two types in Dict, but got <type: '),
        (lambda ti: ti.Dict[ti.Int8, 5], ValueError, "Expected type, but got <type: <class 'int'>>: 5"),
        (lambda ti: ti.Struct['a': ti.Int8, 'a': ti.String], ValueError, 'Duplicate fields are not allowed: a'),
        (lambda ti: ti.Struct['': ti.Int8], ValueError, 'Empty field name is not allowed'),
        (lambda ti: ti.Struct[b'a': ti.Int8], ValueError, 'Name of struct field must be UTF-8, got'),
        (lambda ti: ti.Struct[ti.Int8], ValueError, 'Expected slice in form of field:type, but got'),
        (lambda ti: ti.Struct['a': ti.Int8:1], ValueError, 'Expected slice in form of field:type, but got'),
        (lambda ti: ti.Tagged[ti.Int8], ValueError, 'Expected type and tag, but got'),
        (lambda ti: ti.Tagged[ti.Int8, b'tag'], ValueError, 'Tag must be UTF-8, got'),
        (lambda ti: ti.Decimal[10], ValueError, 'Expected precision and scale integer parameters'),
        (lambda ti: ti.Decimal('10', 2), ValueError, "Expected integer, but got <type: <class 'str'>>: '10'"),
        (lambda ti: ti.Decimal(-1, 0), OverflowError, "can't convert negative value to uint8_t"),
        (lambda ti: ti.Decimal(256, 0), OverflowError, 'value too large to convert to uint8_t'),
        (lambda ti: ti.Optional(ti.Int8), TypeError, "Using '()' is not allowed; maybe you meant '[]'"),
        (lambda ti: ti.Int8(), TypeError, "Using '()' is not allowed"),
        (lambda ti: ti.Optional[5], ValueError, 'Expected type, but got'),
    ],
)
def test_errors(ti, make, error, message):
    with pytest.raises(error) as e:
        make(ti)
    assert message in str(e.value)


def test_helpers(extension):
    assert extension.quote_string("it's \\ ok") == "'it\\'s \\\\ ok'"
    assert extension._with_type(5) == "<type: <class 'int'>>: 5"
    assert extension._is_utf8('x') and not extension._is_utf8(b'x')
    with pytest.raises(AssertionError, match='Name of primitive type must be UTF-8'):
        extension.make_primitive_type(b'Bytes')
    assert str(extension.make_primitive_type('Shown', show=lambda: 'custom')) == 'custom'


@pytest.mark.skipif(not NATIVE, reason='needs the native type-info bindings')
def test_kson_round_trip(ti):
    t = ti.Struct['a': ti.Optional[ti.List[ti.Int8]], 'b': ti.Decimal(10, 2)]
    for human in (False, True):
        data = ti.serialize_kson(t, human_readable=human)
        assert isinstance(data, bytes)
        assert ti.deserialize_kson(data) == t
    with pytest.raises(TypeError):
        ti.serialize_kson(5)
