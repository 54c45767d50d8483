"""Checks that the start-up processor check is the first static initialiser of programs.

Usage: first_initialiser.py EXECUTABLE...

For each ELF executable, the first entry of its .init_array must be the initialisation
function of cpu_id_check.cpp; otherwise some other initialiser, possibly built for an
instruction set the processor lacks, runs before the check. Exits 1 when a program fails.
"""

import struct
import subprocess
import sys


R_X86_64_RELATIVE = 8


def _init_array(path):
    """The addresses of the .init_array entries of a 64-bit little-endian ELF file.

    In a position-independent executable an entry is what its relative relocation
    says; the section itself may hold anything there (LLVM's linker leaves zeros)."""
    with open(path, "rb") as stream:
        data = stream.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("{}: not a 64-bit little-endian ELF file".format(path))
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def section(index):
        # name, type, flags, addr, offset, size
        return struct.unpack_from("<IIQQQQ", data, shoff + index * shentsize)

    names_offset = section(shstrndx)[4]
    sections = {}
    for index in range(shnum):
        name, _, _, addr, offset, size = section(index)
        end = data.index(b"\0", names_offset + name)
        sections[data[names_offset + name:end]] = (addr, offset, size)
    if b".init_array" not in sections:
        return []
    addr, offset, size = sections[b".init_array"]
    entries = list(struct.unpack_from("<{}Q".format(size // 8), data, offset))
    if b".rela.dyn" in sections:
        _, rela_offset, rela_size = sections[b".rela.dyn"]
        for r_offset, r_info, r_addend in struct.iter_unpack("<QQq", data[rela_offset:rela_offset + rela_size]):
            if r_info & 0xFFFFFFFF == R_X86_64_RELATIVE and addr <= r_offset < addr + size:
                entries[(r_offset - addr) // 8] = r_addend
    return entries


def _symbols_at(path, address):
    out = subprocess.run(["nm", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and int(fields[0], 16) == address:
            names.append(fields[2])
    return names


def main(paths):
    failed = False
    for path in paths:
        entries = _init_array(path)
        if not entries:
            print("FAIL: {}: no static initialisers, the processor check is missing".format(path))
            failed = True
            continue
        names = _symbols_at(path, entries[0])
        if not any("cpu_id_check" in name for name in names):
            print("FAIL: {}: the first static initialiser is {}".format(path, ", ".join(names) or hex(entries[0])))
            failed = True
    if not failed:
        print("OK: the processor check runs first in {} programs".format(len(paths)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
