"""Writes code objects as static C data of the interpreter's own layout, so that a
program imports the modules without unmarshalling their code.

The C unit defines, for each module, the objects its code holds (strings, bytes,
numbers, tuples, nested code) as initialised static structures, and a table
(library/python/runtime_py3/static_code.h) that the resource importer reads. The
objects are built from the code that unmarshalling the stored bytes gives, so each
equals it field by field. Frozen sets hash their items, whose hashes change from
process to process: their items are stored as a tuple and the set is made from it
when the module is first looked up.

Run by the resource generators under the interpreter that the program links
(/usr/bin/python3.11): the layout is that of its headers.
"""

import math
import struct
import types

# Static objects are never freed: their reference count starts far from zero.
_REFCNT = 999999999
_DIGIT_BITS = 30
# The counter of calls before the interpreter specialises a code object.
_WARMUP = "QUICKENING_INITIAL_WARMUP_VALUE"
_CO_FAST_LOCAL = 0x20
_CO_FAST_CELL = 0x40
_CO_FAST_FREE = 0x80
_RESUME = 151


def _c_bytes(data):
    """A C string literal of the bytes; octal escapes take three digits so that a
    digit after one never joins it."""
    out = []
    for b in data:
        c = chr(b)
        if 0x20 <= b < 0x7F and c not in '"\\?':
            out.append(c)
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def _head(type_expr):
    return "{.ob_refcnt = %d, .ob_type = &%s}" % (_REFCNT, type_expr)


def _var_head(type_expr, size):
    return "{.ob_base = %s, .ob_size = %d}" % (_head(type_expr), size)


class _Writer:
    def __init__(self, prefix):
        self.prefix = prefix
        self.lines = []
        self.count = 0
        self.shared = {}    # (type, value) -> C expression of an equal object written before
        self.codes = []     # C expressions of the code objects of the current module
        self.sets = []      # (slot expression, items expression) of the current module

    def _name(self, kind):
        self.count += 1
        return "%s_%s%d" % (self.prefix, kind, self.count)

    def obj(self, value):
        """The C expression (PyObject *) of an object equal to value."""
        if value is None:
            return "Py_None"
        if value is True:
            return "Py_True"
        if value is False:
            return "Py_False"
        if value is Ellipsis:
            return "Py_Ellipsis"
        kind = type(value)
        if kind in (str, bytes, int):
            key = (kind, value)
            expr = self.shared.get(key)
            if expr is None:
                expr = {str: self._str, bytes: self._bytes, int: self._int}[kind](value)
                self.shared[key] = expr
            return expr
        if kind is float:
            return self._float(value)
        if kind is complex:
            return self._complex(value)
        if kind is tuple:
            return self._tuple(value)
        if kind is frozenset:
            raise ValueError("a frozen set stands only among the items of a tuple")
        if kind is types.CodeType:
            return self._code(value)
        raise ValueError("no static form of %r" % kind)

    def _str(self, text):
        if not text:
            return "(PyObject *)&_Py_STR(empty)"
        top = max(map(ord, text))
        if len(text) == 1 and top < 128:
            return "(PyObject *)&_Py_SINGLETON(strings).ascii[%d]._ascii.ob_base" % top
        if len(text) == 1 and top < 256:
            return "(PyObject *)&_Py_SINGLETON(strings).latin1[%d]._latin1._base.ob_base" % (top - 128)
        name = self._name("str")
        head = "{.ob_base = %s, .length = %d, .hash = -1, .state = {.kind = %%d, .compact = 1, " \
               ".ascii = %%d, .ready = 1}}" % (_head("PyUnicode_Type"), len(text))
        if top < 128:
            self.lines.append("static struct { PyASCIIObject _ascii; uint8_t _data[%d]; } %s = {"
                              "._ascii = %s, ._data = %s};"
                              % (len(text) + 1, name, head % (1, 1), _c_bytes(text.encode("ascii"))))
            return "(PyObject *)&%s._ascii.ob_base" % name
        width, ctype = (1, "uint8_t") if top < 256 else (2, "uint16_t") if top < 65536 else (4, "uint32_t")
        data = ", ".join(str(ord(c)) for c in text) + ", 0"
        self.lines.append("static struct { PyCompactUnicodeObject _compact; %s _data[%d]; } %s = {"
                          "._compact = {._base = %s}, ._data = {%s}};"
                          % (ctype, len(text) + 1, name, head % (width, 0), data))
        return "(PyObject *)&%s._compact._base.ob_base" % name

    def _bytes(self, data):
        if not data:
            return "(PyObject *)&_Py_SINGLETON(bytes_empty)"
        if len(data) == 1:
            return "(PyObject *)&_Py_SINGLETON(bytes_characters)[%d]" % data[0]
        name = self._name("bytes")
        self.lines.append("static struct { PyObject_VAR_HEAD Py_hash_t ob_shash; char ob_sval[%d]; } %s = {"
                          ".ob_base = %s, .ob_shash = -1, .ob_sval = %s};"
                          % (len(data) + 1, name, _var_head("PyBytes_Type", len(data)), _c_bytes(data)))
        return "(PyObject *)&%s" % name

    def _int(self, value):
        if -5 <= value <= 256:
            return "(PyObject *)&_PyLong_SMALL_INTS[_PY_NSMALLNEGINTS + %d]" % value
        digits = []
        rest = abs(value)
        while rest:
            digits.append(rest & ((1 << _DIGIT_BITS) - 1))
            rest >>= _DIGIT_BITS
        name = self._name("int")
        size = len(digits) if value > 0 else -len(digits)
        self.lines.append("static struct { PyObject_VAR_HEAD digit ob_digit[%d]; } %s = {"
                          ".ob_base = %s, .ob_digit = {%s}};"
                          % (len(digits), name, _var_head("PyLong_Type", size), ", ".join(map(str, digits))))
        return "(PyObject *)&%s" % name

    @staticmethod
    def _double(value):
        if math.isnan(value):
            # The bits as they are: sign and payload included.
            bits = struct.unpack("<Q", struct.pack("<d", value))[0]
            nan = '__builtin_nan("0x%x")' % (bits & ((1 << 51) - 1))
            return "-" + nan if bits >> 63 else nan
        if math.isinf(value):
            return "-__builtin_inf()" if value < 0 else "__builtin_inf()"
        return value.hex()

    def _float(self, value):
        name = self._name("float")
        self.lines.append("static PyFloatObject %s = {.ob_base = %s, .ob_fval = %s};"
                          % (name, _head("PyFloat_Type"), self._double(value)))
        return "(PyObject *)&%s" % name

    def _complex(self, value):
        name = self._name("complex")
        self.lines.append("static PyComplexObject %s = {.ob_base = %s, .cval = {%s, %s}};"
                          % (name, _head("PyComplex_Type"), self._double(value.real), self._double(value.imag)))
        return "(PyObject *)&%s" % name

    def _tuple(self, items):
        if not items:
            return "(PyObject *)&_Py_SINGLETON(tuple_empty)"
        name = self._name("tuple")
        exprs = []
        sets = []
        for i, item in enumerate(items):
            if type(item) is frozenset:
                # Ordered as the set iterates now; the set made of them is equal whatever the order.
                sets.append((i, self._tuple(tuple(item))))
                exprs.append("NULL")
            else:
                exprs.append(self.obj(item))
        # Tuples are collected objects: the collector's header stands before them,
        # zero for an object it does not track.
        self.lines.append("static struct { PyGC_Head _gc_head; struct { PyObject_VAR_HEAD PyObject *ob_item[%d]; } "
                          "_object; } %s = {._object = {.ob_base = %s, .ob_item = {%s}}};"
                          % (len(items), name, _var_head("PyTuple_Type", len(items)), ", ".join(exprs)))
        for i, items_expr in sets:
            self.sets.append(("&%s._object.ob_item[%d]" % (name, i), items_expr))
        return "(PyObject *)&%s._object" % name

    def _code(self, code):
        consts = self.obj(code.co_consts)
        names = self.obj(code.co_names)
        # The locals in frame order: arguments and locals, cells that are not
        # among them, free variables.
        cells = set(code.co_cellvars)
        plain_cells = [n for n in code.co_cellvars if n not in code.co_varnames]
        localsplus = code.co_varnames + tuple(plain_cells) + code.co_freevars
        kinds = bytes([_CO_FAST_LOCAL | (_CO_FAST_CELL if n in cells else 0) for n in code.co_varnames]
                      + [_CO_FAST_CELL] * len(plain_cells) + [_CO_FAST_FREE] * len(code.co_freevars))
        raw = code.co_code
        first_traceable = 0
        while first_traceable < len(raw) // 2 and raw[2 * first_traceable] != _RESUME:
            first_traceable += 1
        fields = [
            ("ob_base", _var_head("PyCode_Type", len(raw) // 2)),
            ("co_consts", consts),
            ("co_names", names),
            ("co_exceptiontable", self.obj(code.co_exceptiontable)),
            ("co_flags", code.co_flags),
            ("co_warmup", _WARMUP),
            ("co_argcount", code.co_argcount),
            ("co_posonlyargcount", code.co_posonlyargcount),
            ("co_kwonlyargcount", code.co_kwonlyargcount),
            ("co_stacksize", code.co_stacksize),
            ("co_firstlineno", code.co_firstlineno),
            ("co_nlocalsplus", len(localsplus)),
            ("co_nlocals", code.co_nlocals),
            ("co_nplaincellvars", len(plain_cells)),
            ("co_ncellvars", len(code.co_cellvars)),
            ("co_nfreevars", len(code.co_freevars)),
            ("co_localsplusnames", self.obj(localsplus)),
            ("co_localspluskinds", self.obj(kinds)),
            ("co_filename", self.obj(code.co_filename)),
            ("co_name", self.obj(code.co_name)),
            ("co_qualname", self.obj(code.co_qualname)),
            ("co_linetable", self.obj(code.co_linetable)),
            ("_co_firsttraceable", first_traceable),
            ("co_code_adaptive", _c_bytes(raw)),
        ]
        name = self._name("code")
        self.lines.append("static struct _PyCode_DEF(%d) %s = {\n%s\n};"
                          % (len(raw), name, ",\n".join("    .%s = %s" % f for f in fields)))
        expr = "(PyCodeObject *)&%s" % name
        self.codes.append(expr)
        return "(PyObject *)&%s" % name


def c_unit(symbol, modules, names_symbol=None, names=()):
    """The C unit of modules, (module name, code object) pairs, with its table
    under the C name symbol (a KStaticCodeGroup), and of the texts names as static
    str objects, in an array under the C name names_symbol; without either an empty
    unit."""
    if not modules and not names:
        return "// Generated: no static code in this group.\n"
    lines = [
        "// Generated: the code of the modules below, and the group's importable names, as static objects.",
        "#define Py_BUILD_CORE 1",
        "#include <Python.h>",
        "#include <internal/pycore_code.h>",
        "#include <internal/pycore_gc.h>",
        "#include <internal/pycore_long.h>",
        "#include <library/python/runtime_py3/static_code.h>",
        "",
        "#if PYLONG_BITS_IN_DIGIT != %d" % _DIGIT_BITS,
        "#error \"the static integers are written in digits of %d bits\"" % _DIGIT_BITS,
        "#endif",
        "",
    ]
    entries = []
    # One writer: modules share their equal strings, bytes and integers.
    writer = _Writer("o")
    for i, (modname, code) in enumerate(modules):
        writer.lines, writer.codes, writer.sets = [], [], []
        expr = writer.obj(code)
        lines += ["// %s" % modname] + writer.lines
        codes_name = "m%d_codes" % i
        lines.append("static PyCodeObject *const %s[] = {%s};" % (codes_name, ", ".join(writer.codes)))
        sets_name = "NULL"
        if writer.sets:
            sets_name = "m%d_sets" % i
            lines.append("static const struct KStaticFrozenSet %s[] = {%s};" % (
                sets_name, ", ".join("{%s, %s}" % s for s in writer.sets)))
        entries.append("{%s, %s, %s, %d, %s, %d, 0}" % (
            _c_bytes(modname.encode("utf-8")), expr, codes_name, len(writer.codes), sets_name, len(writer.sets)))
        lines.append("")
    if modules:
        lines.append("static struct KStaticCodeModule %s_modules[] = {%s};" % (symbol, ",\n    ".join(entries)))
        lines.append("struct KStaticCodeGroup %s = {%s_modules, %d, %s};" % (symbol, symbol, len(entries), _WARMUP))
        lines.append("")
    if names:
        # A writer of their own: the names are not shared with the code's strings, which
        # are interned when the code is first run.
        names_writer = _Writer("n")
        exprs = [names_writer.obj(name) for name in names]
        lines += ["// The importable names"] + names_writer.lines
        lines.append("PyObject *const %s[] = {\n    %s};" % (names_symbol, ",\n    ".join(exprs)))
        lines.append("")
    return "\n".join(lines)
