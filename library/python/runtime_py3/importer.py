# Body of the built-in module __res, second half: the resource importer, the
# package resource reader, the built-in submodule finder, the source-tree
# finder, the exception hook, the installation of the importer, and the names
# known absent.
#
# Runs in the namespace of __res right after __res.py.

# The names the native part and __res.py bound in this namespace before this code
# runs, declared here so that every name below has a visible origin; the import
# rebinds each to itself (__res is in sys.modules while its body runs).
from __res import (
    BuiltinImporter, K_PYTHON_EXTENDED_SOURCE_SEARCH, K_PYTHON_SOURCE_ROOT, VQ_IDE_VENV, _b,
    _call_with_frames_removed, _importable_names, _install_exec_module, _interrupt_mark, _key, _os, _path_isabs,
    _path_isfile, _path_join, _s, _static_code, _suggestion, executable, file_bytes, find, iter_keys,
    iter_py_modules, marshal, mod_path, path_sep, resfs_files, resfs_read, resfs_resolve,
    resfs_src, spec_from_loader, sys,
)


class ResourceImporter(object):
    """A meta_path importer that loads code from built-in resources."""

    def __init__(self):
        # Set of importable module names: the modules stored as source and, for
        # every proper dotted prefix of those and of the built-in modules, the
        # prefix followed by ".__init__" (a package). Built natively: it is the
        # one scan of the whole store at start-up.
        self.memory = _importable_names(sys.builtin_module_names)
        self.source_map = {}                  # Map from file names to module names.
        self._source_name = {}                # Map from original to altered module names.
        self._package_prefix = ''
        self._mod_paths = {}                  # Memo of _find_mod_path: the store never changes.
        if K_PYTHON_SOURCE_ROOT and K_PYTHON_EXTENDED_SOURCE_SEARCH:
            self.torvane_source_finder = TorvaneSourceFinder(_s(K_PYTHON_SOURCE_ROOT))
        else:
            self.torvane_source_finder = None


    def for_package(self, name):
        import copy
        importer = copy.copy(self)
        importer._package_prefix = name + '.'
        return importer

    def _find_mod_path(self, fullname):
        """The path of the module's source relative to the source root, as bytes, or None."""
        try:
            return self._mod_paths[fullname]
        except KeyError:
            pass
        path = mod_path(fullname)
        relpath = resfs_src(path, resfs_file=True) if path is not None else None
        if not relpath and self.torvane_source_finder:
            relpath = self.torvane_source_finder.get_module_path(fullname)
        self._mod_paths[fullname] = relpath
        return relpath

    # PEP-302 finder.
    def find_spec(self, fullname, path=None, target=None):
        try:
            is_package = self.is_package(fullname)
        except ImportError:
            return None
        return spec_from_loader(fullname, self, is_package=is_package)

    def find_module(self, fullname, path=None):
        """For backward compatibility."""
        spec = self.find_spec(fullname, path)
        return spec.loader if spec is not None else None

    def create_module(self, spec):
        """Use default semantics for module creation."""

    def exec_module(self, module):
        # Replaced below by the native method of the same meaning, which runs
        # the module's code without a frame of its own.
        code = self.get_code(module.__name__)
        module.__file__ = code.co_filename
        if self.is_package(module.__name__):
            module.__path__ = [executable + path_sep + module.__name__.replace('.', path_sep)]
        # exec(code, module.__dict__)
        _call_with_frames_removed(exec, code, module.__dict__)

    # PEP-302 extension 1 of 3: data loader.
    def get_data(self, path):
        key = _key(path)
        if key is None:
            # A name that no stored file and no file of the source tree has.
            raise IOError(path)
        path = key
        abspath = resfs_resolve(path)
        if abspath:
            return file_bytes(abspath)
        path = path.replace(b'\\', b'/')
        data = resfs_read(path, builtin=True)
        if data is None:
            raise IOError(path)
        return data

    # PEP-302 extension 2 of 3: get __file__ without importing.
    def get_filename(self, fullname):
        modname = fullname
        if self.is_package(fullname):
            fullname += '.__init__'
        relpath = self._find_mod_path(fullname)
        if isinstance(relpath, bytes):
            relpath = _s(relpath)
        return relpath or modname

    # PEP-302 extension 3 of 3: packaging introspection.
    # Used by `linecache` (while printing tracebacks) unless module filename
    # exists on the filesystem.
    def get_source(self, fullname):
        fullname = self._source_name.get(fullname) or fullname
        if self.is_package(fullname):
            fullname += '.__init__'

        relpath = self.get_filename(fullname)
        if relpath:
            abspath = resfs_resolve(relpath)
            if abspath:
                return _s(file_bytes(abspath))
        path = mod_path(fullname)
        data = resfs_read(path) if path is not None else None
        return _s(data) if data else ''

    def get_code(self, fullname):
        modname = fullname
        if self.is_package(fullname):
            fullname += '.__init__'

        path = mod_path(fullname)
        relpath = self._find_mod_path(fullname)
        if relpath:
            abspath = resfs_resolve(relpath)
            if abspath:
                data = file_bytes(abspath)
                return compile(data, _s(abspath), 'exec', dont_inherit=True)

        # The modules every start imports: built into the program, equal to
        # what their stored code unmarshals to.
        code = _static_code(fullname)
        if code is not None:
            return code

        if path is not None:
            pyc = resfs_read(path + b'.vqpyc3', builtin=True)
            if pyc:
                return marshal.loads(pyc)

            data = resfs_read(path, builtin=True)
            if data:
                return compile(data, _s(relpath or modname), 'exec', dont_inherit=True)

        # Some packages consist of only a directory with no __init__.py.
        return compile('', modname, 'exec', dont_inherit=True)

    def is_package(self, fullname):
        if fullname in self.memory:
            return False

        if fullname + '.__init__' in self.memory:
            return True

        if self.torvane_source_finder:
            return self.torvane_source_finder.is_package(fullname)

        raise ImportError(fullname)

    # Source lookup of the line cache: file names of embedded code to resource keys.
    def file_source(self, filename):
        """
        Return the key of python source file by the filename.
        The key can be passed to __res.find() to fetch the content of the file.
        """
        if not self.source_map:
            for key, mod in iter_py_modules(with_keys=True):
                self.source_map[self.get_filename(mod)] = key
        if filename in self.source_map:
            return self.source_map[filename]
        if resfs_read(filename, True) is not None:
            return b'resfs/file/' + _b(filename)
        return b''

    # Extension for pkgutil.iter_modules.
    def iter_modules(self, prefix=''):
        import re
        rx = re.compile(re.escape(self._package_prefix) + r'([^.]+)(\.__init__)?$')
        for p in self.memory:
            m = rx.match(p)
            if m:
                yield prefix + m.group(1), m.group(2) is not None
        if self.torvane_source_finder:
            for p in self.torvane_source_finder.iter_modules(self._package_prefix, prefix):
                yield p

    def get_resource_reader(self, fullname):
        try:
            if not self.is_package(fullname):
                return None
        except ImportError:
            return None
        return _ResfsResourceReader(self, fullname)


_install_exec_module(ResourceImporter)


class _ResfsResourceReader:

    def __init__(self, importer, fullname):
        self.importer = importer
        self.fullname = fullname

        import os
        self.prefix = "{}/".format(os.path.dirname(self.importer.get_filename(self.fullname)))

    def open_resource(self, resource):
        path = f'{self.prefix}{resource}'
        from io import BytesIO
        try:
            return BytesIO(self.importer.get_data(path))
        except OSError:
            raise FileNotFoundError(path)

    def resource_path(self, resource):
        # All resources are in the binary file, so there is no path to the file.
        # Raising FileNotFoundError tells the higher level API to extract the
        # binary data and create a temporary file.
        raise FileNotFoundError

    def is_resource(self, name):
        path = f'{self.prefix}{name}'
        try:
            self.importer.get_data(path)
        except OSError:
            return False
        return True

    def contents(self):
        subdirs_seen = set()
        for key in resfs_files(self.prefix):
            relative = key[len(self.prefix):]
            res_or_subdir, *other = relative.split(b'/')
            if not other:
                yield _s(res_or_subdir)
            elif res_or_subdir not in subdirs_seen:
                subdirs_seen.add(res_or_subdir)
                yield _s(res_or_subdir)


class BuiltinSubmoduleImporter(BuiltinImporter):
    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if path is not None:
            return super().find_spec(fullname, None, target)
        else:
            return None


class TorvaneSourceFinder:
    """
    Search modules and packages in the source tree. Modules are found by the
    namespace records of the resources ("py/namespace/") and by probing the
    file system; every answer is cached for the life of the process.
    """
    NAMESPACE_PREFIX = b'py/namespace/'
    PY_EXT = '.py'
    VQ_MAKE = 'vq.make'

    S_IFDIR = 0o040000

    def __init__(self, source_root):
        self.source_root = source_root
        self.module_path_cache = {'': set()}
        for key, dirty_path in iter_keys(self.NAMESPACE_PREFIX):
            # dirty_path contains the unique id before the directory
            path = dirty_path.split(b'/', 1)[1]
            namespaces = find(key).split(b':')
            for n in namespaces:
                package_name = _s(n.rstrip(b'.'))
                self.module_path_cache.setdefault(package_name, set()).add(_s(path))
                # Fill the cache with parents of the package.
                while package_name:
                    package_name = package_name.rpartition('.')[0]
                    if package_name in self.module_path_cache:
                        break
                    self.module_path_cache[package_name] = set()
        for package_name in list(self.module_path_cache):
            self._add_parent_dirs(package_name, visited=set())

    def get_module_path(self, fullname):
        """
        Find the file path of a module in the source tree, relative to the
        source root, as bytes; None for a package or an unknown name.
        """
        try:
            if not self.is_package(fullname):
                return _b(self._cache_module_path(fullname))
        except ImportError:
            pass
        return None

    def is_package(self, fullname):
        """Check if fullname is a package; raise ImportError when it is not found."""
        module_path = self._cache_module_path(fullname)
        if isinstance(module_path, set):
            return True
        if isinstance(module_path, str):
            return False
        raise ImportError(fullname)

    def iter_modules(self, package_prefix, prefix):
        paths = self._cache_module_path(package_prefix.rstrip('.'))
        if paths is None:
            return
        import re
        rx = re.compile(re.escape(package_prefix) + r'([^.]+)$')
        # Save the result to a list first: the cache is changed by is_package.
        found = []
        for mod, path in self.module_path_cache.items():
            if path is not None:
                m = rx.match(mod)
                if m:
                    found.append((prefix + m.group(1), self.is_package(mod)))
        for cm in found:
            yield cm

        if not isinstance(paths, set):
            return
        for path in paths:
            abs_path = _path_join(self.source_root, path)
            for dir_item in _os.listdir(abs_path):
                if self._path_is_simple_dir(_path_join(abs_path, dir_item)):
                    yield prefix + dir_item, True
                elif dir_item.endswith(self.PY_EXT) and _path_isfile(_path_join(abs_path, dir_item)):
                    yield prefix + dir_item[:-len(self.PY_EXT)], False

    def _isdir(self, path):
        try:
            return _os.lstat(path).st_mode & 0o170000 == self.S_IFDIR
        except OSError:
            return False

    def _path_is_simple_dir(self, abs_path):
        """
        A directory that does not hold a build description of a nested project.
        """
        return self._isdir(abs_path) and not _path_isfile(_path_join(abs_path, self.VQ_MAKE))

    def _find_module_in_paths(self, find_package_only, paths, module):
        """Search a module or a package among the directories of its parent."""
        if not paths:
            return None
        package_paths = set()
        for path in paths:
            rel_path = _path_join(path, module)
            if not find_package_only:
                # Check if file_path is a module
                module_path = rel_path + self.PY_EXT
                if _path_isfile(_path_join(self.source_root, module_path)):
                    return module_path
            # Check if file_path is a package
            if self._path_is_simple_dir(_path_join(self.source_root, rel_path)):
                package_paths.add(rel_path)
        if package_paths:
            return package_paths
        return None

    def _cache_module_path(self, fullname, find_package_only=False):
        """
        Find the module path or the package directories in the source tree and
        cache the answer, the negative one included.
        """
        if fullname not in self.module_path_cache:
            parent, _, tail = fullname.rpartition('.')
            parent_paths = self._cache_module_path(parent, find_package_only=True)
            self.module_path_cache[fullname] = self._find_module_in_paths(find_package_only, parent_paths, tail)
        return self.module_path_cache[fullname]

    def _add_parent_dirs(self, package_name, visited):
        if not package_name or package_name in visited:
            return
        visited.add(package_name)

        parent, _, tail = package_name.rpartition('.')
        self._add_parent_dirs(parent, visited)

        paths = self.module_path_cache[package_name]
        for parent_path in self.module_path_cache[parent]:
            rel_path = _path_join(parent_path, tail)
            if self._path_is_simple_dir(_path_join(self.source_root, rel_path)):
                paths.add(rel_path)


def _int_value(held):
    """The value of `held` as the interpreter's own C code reads an int (of a subclass
    of int too), without calling a method of its class; None for any other object."""
    return int.__index__(held) if issubclass(type(held), int) else None


def _traceback_limit():
    """sys.tracebacklimit as the interpreter's own printer reads it, as a limit for
    traceback: an int keeps that many of the innermost frames (none when it is 0 or
    less); any other value is ignored (all frames). None when it is not set."""
    limit = getattr(sys, 'tracebacklimit', None)
    value = _int_value(limit)
    if value is None:
        return None if limit is None else sys.maxsize
    if value <= 0:
        return 0
    return -min(value, sys.maxsize)


# The interpreter's own printer, for what the hook leaves to it, and the type of
# tracebacks (the types module cannot be imported while the module body runs).
_native_excepthook = sys.__excepthook__
try:
    raise TypeError
except TypeError as _error:
    _TracebackType = type(_error.__traceback__)


def _syntax_error_place(value):
    """(message, filename, lineno, offset, end_lineno, end_offset, text as UTF-8 or
    None) of a SyntaxError as the interpreter's own printer reads them, each attribute
    once and no method of their classes called, or None where it reads none (it then
    shows the exception as any other): the line numbers and offsets are ints that a
    C ssize_t holds (an offset may be None, -1 then), the text is text; the end of
    the place counts for SyntaxError itself, not for its subclasses
    (IndentationError, TabError), and is the start's when it cannot be read."""
    missing = object()

    def number(held, default):
        if held is None and default is not None:
            return default
        held = _int_value(held)
        if held is None or not -sys.maxsize - 1 <= held <= sys.maxsize:
            raise TypeError('an integer is required')
        return held

    try:
        message = value.msg
        filename = value.filename
        filename = '<string>' if filename is None else filename
        lineno = number(value.lineno, None)
        offset = number(value.offset, -1)
        end_lineno, end_offset = lineno, -1
        if type(value) is SyntaxError:
            held = getattr(value, 'end_lineno', missing)
            end_lineno = lineno if held is missing else number(held, lineno)
            held = getattr(value, 'end_offset', missing)
            end_offset = -1 if held is missing else number(held, -1)
        text = value.text
        if text is not None:
            text = str.encode(text, 'utf-8')
        return message, str(filename), lineno, offset, end_lineno, end_offset, text
    except Exception:
        return None


def _syntax_error_lines(place, stype):
    """The lines the interpreter's printer shows of a SyntaxError at `place`
    (_syntax_error_place), as it counts: in bytes of the text, its leading blanks
    stripped, no caret for an offset to their left, one caret when the place has no
    end past its start."""
    message, filename, lineno, offset, end_lineno, end_offset, text = place
    yield '  File "%s", line %d\n' % (filename, lineno)
    if text is not None:
        if end_lineno > lineno:
            end_offset = len(text)
        if end_offset > len(text) + 1:
            end_offset = len(text) + 1
        carets = end_offset - offset if end_offset > 0 and end_offset > offset else 1
        offset -= 1
        text = text.split(b'\0', 1)[0]
        blanks = len(text) - len(text.lstrip(b' \t\f'))
        text = text[blanks:]
        offset -= blanks
        size = len(text) - 1 if text.endswith(b'\n') else len(text)
        offset = min(offset, size)
        # The line of the offset, found in one pass over the text, as the printer finds it.
        start = 0
        newline = text.find(b'\n')
        while 0 <= newline and newline - start < offset:
            size -= newline + 1 - start
            offset -= newline + 1 - start
            start = newline + 1
            newline = text.find(b'\n', start)
        text = text[start:]
        shown = text.decode('utf-8')
        yield '    ' + shown + ('' if text[size:size + 1] == b'\n' else '\n')
        if offset >= 0:
            yield '    ' + ' ' * offset + '^' * carets + '\n'
    if message is None:
        yield stype + '\n'
        return
    try:
        message = str(message)
    except Exception:
        yield stype + ': <exception str() failed>\n'
        return
    yield (stype + ': ' + message if message else stype) + '\n'


def _with_suggestion(shown, value):
    """The lines of `shown` (a TracebackException of `value`, a NameError or an
    AttributeError) that format_exception_only gives, the exception's own line ended
    with the name the interpreter's printer suggests in place of the one it names, as
    that printer ends it, its text empty or not. Asked when the line is shown, as
    that printer asks: of no exception that a group shows no line of."""
    lines = type(shown).format_exception_only(shown)
    for line in lines:
        suggestion = _suggestion(value)
        if suggestion is not None:
            line = line[:-1] + ". Did you mean: '%s'?\n" % (suggestion,)
        yield line
        break
    yield from lines


def _syntax_error_format(shown, value, stype):
    """The lines of `shown` (a TracebackException of `value`, a SyntaxError) before
    its notes, read when they are shown, as the interpreter's printer reads them: its
    place as that printer shows it, the notes then not shown, or only its text when the
    printer reads no place."""
    place = _syntax_error_place(value)
    if place is None:
        return [(stype + ': ' + shown._str if shown._str else stype) + '\n']
    # Its text shown, the printer shows no notes.
    shown.__notes__ = None
    return _syntax_error_lines(place, stype)


def _as_the_interpreter_shows(shown, value):
    """Makes `shown` (a TracebackException of `value`) print as the interpreter's
    own printer prints, at any depth of its chain and groups, where traceback of this
    version prints otherwise: the line of a NameError or an AttributeError ends with
    the name suggested in place of the one it names, and a SyntaxError shows its place
    as that printer does (_with_suggestion, _syntax_error_format). Neither is read
    before the exception's lines are shown."""
    pending = [(shown, value)]
    seen = set()
    while pending:
        shown, value = pending.pop()
        if shown is None or not isinstance(value, BaseException) or id(shown) in seen:
            continue
        seen.add(id(shown))
        if issubclass(type(value), (NameError, AttributeError)):
            shown.format_exception_only = (lambda shown=shown, value=value: _with_suggestion(shown, value))
        if issubclass(type(value), SyntaxError):
            shown._format_syntax_error = (lambda stype, shown=shown, value=value:
                                          _syntax_error_format(shown, value, stype))
        pending.append((shown.__cause__, value.__cause__))
        pending.append((shown.__context__, value.__context__))
        pending.extend(zip(shown.exceptions or (), getattr(value, 'exceptions', ())))


def _unchained(value, traceback, limit):
    """A TracebackException of `value` and of its groups' members, without chains
    (_chain_as_printed links those)."""
    made = []
    pending = [(made, 0, value)]
    while pending:
        into, at, value = pending.pop()
        # Built as a part of another, traceback builds no chain nor group.
        shown = traceback.TracebackException(type(value), value, value.__traceback__, limit=limit, compact=True,
                                             _seen=set())
        shown.__cause__ = shown.__context__ = shown.exceptions = None
        if isinstance(value, BaseExceptionGroup):
            shown.exceptions = [None] * len(value.exceptions)
            pending.extend((shown.exceptions, i, member) for i, member in enumerate(value.exceptions))
        into[at:at + 1] = [shown]
    return made[0]


def _chain_as_printed(shown, value, traceback, limit):
    """Links `shown` (a TracebackException of `value`) and the exceptions it holds to
    the causes and contexts the interpreter's printer shows: that printer notes each
    exception as it comes to print it, its chain before it and a group's shown members
    after, and shows no chain to one noted before (nor, then, a context instead of a
    cause); traceback of this version notes them as it builds, one chain's length after
    another, and may show a member's context at neither place, or a context in place of a
    cause that was noted."""
    seen = set()
    pending = [(shown, value, 0)]
    while pending:
        shown, value, depth = pending.pop()
        seen.add(id(value))
        chained = value.__cause__
        kind = '__cause__'
        if chained is None and not value.__suppress_context__:
            chained, kind = value.__context__, '__context__'
        linked = getattr(shown, kind) if chained is not None and id(chained) not in seen else None
        if linked is None and chained is not None and id(chained) not in seen:
            linked = _unchained(chained, traceback, limit)
        shown.__cause__ = shown.__context__ = None
        if linked is not None:
            setattr(shown, kind, linked)
        if shown.exceptions and depth <= shown.max_group_depth:
            members = (depth or 1) + 1
            shown_members = list(zip(shown.exceptions, value.exceptions))[:shown.max_group_width]
            for member, _ in shown_members:
                member.format = (lambda chain=True, _ctx=None, member=member: _member_lines(member, chain, _ctx))
            pending.extend((member, exc, members) for member, exc in reversed(shown_members))
        if linked is not None:
            pending.append((linked, chained, depth))


def _member_lines(shown, chain, context):
    """The lines of `shown`, a group's member, as TracebackException.format gives them,
    where the closing line of its frame is owed as it was when the member's lines began
    after each exception of its chain (_print_as_the_interpreter)."""
    context.owed_closes.append(context.need_close)
    try:
        yield from type(shown).format(shown, chain=chain, _ctx=context)
    finally:
        context.owed_closes.pop()


def _print_as_the_interpreter(shown, traceback):
    """Prints `shown` as TracebackException.print does, but that the interpreter's
    printer owes the closing line of a group's last member after that member's chain as
    it owed it before: traceback forgets it when a group in the chain closed its own."""
    context = traceback._ExceptionPrintContext()
    context.owed_closes = [False]
    emit = context.emit
    messages = (traceback._cause_message, traceback._context_message)

    def emitting(text, margin_char=None):
        if any(text is message for message in messages):
            context.need_close = context.owed_closes[-1]
        return emit(text, margin_char)

    context.emit = emitting
    stderr = sys.stderr
    for line in shown.format(chain=True, _ctx=context):
        print(line, file=stderr, end='')


def excepthook(*args, **kws):
    if len(args) == 3 and not kws:
        # The interpreter's call, (type, value, traceback), answered as its own hook
        # answers it: the value alone counts, with its own traceback (the one given
        # when it has none). A value that is not an exception, and a standard error
        # that is None or gone, have no source lines to show: the interpreter's
        # printer says what it says of them.
        value, tb = args[1], args[2]
        stderr = getattr(sys, 'stderr', None)
        if not isinstance(value, BaseException) or stderr is None:
            return _native_excepthook(*args)
        if value.__traceback__ is None and isinstance(tb, _TracebackType):
            value.__traceback__ = tb
        args = (type(value), value, value.__traceback__)
        interpreters_call = True
    else:
        interpreters_call = False
    # Importing traceback runs module code, code made from text among it (namedtuple's),
    # and each such run clears the interpreter's mark of a KeyboardInterrupt that ended
    # the program: the mark is kept, for the exit to end the process by SIGINT.
    interrupted = _interrupt_mark()
    try:
        # traceback module cannot be imported while the module body runs.
        import traceback
        if len(args) < 4 and 'limit' not in kws:
            limit = _traceback_limit()
            if limit is not None:
                kws['limit'] = limit
        if interpreters_call:
            # As traceback.print_exception prints it, but where the interpreter's
            # printer prints otherwise.
            try:
                shown = traceback.TracebackException(*args, limit=kws.get('limit'), compact=True)
                _chain_as_printed(shown, args[1], traceback, kws.get('limit'))
            except Exception:
                # What an attribute of the program's raises as traceback reads it (a
                # SyntaxError's place), which the interpreter's printer takes for no place.
                return _native_excepthook(*args)
            _as_the_interpreter_shows(shown, args[1])
            return _print_as_the_interpreter(shown, traceback)
        return traceback.print_exception(*args, **kws)
    finally:
        _interrupt_mark(interrupted)


def _argument_error(name, names, required, given, kwargs):
    """The TypeError of a call whose arguments do not fit the parameters."""
    def takes(kind, count):
        return TypeError('%.200s() takes %.8s %d positional argument%.1s (%d given)' % (
            name, kind, count, '' if count == 1 else 's', given))

    optional = len(names) > required
    if given > len(names):
        return takes('at most' if optional else 'exactly', len(names))
    for key in kwargs:
        if not isinstance(key, str):
            return TypeError('%.200s() keywords must be strings' % name)
        if key not in names:
            return TypeError("%s() got an unexpected keyword argument '%s'" % (name, key))
        if names.index(key) < given:
            return TypeError("%s() got multiple values for keyword argument '%s'" % (name, key))
    return takes('at least' if optional else 'exactly', required)


def _with_argument_rules(func, skip=0):
    """Wraps func so that bad calls fail with the messages of the native modules.

    Parameters go by position or keyword; a function of exactly one parameter
    takes no keyword at all. skip is 1 for methods (self or cls is not counted).
    """
    code = func.__code__
    if code.co_flags & 0x0C or code.co_kwonlyargcount:    # *args, **kwargs
        return func
    names = code.co_varnames[skip:code.co_argcount]
    required = len(names) - len(func.__defaults__ or ())
    name = func.__name__

    if len(names) == 1 and required == 1:
        def wrapper(*args, **kwargs):
            if kwargs:
                raise TypeError('%s() takes no keyword arguments' % name)
            if len(args) != 1 + skip:
                raise TypeError('%s() takes exactly one argument (%d given)' % (name, len(args) - skip))
            return func(*args)
    else:
        def wrapper(*args, **kwargs):
            try:
                return func(*args, **kwargs)
            except TypeError as e:
                # Raised while binding the arguments, not inside the function.
                if e.__traceback__.tb_next is not None:
                    raise
                error = _argument_error(name, names, required, len(args) - skip, kwargs)
            raise error

    wrapper.__name__ = name
    wrapper.__qualname__ = func.__qualname__
    wrapper.__doc__ = func.__doc__
    wrapper.__wrapped__ = func
    return wrapper


def _apply_argument_rules(owner, names, skip=0):
    """Applies the argument rules to the named functions of a class or of this module."""
    for key in names:
        value = vars(owner)[key] if isinstance(owner, type) else owner[key]
        if isinstance(value, classmethod):
            wrapped = classmethod(_with_argument_rules(value.__func__, 1))
        elif isinstance(value, staticmethod):
            wrapped = staticmethod(_with_argument_rules(value.__func__))
        else:
            wrapped = _with_argument_rules(value, skip)
        if isinstance(owner, type):
            setattr(owner, key, wrapped)
        else:
            owner[key] = wrapped


def _public_methods(cls):
    # Python-level methods only; the ones written natively check their own arguments.
    function = type(_public_methods)
    return [k for k, v in vars(cls).items()
            if not k.startswith('__') and type(getattr(v, '__func__', v)) is function]


for _cls in (ResourceImporter, _ResfsResourceReader, BuiltinSubmoduleImporter, TorvaneSourceFinder):
    _apply_argument_rules(_cls, _public_methods(_cls), 1)
_apply_argument_rules(globals(), ('_b', '_s', 'file_bytes', 'iter_keys', 'iter_py_modules', 'iter_prefixes',
                                  'source_tree_path', 'resfs_resolve', 'resfs_src', 'resfs_read', 'resfs_files',
                                  'mod_path'))
del _cls

importer = ResourceImporter()


def executable_path_hook(path):
    if path == executable:
        return importer

    if path.startswith(executable + path_sep):
        return importer.for_package(path[len(executable + path_sep):].replace(path_sep, '.'))

    raise ImportError(path)


if VQ_IDE_VENV:
    sys.meta_path.append(importer)
    sys.meta_path.append(BuiltinSubmoduleImporter)
    # A relative executable ("K_PYTHON") is never put on the module path.
    if _path_isabs(executable) and executable not in sys.path:
        sys.path.append(executable)
    sys.path_hooks.append(executable_path_hook)
else:
    sys.meta_path.insert(0, BuiltinSubmoduleImporter)
    sys.meta_path.insert(0, importer)
    if _path_isabs(executable) and executable not in sys.path:
        sys.path.insert(0, executable)
    sys.path_hooks.insert(0, executable_path_hook)

sys.path_importer_cache[executable] = importer

# Indicator that modules and resources are built into the executable.
sys.is_standalone_binary = True
sys.frozen = True

# Set of names of importable modules.
sys.extra_modules = importer.memory

# Use the pure-Python exception printer: the native one ignores custom loaders.
sys.excepthook = excepthook

# The module of another interpreter, which libraries try to import first and do
# without when it is missing (`from __pypy__ import tproxy`): this interpreter never
# has it, so it is known absent and never searched for on sys.path, where a file
# of that name in the working directory or a test's directory would run.
sys.modules['__pypy__'] = None
