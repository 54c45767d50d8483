"""Fails when a Python program refers to the C++ standard stream objects.

The programs do not construct std::cout, std::cerr, std::clog, std::cin and their wide
forms (library/python/runtime_py3/main/no_std_streams.cpp), so nothing in them may use
those objects. A reference to one shows as a dynamic symbol of the executable: a copy
relocation, or a global offset table entry, of the C++ library's object.

Usage: check_std_streams.py PROGRAM
"""

import re
import subprocess
import sys

STREAMS = re.compile(r"^_ZSt(4cout|4cerr|4clog|3cin|5wcout|5wcerr|5wclog|4wcin)(@.*)?$")


def main():
    program = sys.argv[1]
    out = subprocess.run(["readelf", "--dyn-syms", "--wide", program], check=True, capture_output=True, text=True).stdout
    used = sorted({fields[7] for fields in (line.split() for line in out.splitlines())
                   if len(fields) >= 8 and STREAMS.match(fields[7])})
    if used:
        names = subprocess.run(["c++filt"] + [name.split("@")[0] for name in used],
                               check=True, capture_output=True, text=True).stdout.split()
        raise SystemExit("%s refers to %s, which Python programs do not construct: write to the "
                         "interpreter's or the core library's streams instead" % (program, ", ".join(names)))


if __name__ == "__main__":
    main()
