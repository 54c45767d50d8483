"""Shared helpers of the generators that turn Python modules and files into
resource manifests for k_res_pack.

Key layout written here (values are the bytes of the named file or text):
  resfs/src/resfs/file/<res path>   source path of the stored file
  resfs/file/py/<mod path>.py       module source
  resfs/file/py/<mod path>.py.vqpyc3  marshalled code object (no header)
  resfs/file/<repo path>            data file
  py/namespace/<id>/<dir>           package prefixes of a source directory
  py/so/<module>                    shared object of an extension module
  py/no_check_imports/<id>          modules (patterns with "*") the import test skips

Compiled code is kept between runs while it is newer than its source and than
the files named in K_PY_EMBED_STAMPS (":"-separated): the build's stamps of the
installed Debian packages (cmake/KDebVersions.cmake). An upgrade leaves a
package's files with their old times, and may change the interpreter that
compiles; a changed stamp makes every module compiled before it out of date.
"""

import hashlib
import marshal
import os
import re
import sys

import static_code

STDLIB_ROOT = "contrib/tools/python3/src/Lib"
CONTRIB_ROOT = "contrib/python"


def check_interpreter():
    """The compiled code must come from the interpreter that the executable links."""
    if sys.version_info[:2] != (3, 11):
        raise SystemExit("pyembed: run me with /usr/bin/python3.11, not %s" % sys.executable)


def mod_path(modname):
    return "py/" + modname.replace(".", "/") + ".py"


def namespace_id(*parts):
    return hashlib.md5("\0".join(parts).encode()).hexdigest()


def _package_name(modname):
    """The name the import test matches: a package without its ".__init__"."""
    return modname[:-len(".__init__")] if modname.endswith(".__init__") else modname


def _compile_one(job):
    src_file, src_path, out_file, text = job
    if text is None:
        with open(src_file, "rb") as f:
            text = f.read()
    code = compile(text, src_path, "exec", dont_inherit=True)
    data = marshal.dumps(code)
    os.makedirs(os.path.dirname(out_file), exist_ok=True)
    tmp = out_file + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out_file)
    return out_file


def _stamps_time():
    """The time of the newest stamp of installed packages (0 without any)."""
    stamps = [p for p in os.environ.get("K_PY_EMBED_STAMPS", "").split(":") if p]
    return max((os.path.getmtime(p) for p in stamps), default=0)


class Manifest:
    """Collects the entries of one resource group in registration order."""

    def __init__(self, out_dir, group):
        self.out_dir = out_dir
        self.group = group
        self.entries = []
        self.compile_jobs = []
        self.keys = set()
        self.modules = []
        self.extensions = []  # (module name, resource key, init function or None)
        self.first = []       # keys whose values lead the blob (k_res_pack's H entries)
        self.importable = []  # names of the modules stored as source, in key order
        self.static = []      # modules whose code the programs carry as static objects
        self.static_bodies = []  # (repository path, compiled file) of code data carried so
        os.makedirs(out_dir, exist_ok=True)

    def _add(self, kind, key, value, raw=False):
        if "\t" in key or "\n" in key or "\t" in value or "\n" in value:
            raise ValueError("unusable key or value: %r %r" % (key, value))
        if key in self.keys:
            raise ValueError("key stored twice: %s" % key)
        self.keys.add(key)
        if key.startswith(_MODULE_KEY_PREFIX) and key.endswith(".py"):
            self.importable.append(key[len(_MODULE_KEY_PREFIX):-3].replace("/", "."))
        # Inline texts (source records, namespace records) are a few bytes:
        # compression gains nothing, a raw frame decodes with a copy.
        self.entries.append((kind.lower() if raw or kind == "S" else kind, key, value))

    def _write_text_file(self, rel, data):
        path = os.path.join(self.out_dir, "files", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(data, str):
            data = data.encode("utf-8")
        try:
            with open(path, "rb") as f:
                if f.read() == data:
                    return path
        except OSError:
            pass
        with open(path, "wb") as f:
            f.write(data)
        return path

    def add_file(self, res_path, src_path, file=None, data=None):
        """A stored file with its source record; content from file or data."""
        if data is not None:
            file = self._write_text_file(res_path, data)
        self._add("S", "resfs/src/resfs/file/" + res_path, src_path)
        self._add("F", "resfs/file/" + res_path, os.path.abspath(file))

    def add_module(self, modname, src_path, file=None, text=None, compiled=True):
        """A module source, and unless compiled is false its marshalled code."""
        res = mod_path(modname)
        if text is not None:
            file = self._write_text_file(res, text)
        self.add_file(res, src_path, file=file)
        self.modules.append(modname)
        if compiled:
            out = os.path.join(self.out_dir, "pyc", res + ".vqpyc3")
            self.compile_jobs.append((file, src_path, out, text))
            self._add("S", "resfs/src/resfs/file/" + res + ".vqpyc3", "/-B/" + src_path + ".vqpyc3")
            # Read at every import: stored as raw frames, decoding is a copy.
            self._add("F", "resfs/file/" + res + ".vqpyc3", os.path.abspath(out), raw=True)

    def add_namespace(self, directory, prefixes):
        key = "py/namespace/%s/%s" % (namespace_id(self.group, directory), directory)
        self._add("S", key, prefixes)

    def add_no_check_imports(self, name, patterns, modules=None):
        """Modules of this group that the import test skips. Each pattern
        ("*" for any text) must name at least one of modules (default: every
        module of the group), so that a list does not outlive the modules it
        was written for."""
        modules = self.modules if modules is None else modules
        for pattern in patterns:
            rx = re.compile("^" + re.escape(pattern).replace(r"\*", ".*") + "$")
            if not any(rx.match(_package_name(mod)) for mod in modules):
                raise SystemExit("pyembed: %s: no-import-check pattern %r names no module" % (self.group, pattern))
        if patterns:
            key = "py/no_check_imports/%s" % namespace_id(self.group, name)
            self._add("S", key, " ".join(sorted(patterns)))

    def add_raw(self, key, file=None, text=None, uncompressed=False):
        if text is not None:
            self._add("S", key, text, raw=uncompressed)
        else:
            self._add("F", key, os.path.abspath(file), raw=uncompressed)

    def add_extension(self, modname, so_file, init_name=None):
        key = "py/so/" + modname
        self._add("F", key, os.path.abspath(so_file), raw=True)
        self.extensions.append((modname, key, init_name))

    def compile_all(self, jobs=4):
        todo = []
        stamps_time = _stamps_time()
        for job in self.compile_jobs:
            src_file, _, out_file, text = job
            try:
                if text is None and os.path.getmtime(out_file) >= max(os.path.getmtime(src_file), stamps_time):
                    continue
            except OSError:
                pass
            todo.append(job)
        if not todo:
            return
        if len(todo) > 50 and jobs > 1:
            import multiprocessing
            with multiprocessing.get_context("fork").Pool(jobs) as pool:
                list(pool.imap_unordered(_compile_one, todo, chunksize=16))
        else:
            for job in todo:
                _compile_one(job)

    def place_modules_first(self, modnames):
        """The values that importing the modules reads (source record and compiled
        code) lead the group's blob: modules that every start imports. Their code
        is compiled into the programs as well (static_code.py), which run it
        without unmarshalling the stored code, so a start reads only their small
        source records: those come first, together on one page, and the compiled
        code after them."""
        self.static = list(modnames)
        for modname in modnames:
            if modname not in self.modules:
                raise SystemExit("pyembed: %s: no module %s to place first" % (self.group, modname))
        paths = [mod_path(modname) for modname in modnames]
        self.first += ["resfs/src/resfs/file/" + res for res in paths]
        self.first += ["resfs/file/" + res + ".vqpyc3" for res in paths]

    def write(self):
        path = os.path.join(self.out_dir, self.group + ".manifest")
        text = "".join("%s\t%s\t%s\n" % e for e in self.entries)
        text += "".join("H\t%s\t\n" % key for key in self.first)
        write_if_changed(path, text)
        if self.extensions is not None:
            write_if_changed(os.path.join(self.out_dir, self.group + "_ext.cpp"),
                              extension_unit(self.group, self.extensions, self.importable,
                                             bool(self.static or self.static_bodies)))
        write_if_changed(os.path.join(self.out_dir, self.group + "_code.c"),
                          static_code.c_unit(static_code_symbol(self.group), self.static_code(),
                                             importable_names_symbol(self.group), importable_names(self.importable)))
        return path

    def static_code(self):
        """(name, code) of the modules of self.static and of the code data of
        self.static_bodies (named by their repository path): the code their stored bytes
        give."""
        out = []
        files = [(modname, os.path.join(self.out_dir, "pyc", mod_path(modname) + ".vqpyc3")) for modname in self.static]
        for name, path in files + self.static_bodies:
            with open(path, "rb") as f:
                out.append((name, marshal.loads(f.read())))
        return out


def static_code_symbol(group):
    return group + "_static_code"


def importable_names_symbol(group):
    return group + "_importable_names"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


_MODULE_KEY_PREFIX = "resfs/file/py/"


def importable_names(modules):
    """The group's list of importable names (library/python/runtime_py3/importable_names.h):
    each module, then "<prefix>.__init__" for each proper dotted prefix of its name that
    came with no module before it."""
    names, seen = [], set()
    for mod in modules:
        names.append(mod)
        for i, c in enumerate(mod):
            if c == "." and mod[:i] not in seen:
                seen.add(mod[:i])
                names.append(mod[:i] + ".__init__")
    return names


def extension_unit(group, extensions, modules=(), static_code=False):
    """C++ unit that enters each stored extension module in the interpreter's
    table of built-in modules (the module is loaded from its bytes on first import),
    lists the group's importable names and enters its table of static code."""
    lines = [
        "// Generated: built-in entries of the extension modules and importable names of group %s." % group,
        "#include <library/python/runtime_py3/ext_loader.h>",
        "#include <library/python/runtime_py3/importable_names.h>",
        "#include <library/python/runtime_py3/static_code.h>",
        "",
    ]
    if static_code:
        lines += ['extern "C" KStaticCodeGroup %s;' % static_code_symbol(group), ""]
    lines += ["namespace {", ""]
    if static_code:
        lines += ["NPyRuntime::TStaticCodeRegistration StaticCode(&%s);" % static_code_symbol(group), ""]
    names = importable_names(modules)
    if names:
        # Static str objects of the group's C unit (static_code.py): the start puts them
        # in the importer's set as they are.
        lines.insert(lines.index("namespace {"), 'extern "C" PyObject* const %s[];' % importable_names_symbol(group))
        lines.insert(lines.index("namespace {"), "")
        lines += ["NPyRuntime::TImportableNames ImportableNames(%s, %d);" % (importable_names_symbol(group), len(names)), ""]
    for i, (mod, key, init_name) in enumerate(extensions):
        init_arg = ', "%s"' % init_name if init_name else ""
        lines.append('PyObject* Init%d() { return NPyRuntime::LoadEmbeddedExtension("%s", "%s"%s); }'
                     % (i, mod, key, init_arg))
    lines += ["", "struct TRegistrar {", "    TRegistrar() {"]
    for i, (mod, key, _) in enumerate(extensions):
        lines.append('        PyImport_AppendInittab("%s", Init%d);' % (mod, i))
    lines += ["    }", "} Registrar;", "", "}  // namespace", ""]
    return "\n".join(lines)
