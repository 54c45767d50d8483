import copy
import pickle
import sys

import pytest

from corvith.type_info import bindings as b
from corvith.type_info import typing as ti


PRIMITIVE_MAKERS = [
    'make_bool', 'make_int8', 'make_uint8', 'make_int16', 'make_uint16', 'make_int32', 'make_uint32', 'make_int64',
    'make_uint64', 'make_float', 'make_double', 'make_string', 'make_utf8', 'make_kson', 'make_json', 'make_uuid',
    'make_date', 'make_datetime', 'make_timestamp', 'make_interval', 'make_tz_date', 'make_tz_datetime',
    'make_tz_timestamp', 'make_void', 'make_null',
]


def test_module_surface():
    import corvith.type_info.bindings as again
    assert again is b is sys.modules['corvith.type_info.bindings']
    names = {name for name in dir(b) if not (name.startswith('__') and name != '__test__')}
    assert names == set(PRIMITIVE_MAKERS) | {
        'WrappedType', 'six', 'make_optional', 'make_list', 'make_dict', 'make_tuple', 'make_struct', 'make_variant',
        'make_tagged', 'make_decimal', 'are_equal', 'serialize_kson', '_cpp_to_python_type', 'deserialize_kson',
        '__test__'}
    assert b.__test__ == {}
    assert b.make_dict.__module__ == 'corvith.type_info.bindings'


def test_wrappers_are_opaque_and_compared_by_are_equal():
    for name in PRIMITIVE_MAKERS:
        w = getattr(b, name)()
        assert isinstance(w, b.WrappedType) and b.are_equal(w, w)
    assert b.make_bool() is not b.make_bool() and b.make_bool() != b.make_bool()
    assert b.are_equal(b.make_bool(), b.make_bool())
    assert not b.are_equal(b.make_optional(b.make_int8()), b.make_int8())
    assert b.are_equal(type1=b.make_int8(), type2=b.make_int8())
    for w in (b.WrappedType(), b.WrappedType(1, x=2)):
        with pytest.raises(TypeError):
            b.make_optional(w)

    class Sub(b.WrappedType):
        pass

    assert isinstance(Sub(), b.WrappedType)
    for action in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError, match='self.t cannot be converted to a Python object for pickling'):
            action(b.make_int8())


@pytest.mark.parametrize(
    'call, error, message',
    [
        (lambda: b.make_bool(1), TypeError, None),
        (lambda: b.make_optional(), TypeError, None),
        (lambda: b.make_optional(item=b.make_bool()), TypeError, None),
        (lambda: b.make_dict(b.make_bool()), TypeError, 'make_dict() takes exactly 2 positional arguments (1 given)'),
        (lambda: b.make_dict(b.make_bool(), b.make_bool(), b.make_bool()), TypeError,
         'make_dict() takes exactly 2 positional arguments (3 given)'),
        (lambda: b.make_dict(value=b.make_bool()), TypeError,
         'make_dict() takes exactly 2 positional arguments (0 given)'),
        (lambda: b.make_dict(b.make_bool(), value=b.make_bool(), key=b.make_bool()), TypeError,
         "make_dict() got multiple values for keyword argument 'key'"),
        (lambda: b.make_dict(b.make_bool(), b.make_bool(), x=1), TypeError,
         "make_dict() got an unexpected keyword argument 'x'"),
        (lambda: b.make_dict(b.make_bool(), b.make_bool(), **{'key': 1, 'value': 2, 'x': 3}), TypeError,
         'make_dict() got multiple values for keyword argument'),
        (lambda: b.make_decimal(1), TypeError, 'make_decimal() takes exactly 2 positional arguments (1 given)'),
        (lambda: b.serialize_kson(), TypeError, 'serialize_kson() takes at least 1 positional argument (0 given)'),
        (lambda: b.serialize_kson(ti.Int8, True, 3), TypeError,
         'serialize_kson() takes at most 2 positional arguments (3 given)'),
        (lambda: b.make_list(None), TypeError, 'Cannot convert NoneType to corvith.type_info.bindings.WrappedType'),
        (lambda: b.make_list(ti.Int8), TypeError, 'Cannot convert'),
        (lambda: b.make_tuple(5), TypeError, None),
        (lambda: b.make_tuple([b.make_bool(), 5]), TypeError, 'Cannot convert int'),
        (lambda: b.make_tuple([b.WrappedType()]), TypeError, None),
        (lambda: b.make_struct([('a', b.make_int8(), 1)]), ValueError, 'too many values to unpack (expected 2)'),
        (lambda: b.make_struct([('a',)]), ValueError, 'need more than 1 value to unpack'),
        (lambda: b.make_struct([()]), ValueError, 'need more than 0 values to unpack'),
        (lambda: b.make_struct([iter(['a'])]), ValueError, 'need more than 1 value to unpack'),
        (lambda: b.make_struct([iter(['a', b.make_int8(), 3])]), ValueError, 'too many values to unpack (expected 2)'),
        (lambda: b.make_struct([5]), TypeError, None),
        (lambda: b.make_struct([(1, b.make_int8())]), TypeError, "not expecting type '<class 'int'>'"),
        (lambda: b.make_struct([(bytearray(b'a'), b.make_int8())]), TypeError,
         "not expecting type '<class 'bytearray'>'"),
        (lambda: b.make_struct([('\ud800', b.make_int8())]), UnicodeEncodeError, None),
        (lambda: b.make_struct([('a', b.make_int8()), (b'a', b.make_bool())]), RuntimeError,
         "duplicate struct item 'a'"),
        (lambda: b.make_variant(b.make_int8()), RuntimeError,
         'variants can only contain structs and tuples, got Int8 instead'),
        (lambda: b.make_variant(b.make_tuple([])), RuntimeError, 'variant should contain at least one alternative'),
        (lambda: b.make_tagged(b.make_int8(), 5), TypeError, "not expecting type '<class 'int'>'"),
        (lambda: b.make_tagged(None, 5), TypeError, "not expecting type '<class 'int'>'"),
        (lambda: b.make_decimal(256, 1), OverflowError, 'value too large to convert to uint8_t'),
        (lambda: b.make_decimal(-1, 0), OverflowError, "can't convert negative value to uint8_t"),
        (lambda: b.make_decimal(-1, 300), OverflowError, "can't convert negative value to uint8_t"),
        (lambda: b.make_decimal(2 ** 64, 0), OverflowError, 'Python int too large to convert to C unsigned long'),
        (lambda: b.make_decimal('10', 2), TypeError, 'an integer is required'),
        (lambda: b.make_decimal(10, 11), RuntimeError,
         'decimal scale 11 should be no greater than decimal precision 10'),
        (lambda: b.are_equal(b.make_int8(), None), TypeError, None),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error) as e:
        call()
    if message is not None:
        assert message in str(e.value)


def test_refusals_name_the_function_in_the_traceback():
    with pytest.raises(TypeError) as e:
        b.make_dict(b.make_bool())
    names = [entry.name for entry in e.traceback]
    assert 'corvith.type_info.bindings.make_dict' in names


def test_constructors():
    a, c = b.make_int8(), b.make_string()
    assert b.are_equal(b.make_tuple([]), b.make_tuple(()))
    assert b.are_equal(b.make_tuple([a, c]), b.make_tuple((a, c)))
    assert b.are_equal(b.make_tuple([a, c]), b.make_tuple(iter([a, c])))
    assert b.are_equal(b.make_tuple([a, c]), b.make_tuple(x for x in (a, c)))
    assert not b.are_equal(b.make_tuple([a, c]), b.make_tuple([c, a]))

    def failing():
        yield a
        raise ValueError('boom')

    with pytest.raises(ValueError, match='boom'):
        b.make_tuple(failing())
    assert b.are_equal(b.make_dict(key=c, value=b.make_int64()), b.make_dict(c, b.make_int64()))
    for w in (b.make_optional(b.make_optional(b.make_bool())), b.make_list(b.make_optional(b.make_bool())),
              b.make_dict(b.make_list(b.make_bool()), b.make_void())):
        assert isinstance(w, b.WrappedType)

    assert b.are_equal(b.make_struct([('a', a)]), b.make_struct([(b'a', a)]))
    assert b.are_equal(b.make_struct([]), b.make_struct(()))
    assert b.are_equal(b.make_struct({'a': a, 'b': c}.items()), b.make_struct([['a', a], ['b', c]]))
    assert b.make_struct([('', a)])
    assert b.are_equal(ti.deserialize_kson(b'{type_name=struct;members=[{name="\\xc3\\xa9";type=int8}]}').cpp_type,
                       b.make_struct([('é', a)]))
    assert b.are_equal(b.make_tagged(a, 't'), b.make_tagged(tag=b't', item=a))
    assert not b.are_equal(b.make_tagged(a, 't'), b.make_tagged(a, 'u'))
    assert b.make_variant(b.make_struct([('a', a)])) and b.make_variant(b.make_tuple([a]))
    assert b.are_equal(b.make_decimal(35, 10), b.make_decimal(scale=10, precision=35))
    assert b.are_equal(b.make_decimal(10.9, 2), b.make_decimal(10, 2))
    assert b.are_equal(b.make_decimal(True, 0), b.make_decimal(1, 0))
    assert b.make_decimal(0, 0) and b.make_decimal(255, 255)


def test_serialize_refusals():
    with pytest.raises(TypeError, match='serialize_kson can be called only for types'):
        b.serialize_kson(5)
    with pytest.raises(TypeError, match='serialize_kson can be called only for types'):
        b.serialize_kson(ti.Optional)
    custom = ti.make_primitive_type('Custom')
    with pytest.raises(ValueError, match='Cannot serialize type Custom to KSON: it lacks "cpp_type" attribute'):
        b.serialize_kson(custom)
    broken = ti.make_primitive_type('Broken')
    broken.cpp_type = 1
    with pytest.raises(TypeError, match='Cannot convert int to corvith.type_info.bindings.WrappedType'):
        b.serialize_kson(broken)


def test_deserialize_inputs():
    with pytest.raises(TypeError, match="not expecting type '<class 'int'>'"):
        b.deserialize_kson(5)
    assert b.deserialize_kson('"int8"') is ti.Int8
    assert b._cpp_to_python_type(b.make_kson()) is ti.Kson
    assert b._cpp_to_python_type(b.make_decimal(10, 2)) == ti.Decimal[10, 2]
    tagged = b._cpp_to_python_type(b.make_tagged(b.make_int8(), 't'))
    assert tagged.tag == 't' and isinstance(tagged.tag, str)
    for bad in (None, b.WrappedType(), ti.Int8):
        with pytest.raises(TypeError):
            b._cpp_to_python_type(bad)
    bad_name = b.make_struct([(b'\xff', b.make_int8())])
    with pytest.raises(UnicodeDecodeError):
        b._cpp_to_python_type(bad_name)
    with pytest.raises(UnicodeDecodeError):
        b.deserialize_kson(b'{type_name=struct;members=[{name="\\xff";type=int8}]}')


def test_deep_types_are_built_compared_and_serialized():
    deep = b.make_int8()
    deep2 = b.make_int8()
    for _ in range(200000):
        deep = b.make_list(deep)
        deep2 = b.make_list(deep2)
    assert b.are_equal(deep, deep2)
    assert not b.are_equal(deep, b.make_optional(deep2))
    typ = ti.make_primitive_type('Deep')
    typ.cpp_type = deep
    assert len(b.serialize_kson(typ)) > 200000
    del deep, deep2, typ
