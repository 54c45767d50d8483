"""Writes the C unit that makes a Python program load shared libraries on the first
call of one of their functions instead of at start (library/python/runtime_py3/main/
lazy_link.h).

For each library, every function it exports is defined in the program, hidden, as a
jump through a slot of the library's table. A slot starts at a stub that pushes the
function's index and calls KLazyLinkResolve with the library's table, saving and
restoring the registers that carry arguments; the resolver loads the library (once),
looks up that one function, points its slot at it and returns its address, into which
the stub jumps with the caller's arguments and return address as they were. So the
library found at run time needs only the functions the program calls. Linked before
the libraries, these definitions take every reference of the program, so that the
linker (with --as-needed) no longer records the libraries as needed. A library that
exports data cannot be loaded so: the program's reference to it would need the
library at start.

With --modules, the built-in modules of that archive (the members that define a
PyInit_ function) which call functions of the libraries have their imports guarded
(lazy_link_import.h): the import first looks up every function of the libraries that
the module's object refers to, and fails with ImportError when one cannot be had.

--stand-in writes a shared library's unit for tests instead: every function of
LIBRARY but the FUNCTIONs named, each a jump into LIBRARY itself, opened by its path.
Built with LIBRARY's soname, it stands for a version of the library that lacks them.

Usage: lazy_link.py OUT_C [--modules ARCHIVE] LIBRARY...   (paths of the shared libraries)
       lazy_link.py --stand-in OUT_C LIBRARY FUNCTION...
"""

import os
import re
import subprocess
import sys

# The registers that carry arguments, in the order they are pushed.
_ARGUMENT_REGISTERS = ["rdi", "rsi", "rdx", "rcx", "r8", "r9", "rax"]
_VECTOR_REGISTERS = 8
_VECTOR_AREA = 16 * _VECTOR_REGISTERS + 8  # keeps the resolver's call aligned


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def library_symbols(path):
    """The soname and the sorted names of the functions the library exports."""
    sonames = re.findall(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", run("readelf", "-d", path))
    if len(sonames) != 1:
        raise SystemExit("lazy_link: %s: no soname" % path)
    functions, data = set(), set()
    for line in run("nm", "-D", "--defined-only", path).splitlines():
        fields = line.split()
        if len(fields) != 3:
            continue
        name = fields[2].split("@")[0]
        if fields[1] in "TWi":
            functions.add(name)
        elif fields[1] in "BDRVGSu":
            data.add(name)
    if data:
        raise SystemExit("lazy_link: %s exports data, which a program cannot take from it lazily: %s"
                         % (path, ", ".join(sorted(data)[:5])))
    return sonames[0], sorted(functions)


def _c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def resolver_asm():
    lines = [".text", ".p2align 4", "k_lazy_link_resolve:"]
    lines += ["    pushq %%%s" % r for r in _ARGUMENT_REGISTERS]
    lines.append("    subq $%d, %%rsp" % _VECTOR_AREA)
    lines += ["    movdqu %%xmm%d, %d(%%rsp)" % (i, 16 * i) for i in range(_VECTOR_REGISTERS)]
    # The index pushed by the stub lies above the saved registers.
    lines += ["    movq %r11, %rdi",
              "    movq %d(%%rsp), %%rsi" % (_VECTOR_AREA + 8 * len(_ARGUMENT_REGISTERS)),
              "    call KLazyLinkResolve",
              "    movq %rax, %r11"]
    lines += ["    movdqu %d(%%rsp), %%xmm%d" % (16 * i, i) for i in range(_VECTOR_REGISTERS)]
    lines.append("    addq $%d, %%rsp" % _VECTOR_AREA)
    lines += ["    popq %%%s" % r for r in reversed(_ARGUMENT_REGISTERS)]
    lines += ["    addq $8, %rsp", "    jmp *%r11"]
    return lines


def _asm(lines):
    return "__asm__(%s);" % "\n    ".join(_c_string(line + "\n") for line in lines)


def library_unit(index, soname, functions):
    prefix = "k_lazy_link_%d" % index
    lines = ["/* %s */" % soname]
    lines += ["extern char %s_stub%d[];" % (prefix, i) for i in range(len(functions))]
    lines.append("static const char* const %s_names[] = {%s};"
                 % (prefix, ", ".join(_c_string(name) for name in functions)))
    lines.append('__attribute__((visibility("hidden"))) void* %s_slots[] = {%s};'
                 % (prefix, ", ".join("%s_stub%d" % (prefix, i) for i in range(len(functions)))))
    lines.append('__attribute__((visibility("hidden"))) struct KLazyLinkedLibrary %s_library = '
                 '{%s, %s_names, %s_slots, %d, PTHREAD_ONCE_INIT, 0, 0};'
                 % (prefix, _c_string(soname), prefix, prefix, len(functions)))
    asm = [".text"]
    for i, name in enumerate(functions):
        asm += [".globl %s" % name, ".hidden %s" % name, ".type %s, @function" % name, "%s:" % name,
                "    jmp *%s_slots+%d(%%rip)" % (prefix, 8 * i),
                ".globl %s_stub%d" % (prefix, i), ".hidden %s_stub%d" % (prefix, i), "%s_stub%d:" % (prefix, i),
                "    pushq $%d" % i,
                "    jmp %s_resolve" % prefix]
    asm += ["%s_resolve:" % prefix, "    leaq %s_library(%%rip), %%r11" % prefix, "    jmp k_lazy_link_resolve"]
    lines.append(_asm(asm))
    return lines


def archive_modules(archive):
    """{module name: the names its archive member refers to} for every member of the
    archive that defines a module's initialisation function (PyInit_<name>)."""
    defined, undefined = {}, {}
    for line in run("nm", "-P", "-A", archive).splitlines():
        member, _, rest = line.rpartition("]: ")
        fields = rest.split()
        if not member or len(fields) < 2:
            continue
        if fields[1] == "U":
            undefined.setdefault(member, set()).add(fields[0])
        elif fields[1] == "T" and fields[0].startswith("PyInit_"):
            defined.setdefault(member, []).append(fields[0][len("PyInit_"):])
    return {name: undefined.get(member, set()) for member, names in defined.items() for name in names}


def guard_unit(modules, libraries):
    """The guarded imports of the modules that call functions of the libraries, given
    as [(soname, functions)] in the order of their tables."""
    guarded = []
    for name, referenced in sorted(modules.items()):
        needs = []
        for index, (_, functions) in enumerate(libraries):
            indices = [i for i, function in enumerate(functions) if function in referenced]
            if indices:
                needs.append((index, indices))
        if needs:
            guarded.append((name, needs))
    if not guarded:
        return []
    lines = ["/* Built-in modules whose imports first look up what they call. */",
             "#include <library/python/runtime_py3/main/lazy_link_import.h>", ""]
    lines.append("static const struct KLazyLinkModule k_lazy_link_modules[%d];" % len(guarded))
    entries = []
    for number, (name, needs) in enumerate(guarded):
        prefix = "k_lazy_link_module_%d" % number
        lines.append("/* %s */" % name)
        lines.append("PyObject* PyInit_%s(void);" % name)
        lines += ["static const size_t %s_%d[] = {%s};" % (prefix, index, ", ".join(map(str, indices)))
                  for index, indices in needs]
        lines.append("static const struct KLazyLinkNeed %s_needs[] = {%s};" % (prefix, ", ".join(
            "{&k_lazy_link_%d_library, %s_%d, %d}" % (index, prefix, index, len(indices)) for index, indices in needs)))
        lines.append("static PyObject* %s_init(void) { return KLazyLinkImport(&k_lazy_link_modules[%d]); }"
                     % (prefix, number))
        entries.append("{%s, PyInit_%s, %s_init, %s_needs, %d}" % (_c_string(name), name, prefix, prefix, len(needs)))
    lines.append("static const struct KLazyLinkModule k_lazy_link_modules[%d] = {%s};"
                 % (len(guarded), ", ".join(entries)))
    lines += ["__attribute__((constructor)) static void k_lazy_link_guard_imports(void)",
              "{",
              "    KLazyLinkGuardImports(k_lazy_link_modules, %d);" % len(guarded),
              "}"]
    return lines


def stand_in_unit(path, omitted):
    """A library's functions but the omitted ones, each a jump into the library itself."""
    _, functions = library_symbols(path)
    missing = sorted(set(omitted) - set(functions))
    if missing:
        raise SystemExit("lazy_link: %s exports no function %s" % (path, ", ".join(missing)))
    functions = [name for name in functions if name not in omitted]
    lines = ["/* Generated by tools/py_embed/lazy_link.py: %s without %s. */" % (path, ", ".join(omitted)),
             "#include <dlfcn.h>", "#include <stdio.h>", "#include <stdlib.h>", "",
             "static const char* const k_stand_in_names[] = {%s};" % ", ".join(_c_string(name) for name in functions),
             '__attribute__((visibility("hidden"))) void* k_stand_in_slots[%d];' % len(functions),
             "__attribute__((constructor)) static void k_stand_in_load(void)",
             "{",
             "    void* library = dlopen(%s, RTLD_NOW | RTLD_LOCAL);" % _c_string(path),
             "    for (size_t i = 0; library && i < %d; ++i) {" % len(functions),
             "        if (!(k_stand_in_slots[i] = dlsym(library, k_stand_in_names[i]))) {",
             "            library = 0;",
             "        }",
             "    }",
             "    if (!library) {",
             '        fprintf(stderr, "stand-in of %%s: %%s\\n", %s, dlerror());' % _c_string(path),
             "        abort();",
             "    }",
             "}"]
    asm = [".text"]
    for i, name in enumerate(functions):
        asm += [".globl %s" % name, ".type %s, @function" % name, "%s:" % name,
                "    jmp *k_stand_in_slots+%d(%%rip)" % (8 * i)]
    lines.append(_asm(asm))
    return lines


def write(out, lines):
    text = "\n".join(lines) + "\n"
    try:
        with open(out) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out + ".tmp", "w") as f:
        f.write(text)
    os.replace(out + ".tmp", out)


def main():
    args = sys.argv[1:]
    if args[0] == "--stand-in":
        write(args[1], stand_in_unit(args[2], args[3:]))
        return
    out, args = args[0], args[1:]
    modules = None
    if args[:1] == ["--modules"]:
        modules, args = archive_modules(args[1]), args[2:]
    lines = ["/* Generated by tools/py_embed/lazy_link.py: libraries loaded on first call. */",
             "#include <library/python/runtime_py3/main/lazy_link.h>", ""]
    libraries = []
    for index, path in enumerate(args):
        soname, functions = library_symbols(path)
        libraries.append((soname, functions))
        lines += library_unit(index, soname, functions) + [""]
    lines.append(_asm(resolver_asm()))
    if modules is not None:
        lines += [""] + guard_unit(modules, libraries)
    write(out, lines)


if __name__ == "__main__":
    main()
