import pytest

from corvith.type_info import extension as _extension
from corvith.type_info import typing as _typing


@pytest.fixture
def ti():
    return _typing


@pytest.fixture
def extension():
    return _extension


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


def test_kson_round_trip(ti):
    t = ti.Struct['a': ti.Optional[ti.List[ti.Int8]], 'b': ti.Decimal(10, 2)]
    for human in (False, True):
        data = ti.serialize_kson(t, human_readable=human)
        assert isinstance(data, bytes)
        assert ti.deserialize_kson(data) == t
    with pytest.raises(TypeError):
        ti.serialize_kson(5)


def _all_types(ti):
    """A type class of every kind the package builds."""
    primitives = [ti.Void, ti.Null, ti.Bool, ti.Int8, ti.Uint8, ti.Int16, ti.Uint16, ti.Int32, ti.Uint32, ti.Int64,
                  ti.Uint64, ti.Float, ti.Double, ti.String, ti.Utf8, ti.Kson, ti.Json, ti.Uuid, ti.Date,
                  ti.Datetime, ti.Timestamp, ti.Interval, ti.TzDate, ti.TzDatetime, ti.TzTimestamp]
    composites = [
        ti.Optional[ti.Int8],
        ti.List[ti.Optional[ti.Utf8]],
        ti.Dict[ti.String, ti.List[ti.Bool]],
        ti.Tuple[ti.Int8, ti.Null],
        ti.EmptyTuple,
        ti.EmptyStruct,
        ti.Struct['b': ti.Int8, 'a': ti.Bool, 'it\'s "é"': ti.Void],
        ti.Variant['x': ti.Int8, 'y': ti.Tagged[ti.String, 'url']],
        ti.Variant[ti.Int8, ti.Dict[ti.Int8, ti.Int8]],
        ti.Tagged[ti.Tagged[ti.Int8, 'inner'], ''],
        ti.Decimal(22, 9),
        ti.Decimal(10, 0),
        ti.Decimal(255, 255),
    ]
    return primitives + composites


def test_every_kind_round_trips_through_kson(ti):
    for t in _all_types(ti):
        for human in (False, True):
            back = ti.deserialize_kson(ti.serialize_kson(t, human))
            assert back == t, (str(t), human)
            assert str(back) == str(t)
    assert ti.deserialize_kson(ti.serialize_kson(ti.Bool)) is ti.Bool
    back = ti.deserialize_kson(ti.serialize_kson(ti.Optional[ti.Int8]))
    assert back == ti.Optional[ti.Int8] and back is not ti.Optional[ti.Int8] and back.item is ti.Int8


def test_kson_forms(ti):
    assert ti.serialize_kson(ti.Optional[ti.Int8]).hex() == (
        '7b0112747970655f6e616d653d01106f7074696f6e616c3b01086974656d3d0108696e74387d')
    assert ti.serialize_kson(ti.Int8, human_readable=True) == ti.serialize_kson(ti.Int8, True) == b'"int8"'
    text = ti.serialize_kson(ti.Struct['b': ti.Int8, 'a': ti.Bool], True).decode()
    assert text.index('"b"') < text.index('"a"')
    back = ti.deserialize_kson(text)
    assert [name for name, _ in back.items] == ['b', 'a']
    assert ti.deserialize_kson(text) == ti.deserialize_kson(text.encode())
    assert ti.deserialize_kson(ti.serialize_kson(ti.Variant['x': ti.Int8])).underlying == 'Struct'
    assert ti.deserialize_kson(ti.serialize_kson(ti.Variant[ti.Int8])).items == (ti.Int8,)


def _optional_chain(ti, levels):
    t = ti.Int8
    for _ in range(levels - 1):
        t = ti.Optional[t]
    return t


@pytest.mark.parametrize(
    'make, message',
    [
        (lambda ti: ti.serialize_kson(ti.Decimal(0, 0)), '"precision" must be greater than zero'),
        (lambda ti: ti.serialize_kson(_optional_chain(ti, 101)), 'types are nested too deep'),
        (lambda ti: b'', 'Deserialization failed: Invalid KSON at offset 0: Unexpected end of stream'),
        (lambda ti: b'{', "Invalid KSON at offset 1: Unpaired events: expected opening 'BeginStream' for 'EndStream', "
                          "but 'BeginMap' is found."),
        (lambda ti: b'12abc', 'Deserialization failed: Invalid KSON at offset 2: Unexpected "a" in numeric literal'),
    ],
)
def test_kson_that_does_not_read_back(ti, make, message):
    with pytest.raises(ValueError) as e:
        ti.deserialize_kson(make(ti))
    assert str(e.value).startswith('Deserialization failed: ')
    assert message in str(e.value)
    assert isinstance(e.value.__context__, RuntimeError)


def test_hundred_levels_read_back(ti):
    t = _optional_chain(ti, 100)
    assert ti.deserialize_kson(ti.serialize_kson(t)) == t
