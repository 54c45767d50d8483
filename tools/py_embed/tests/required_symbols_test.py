"""The check after a Python program's link: a program and a shared object it would store
and load, built as the programs are (so_imports.py writes the object's link options, the
program links with them); the check passes when the program exports everything the
object takes from it, and otherwise fails naming each symbol missing and the object's
link options, whether the program lacks the definition or defines it without exporting it.

Usage: required_symbols_test.py CC LINKER PROGRAM (with the build's interpreter,
/usr/bin/python3.11): the programs' compiler and linker (lld or bfd), and a program of
the tree, which must have been linked by that linker.
"""

import os
import subprocess
import sys
import tempfile
import unittest

CC = None
LINKER = None
PROGRAM = None
LINK_OPTIONS = []
TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The shared object calls two functions that it expects the program to define.
SHARED_OBJECT = """
int k_taken_first(void);
int k_taken_second(void);
int k_module_entry(void) { return k_taken_first() + k_taken_second(); }
"""


def run(*args):
    return subprocess.run(args, capture_output=True, text=True)


def tool(name, *args):
    return run(sys.executable, os.path.join(TOOLS, name), *args)


def build_pair(work, defined, exported):
    """The link options of the shared object and a program that defines the functions
    `defined` and exports those of `exported` (its dynamic list)."""
    with open(os.path.join(work, "module.c"), "w") as f:
        f.write(SHARED_OBJECT)
    so = os.path.join(work, "module.so")
    result = run(CC, *LINK_OPTIONS, "-shared", "-fPIC", "-o", so, os.path.join(work, "module.c"))
    assert result.returncode == 0, result.stderr
    rsp = os.path.join(work, "module.so.rsp")
    result = tool("so_imports.py", so, rsp)
    assert result.returncode == 0, result.stderr
    with open(os.path.join(work, "main.c"), "w") as f:
        f.write("".join("int %s(void) { return 1; }\n" % name for name in defined))
        f.write("int main(void) { return 0; }\n")
    with open(os.path.join(work, "program.exports"), "w") as f:
        f.write("{\n%s};\n" % "".join("  %s;\n" % name for name in exported))
    program = os.path.join(work, "program")
    result = run(CC, *LINK_OPTIONS, "-o", program, os.path.join(work, "main.c"), "@" + rsp,
                 "-Wl,--dynamic-list=" + os.path.join(work, "program.exports"))
    assert result.returncode == 0, result.stderr
    return program, rsp


class RequiredSymbolsTest(unittest.TestCase):
    def test_the_linker_is_the_one_the_tree_links_with(self):
        # LLVM's linker signs what it links in the notes that GNU's leaves alone.
        result = run("readelf", "-p", ".comment", PROGRAM)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual("Linker: " in result.stdout and "LLD" in result.stdout, LINKER == "lld",
                         "%s is not linked by %s:\n%s" % (PROGRAM, LINKER, result.stdout))

    def test_a_program_exporting_everything_passes(self):
        with tempfile.TemporaryDirectory() as work:
            program, rsp = build_pair(work, ["k_taken_first", "k_taken_second"], ["k_taken_first", "k_taken_second"])
            with open(rsp) as f:
                self.assertEqual(f.read().split(), ["-Wl,--undefined=k_taken_first", "-Wl,--undefined=k_taken_second"])
            result = tool("check_required_symbols.py", program, rsp)
            self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_a_missing_symbol_fails_naming_it(self):
        cases = [
            ("not defined", ["k_taken_first"], ["k_taken_first"]),
            ("defined, not exported", ["k_taken_first", "k_taken_second"], ["k_taken_first"]),
        ]
        for case, defined, exported in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as work:
                program, rsp = build_pair(work, defined, exported)
                result = tool("check_required_symbols.py", program, rsp)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, "%s does not export what its stored shared objects take from it:\n"
                                 "  k_taken_second (%s)\n" % (program, rsp))


if __name__ == "__main__":
    CC, LINKER, PROGRAM = sys.argv[1:4]
    del sys.argv[1:4]
    LINK_OPTIONS.append("-fuse-ld=" + LINKER)
    unittest.main()
