"""Classes as the restore reads them: found, inspected and told code from data
without running code of theirs.

A class is taken only from a module the program has imported already (a plain
module, not a lazy or proxy one), looked up in the module's own dictionary and in
its classes' own dictionaries, so that nothing is imported, loaded or computed to
find it. Its attributes are read through the descriptors of `type` itself, and an
exception's through BaseException's, so that no attribute hook of a metaclass or a
class runs. Classes are compared by identity, never through a metaclass's __eq__ or
__hash__. An entry of a class's dictionary is code unless it is a method or
descriptor of one of the interpreter's own classes or a plain value.
"""

import builtins
import sys
import types


def _path_text(path):
    return "{}:{}".format(*path)


def _is_class_path(module_name, qualname):
    return all(part.isidentifier() for part in module_name.split(".") + qualname.split("."))


# Attributes of classes read through the descriptors of `type` itself: a metaclass
# of the program's may define its own attribute hooks, and none of them runs here.
_type_dict = type.__dict__["__dict__"].__get__
_type_mro = type.__dict__["__mro__"].__get__
_type_module = type.__dict__["__module__"].__get__
_type_qualname = type.__dict__["__qualname__"].__get__
_type_name = type.__dict__["__name__"].__get__
_type_flags = type.__dict__["__flags__"].__get__
_HEAP_TYPE = 1 << 9  # a class made at run time (by a class statement), not one of the interpreter's
# And of exceptions, through BaseException's own descriptors.
_exception_args = BaseException.__dict__["args"].__get__
_set_args = BaseException.__dict__["args"].__set__
_exception_dict = BaseException.__dict__["__dict__"].__get__
_exception_cause = BaseException.__dict__["__cause__"].__get__
_exception_context = BaseException.__dict__["__context__"].__get__
_set_class = object.__dict__["__class__"].__set__
_BUILTINS = vars(builtins)


def _is_interpreter_class(klass):
    # One of the interpreter's own classes: not made at run time, and a builtin under
    # its name (the classes of extension modules are not made at run time either).
    return not _type_flags(klass) & _HEAP_TYPE and _BUILTINS.get(_type_name(klass)) is klass


def _is_one_of(cls, classes):
    # Found by identity: `cls in classes` compares the classes through their
    # metaclass's __eq__, and a set would hash them through its __hash__.
    return any(klass is cls for klass in classes)


def _derives(mro, cls):
    return _is_one_of(cls, mro)


def _imported_class(module_name, qualname):
    """The class `qualname` of the module `module_name`, or None. The module must
    be imported already and be a plain module (a lazy or proxy module is a subclass
    of the module type); the names are looked up in the module's and the classes'
    own dictionaries, so nothing is imported, loaded or computed to find them."""
    module = sys.modules.get(module_name)
    if type(module) is not types.ModuleType:
        return None
    namespace = module.__dict__
    found = None
    for name in qualname.split("."):
        found = namespace.get(name)
        if not issubclass(type(found), type):
            return None
        namespace = _type_dict(found)
    return found


def _imported_function(module_name, name):
    module = sys.modules.get(module_name)
    function = module.__dict__.get(name) if type(module) is types.ModuleType else None
    return function if type(function) is types.FunctionType else None


# Entries of a class's dictionary that run no code of the class's choosing: the
# methods and descriptors of the interpreter's own classes, and plain values (and
# tuples of nothing else: a tuple shows its items by their code). Any other callable (a function, a property, a builtin function such as print put
# there, a method of an extension module's class, ...) is code.
_DESCRIPTOR_TYPES = (
    types.WrapperDescriptorType, types.MethodDescriptorType, types.GetSetDescriptorType,
    types.MemberDescriptorType, types.ClassMethodDescriptorType,
)
_PLAIN_TYPES = (type(None), bool, int, float, str, bytes)
_ATTRIBUTE_DESCRIPTOR_TYPES = (types.GetSetDescriptorType, types.MemberDescriptorType)
_MISSING = object()


def _class_entries(cls, name):
    """The entries for `name` in the dictionaries of the classes of `cls`'s MRO, in
    its order."""
    for klass in _type_mro(cls):
        namespace = _type_dict(klass)
        if name in namespace:
            yield namespace[name]


def _is_code(entry):
    # A tuple is shown, hashed and compared by its items: code if any of them is.
    pending = [entry]
    while pending:
        item = pending.pop()
        kind = type(item)
        if kind is tuple:
            pending.extend(item)
        elif _is_one_of(kind, _DESCRIPTOR_TYPES):
            if not _is_interpreter_class(item.__objclass__):
                return True
        elif not _is_one_of(kind, _PLAIN_TYPES):
            return True
    return False

