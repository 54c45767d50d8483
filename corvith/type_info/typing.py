"""Constructors and primitive types of the logical types:
Optional[Int8], Struct['a': Int8, 'b': String], Decimal(10, 2), ..."""

import six

from corvith.type_info import bindings
from corvith.type_info.extension import (  # noqa: F401
    DoNotCallMeta,
    SingleArgumentMeta,
    Type,
    _is_utf8,
    _with_type,
    is_valid_type,
    make_composite_type,
    make_primitive_type,
    quote_string,
    validate_type,
)

Bool = make_primitive_type('Bool')
Int8 = make_primitive_type('Int8')
Uint8 = make_primitive_type('Uint8')
Int16 = make_primitive_type('Int16')
Uint16 = make_primitive_type('Uint16')
Int32 = make_primitive_type('Int32')
Uint32 = make_primitive_type('Uint32')
Int64 = make_primitive_type('Int64')
Uint64 = make_primitive_type('Uint64')
Float = make_primitive_type('Float')
Double = make_primitive_type('Double')
String = make_primitive_type('String')
Utf8 = make_primitive_type('Utf8')
Kson = make_primitive_type('Kson')
Json = make_primitive_type('Json')
Uuid = make_primitive_type('Uuid')
Date = make_primitive_type('Date')
Datetime = make_primitive_type('Datetime')
Timestamp = make_primitive_type('Timestamp')
Interval = make_primitive_type('Interval')
TzDate = make_primitive_type('TzDate')
TzDatetime = make_primitive_type('TzDatetime')
TzTimestamp = make_primitive_type('TzTimestamp')
Void = make_primitive_type('Void')
Null = make_primitive_type('Null')


def _cpp(*types):
    """The native forms of the types, or None when one of them has none."""
    natives = [getattr(t, 'cpp_type', None) for t in types]
    return None if any(n is None for n in natives) else natives


def _as_tuple(params):
    return params if isinstance(params, tuple) else (params,)


class Optional(six.with_metaclass(SingleArgumentMeta, object)):
    @classmethod
    def _make(cls, item):
        native = _cpp(item)
        return make_composite_type(
            'Optional', '{}<{}>'.format('Optional', item), native and bindings.make_optional(native[0]), item=item
        )


class List(six.with_metaclass(SingleArgumentMeta, object)):
    @classmethod
    def _make(cls, item):
        native = _cpp(item)
        return make_composite_type(
            'List', '{}<{}>'.format('List', item), native and bindings.make_list(native[0]), item=item
        )


class _SubscriptMeta(DoNotCallMeta):
    def __getitem__(cls, params):
        return cls._subscript(params)


class Dict(six.with_metaclass(_SubscriptMeta, object)):
    @classmethod
    def _subscript(cls, params):
        if not isinstance(params, tuple) or len(params) != 2:
            raise ValueError('Expected two types in Dict, but got {}'.format(_with_type(params)))
        key, value = params
        validate_type(key)
        validate_type(value)
        native = _cpp(key, value)
        return make_composite_type(
            'Dict',
            'Dict<{},{}>'.format(key, value),
            native and bindings.make_dict(*native),
            key=key,
            value=value,
            payload=value,
        )


def _tuple_items(params):
    items = _as_tuple(params)
    for item in items:
        validate_type(item)
    return items


def _struct_items(params):
    items = []
    seen = set()
    for param in _as_tuple(params):
        if (
            not isinstance(param, slice)
            or not isinstance(param.start, (six.text_type, six.binary_type))
            or not is_valid_type(param.stop)
            or param.step is not None
        ):
            raise ValueError('Expected slice in form of field:type, but got {}'.format(_with_type(param)))
        name = param.start
        if not _is_utf8(name):
            raise ValueError('Name of struct field must be UTF-8, got {}'.format(_with_type(name)))
        if not name:
            raise ValueError('Empty field name is not allowed')
        if name in seen:
            raise ValueError('Duplicate fields are not allowed: ' + name)
        seen.add(name)
        items.append((name, param.stop))
    return tuple(items)


def _make_tuple(name, items):
    native = _cpp(*items)
    cpp_type = bindings.make_tuple(native) if native is not None else None
    text = '{}<{}>'.format(name, ','.join(str(item) for item in items))
    return text, cpp_type


def _make_struct(name, items):
    native = _cpp(*(t for _, t in items))
    cpp_type = bindings.make_struct(list(zip((n for n, _ in items), native))) if native is not None else None
    text = '{}<{}>'.format(name, ','.join('{}:{}'.format(quote_string(n), t) for n, t in items))
    return text, cpp_type


class Tuple(six.with_metaclass(_SubscriptMeta, object)):
    @classmethod
    def _subscript(cls, params):
        items = _tuple_items(params)
        text, cpp_type = _make_tuple('Tuple', items)
        return make_composite_type('Tuple', text, cpp_type, items=items)


class Struct(six.with_metaclass(_SubscriptMeta, object)):
    @classmethod
    def _subscript(cls, params):
        items = _struct_items(params)
        text, cpp_type = _make_struct('Struct', items)
        return make_composite_type('Struct', text, cpp_type, items=items)


class Variant(six.with_metaclass(_SubscriptMeta, object)):
    @classmethod
    def _subscript(cls, params):
        params = _as_tuple(params)
        if params and isinstance(params[0], slice):
            items = _struct_items(params)
            text, underlying = _make_struct('Variant', items)
            kind = 'Struct'
        else:
            items = _tuple_items(params)
            text, underlying = _make_tuple('Variant', items)
            kind = 'Tuple'
        cpp_type = bindings.make_variant(underlying) if underlying is not None else None
        return make_composite_type('Variant', text, cpp_type, items=items, underlying=kind)


class Tagged(six.with_metaclass(_SubscriptMeta, object)):
    @classmethod
    def _subscript(cls, params):
        if (
            not isinstance(params, tuple)
            or len(params) != 2
            or not is_valid_type(params[0])
            or not isinstance(params[1], (six.text_type, six.binary_type))
        ):
            raise ValueError('Expected type and tag, but got {}'.format(_with_type(params)))
        item, tag = params
        if not _is_utf8(tag):
            raise ValueError('Tag must be UTF-8, got {}'.format(_with_type(tag)))
        native = _cpp(item)
        return make_composite_type(
            'Tagged',
            'Tagged<{},{}>'.format(item, quote_string(tag)),
            native and bindings.make_tagged(native[0], tag),
            item=item,
            base=item,
            tag=tag,
        )


class _DecimalMeta(_SubscriptMeta):
    def __call__(cls, precision, scale):
        return cls._make(precision, scale)


class Decimal(six.with_metaclass(_DecimalMeta, object)):
    @classmethod
    def _subscript(cls, params):
        if not isinstance(params, tuple) or len(params) != 2:
            raise ValueError('Expected precision and scale integer parameters')
        return cls._make(*params)

    @classmethod
    def _make(cls, precision, scale):
        for value in (precision, scale):
            if not isinstance(value, six.integer_types):
                raise ValueError('Expected integer, but got {}'.format(_with_type(value)))
        return make_composite_type(
            'Decimal',
            'Decimal({},{})'.format(precision, scale),
            bindings.make_decimal(precision, scale),
            precision=precision,
            scale=scale,
        )


EmptyTuple = Tuple[()]
EmptyStruct = Struct[()]


def are_types_equal(type1, type2):
    validate_type(type1)
    validate_type(type2)
    return type1 == type2


serialize_kson = bindings.serialize_kson
deserialize_kson = bindings.deserialize_kson
