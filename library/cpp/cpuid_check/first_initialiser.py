"""Checks that the start-up processor check is the first static initialiser of programs.

Usage: first_initialiser.py EXECUTABLE...

For each ELF executable, the first entry of its .init_array must be the initialisation
function of cpu_id_check.cpp; otherwise some other initialiser, possibly built for an
instruction set the processor lacks, runs before the check. Exits 1 when a program fails.
"""

import mmap
import struct
import sys

R_X86_64_RELATIVE = 8


class _Elf:
    """The sections of a 64-bit little-endian ELF file, read through a mapping: the
    programs carry their debugging information, and only a few sections are read."""

    def __init__(self, path):
        with open(path, "rb") as stream:
            self.data = mmap.mmap(stream.fileno(), 0, access=mmap.ACCESS_READ)
        data = self.data
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError("{}: not a 64-bit little-endian ELF file".format(path))
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        # name, type, flags, addr, offset, size, link
        headers = [struct.unpack_from("<IIQQQQI", data, shoff + i * shentsize) for i in range(shnum)]
        names_offset = headers[shstrndx][4]
        self.sections = {}
        self.by_index = []
        for name, _, _, addr, offset, size, link in headers:
            key = self._string(names_offset + name)
            self.by_index.append((addr, offset, size, link))
            self.sections[key] = (addr, offset, size, link)

    def _string(self, offset):
        return self.data[offset:self.data.find(b"\0", offset)]

    def init_array(self):
        """The addresses of the .init_array entries. In a position-independent
        executable an entry is what its relative relocation says; the section itself
        may hold anything there (LLVM's linker leaves zeros)."""
        if b".init_array" not in self.sections:
            return []
        addr, offset, size, _ = self.sections[b".init_array"]
        entries = list(struct.unpack_from("<{}Q".format(size // 8), self.data, offset))
        if b".rela.dyn" in self.sections:
            _, rela_offset, rela_size, _ = self.sections[b".rela.dyn"]
            for r_offset, r_info, r_addend in struct.iter_unpack("<QQq", self.data[rela_offset:rela_offset + rela_size]):
                if r_info & 0xFFFFFFFF == R_X86_64_RELATIVE and addr <= r_offset < addr + size:
                    entries[(r_offset - addr) // 8] = r_addend
        return entries

    def symbols_at(self, address):
        """The names of the defined symbols of the symbol table at an address."""
        if b".symtab" not in self.sections:
            return []
        _, offset, size, link = self.sections[b".symtab"]
        strings = self.by_index[link][1]
        names = []
        # name, info, other, section index, value, size
        for name, _, _, shndx, value, _ in struct.iter_unpack("<IBBHQQ", self.data[offset:offset + size]):
            if value == address and shndx != 0 and name:
                names.append(self._string(strings + name).decode())
        return names


def main(paths):
    failed = False
    for path in paths:
        elf = _Elf(path)
        entries = elf.init_array()
        if not entries:
            print("FAIL: {}: no static initialisers, the processor check is missing".format(path))
            failed = True
            continue
        names = elf.symbols_at(entries[0])
        if not any("cpu_id_check" in name for name in names):
            print("FAIL: {}: the first static initialiser is {}".format(path, ", ".join(names) or hex(entries[0])))
            failed = True
    if not failed:
        print("OK: the processor check runs first in {} programs".format(len(paths)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
