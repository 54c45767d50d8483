"""Writes a copy of Debian's static protobuf library whose built-in schema files
(descriptor.proto and the well-known types: the *.pb.o members) do not register
their descriptors before main.

Each such member registers its file with one initialiser of priority 102, which
constructs an AddDescriptorsRunner of the file's table; the copy moves its entry
from .init_array.00102 to the section k_protobuf_deferred_init, which the Python
programs run when they register their deferred schema files
(library/python/runtime_py3/ext_loader.cpp). Native code needs no registration
beforehand: protobuf registers a file on first use of its reflection, and
descriptor.proto when the generated pool is first asked for.

Every member is checked to hold exactly that initialiser, so that another build
of the library fails here rather than losing a registration.

OUT_RSP gets the link options that take every such member into a program (the
descriptor table of each file), whether or not its code uses the file's classes:
the generated pool then holds all of protobuf's own files, as it does with the
shared library. Deferred, they cost a start nothing.

Usage: defer_static_library.py IN_ARCHIVE OUT_ARCHIVE OUT_RSP
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SECTION = "k_protobuf_deferred_init"
RUNNER = "_ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE"


def run(*args, cwd=None):
    return subprocess.run(args, check=True, capture_output=True, text=True, cwd=cwd).stdout


def check_member(path):
    """Fails unless the member's .init_array.00102 holds one entry, a function that
    only constructs an AddDescriptorsRunner of a descriptor table."""
    headers = run("objdump", "-h", path)
    sizes = re.findall(r"^\s*\d+\s+\.init_array\.00102\s+([0-9a-f]+)\s", headers, re.M)
    if sizes != ["00000008"]:
        raise SystemExit("defer_static_library: %s: expected one entry in .init_array.00102, found %r" % (path, sizes))
    relocs = run("objdump", "-r", "-j", ".init_array.00102", path)
    target = re.findall(r"R_X86_64_64\s+\.text\.startup\+0x([0-9a-f]+)", relocs)
    if len(target) != 1:
        raise SystemExit("defer_static_library: %s: unexpected entry in .init_array.00102:\n%s" % (path, relocs))
    offset = int(target[0], 16)
    code = run("objdump", "-dr", "--no-show-raw-insn", "-j", ".text.startup", path)
    function = re.search(r"^0*%x <([^>]+)>:\n(.*?)(?:\n\n|\Z)" % offset, code, re.M | re.S)
    if not function:
        raise SystemExit("defer_static_library: %s: no function at .text.startup+0x%x" % (path, offset))
    referenced = set(re.findall(r"R_X86_64_\w+\s+([^\s+-]+)", function.group(2)))
    allowed = {RUNNER, ".bss"}
    tables = {name for name in referenced if name.startswith("descriptor_table_")}
    if RUNNER not in referenced or len(tables) != 1 or referenced - allowed - tables:
        raise SystemExit("defer_static_library: %s: %s does more than register a file: %s"
                         % (path, function.group(1), sorted(referenced)))
    return tables.pop()


def main():
    src, out, rsp = sys.argv[1:4]
    members = run("ar", "t", src).split()
    deferred = [m for m in members if m.endswith(".pb.o")]
    if not deferred or len(set(members)) != len(members):
        raise SystemExit("defer_static_library: %s: no schema members, or members of the same name" % src)
    with tempfile.TemporaryDirectory() as work:
        archive = os.path.join(work, "lib.a")
        shutil.copyfile(src, archive)
        run("ar", "x", archive, *deferred, cwd=work)
        tables = []
        for member in deferred:
            path = os.path.join(work, member)
            tables.append(check_member(path))
            run("objcopy", "--rename-section", ".init_array.00102=" + SECTION, path)
        # Replaced in place: the members keep their order.
        run("ar", "r", archive, *deferred, cwd=work)
        run("ranlib", archive)
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        shutil.copyfile(archive, out + ".tmp")
        os.replace(out + ".tmp", out)
    with open(rsp + ".tmp", "w") as f:
        f.write("".join("-Wl,--undefined=%s\n" % table for table in sorted(tables)))
    os.replace(rsp + ".tmp", rsp)


if __name__ == "__main__":
    main()
