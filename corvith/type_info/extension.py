"""Base classes of the logical types, their validation and the primitive-type factory.

A logical type is a class derived from `Type` that is never instantiated; when it
can be built, its native counterpart is kept in the attribute `cpp_type`."""

import six

from corvith.type_info import bindings


class DoNotCallMeta(type):
    def __call__(cls, *args, **kwargs):
        raise TypeError(
            "Using '()' is not allowed; maybe you meant '[]': {type}[{args}]?".format(
                type=cls, args=', '.join(repr(arg) for arg in args)
            )
        )


class Type(six.with_metaclass(DoNotCallMeta, type)):
    pass


class StrMeta(DoNotCallMeta):
    def __str__(cls):
        return cls.show()


class ComparableStrMeta(StrMeta):
    def __eq__(cls, other):
        has_cpp, other_has_cpp = hasattr(cls, 'cpp_type'), hasattr(other, 'cpp_type')
        if has_cpp != other_has_cpp:
            return False
        if not has_cpp:
            raise ValueError('Cannot compare types without "cpp_type" attribute: {} and {}'.format(cls, other))
        return bindings.are_equal(cls.cpp_type, other.cpp_type)

    def __ne__(cls, other):
        return not ComparableStrMeta.__eq__(cls, other)

    def __hash__(cls):
        return hash(cls.show())


class SingleArgumentMeta(DoNotCallMeta):
    """Metaclass of the one-parameter constructors: the constructor's name picks the type it makes."""

    def __getitem__(cls, param):
        validate_type(param)
        return cls._make(param)


def is_valid_type(x):
    return isinstance(x, type) and issubclass(x, Type)


def _with_type(x):
    return '<type: {!s}>: {!r}'.format(type(x), x)


def validate_type(x):
    if not is_valid_type(x):
        raise ValueError('Expected type, but got ' + _with_type(x))


def _is_utf8(s):
    return isinstance(s, six.text_type)


def quote_string(s):
    return "'" + s.replace('\\', '\\\\').replace("'", "\\'") + "'"


_PRIMITIVE_MAKERS = {
    'Bool': bindings.make_bool,
    'Int8': bindings.make_int8,
    'Uint8': bindings.make_uint8,
    'Int16': bindings.make_int16,
    'Uint16': bindings.make_uint16,
    'Int32': bindings.make_int32,
    'Uint32': bindings.make_uint32,
    'Int64': bindings.make_int64,
    'Uint64': bindings.make_uint64,
    'Float': bindings.make_float,
    'Double': bindings.make_double,
    'String': bindings.make_string,
    'Utf8': bindings.make_utf8,
    'Kson': bindings.make_kson,
    'Json': bindings.make_json,
    'Uuid': bindings.make_uuid,
    'Date': bindings.make_date,
    'Datetime': bindings.make_datetime,
    'Timestamp': bindings.make_timestamp,
    'Interval': bindings.make_interval,
    'TzDate': bindings.make_tz_date,
    'TzDatetime': bindings.make_tz_datetime,
    'TzTimestamp': bindings.make_tz_timestamp,
    'Void': bindings.make_void,
    'Null': bindings.make_null,
}

_PRIMITIVE_TYPES = {name: maker() for name, maker in _PRIMITIVE_MAKERS.items()}


def make_primitive_type(name, show=None):
    assert _is_utf8(name), 'Name of primitive type must be UTF-8, got {}'.format(name)
    text = name

    def _show(cls):
        return show() if show is not None else text

    attrs = {'name': name, 'show': classmethod(_show)}
    if name in _PRIMITIVE_TYPES:
        attrs['cpp_type'] = _PRIMITIVE_TYPES[name]
    return StrMeta(str(name), (Type,), attrs)


def make_composite_type(name, show_text, cpp_type=None, **attrs):
    """A composite type class: compared through its native form, printed as `show_text`."""
    assert _is_utf8(name), 'Name must be UTF-8, got {}'.format(name)
    attrs['name'] = name
    attrs['show'] = classmethod(lambda cls: show_text)
    if cpp_type is not None:
        attrs['cpp_type'] = cpp_type
    return ComparableStrMeta(str(name), (Type,), attrs)
