"""The compile cache of pyembed: a module is compiled again when its source is
newer than its code, or when a stamp of installed packages named in
K_PY_EMBED_STAMPS is. An upgraded package's source keeps its old time: only
the stamp shows the change.

Usage: compile_cache_test.py (with the build's interpreter, /usr/bin/python3.11)
"""

import marshal
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import pyembed  # noqa: E402

OLD = 1_000_000_000  # long before any build
LATER = time.time() + 100  # after the first run's outputs


def write(path, text, mtime):
    with open(path, "w") as f:
        f.write(text)
    os.utime(path, (mtime, mtime))


def stored_value(work, source, stamps):
    """Packs the module as a generator does; VALUE of the code it stores."""
    os.environ["K_PY_EMBED_STAMPS"] = stamps
    try:
        m = pyembed.Manifest(os.path.join(work, "out"), "group")
        m.add_module("mod", "mod.py", file=source)
        m.compile_all(jobs=1)
    finally:
        del os.environ["K_PY_EMBED_STAMPS"]
    with open(os.path.join(work, "out", "pyc", "py", "mod.py.vqpyc3"), "rb") as f:
        namespace = {}
        exec(marshal.loads(f.read()), namespace)
    return namespace["VALUE"]


class CompileCache(unittest.TestCase):
    def test_what_compiles_again(self):
        # (case, source text and time before the second run, stamp time, stamps named, VALUE stored)
        rows = [
            ("nothing changed", ("VALUE = 1\n", OLD), OLD, True, 1),
            ("source edited", ("VALUE = 2\n", LATER), OLD, True, 2),
            ("upgrade, stamp unchanged", ("VALUE = 3\n", OLD), OLD, True, 1),
            ("upgrade, stamp rewritten", ("VALUE = 3\n", OLD), LATER, True, 3),
            ("upgrade, stamp not named", ("VALUE = 3\n", OLD), LATER, False, 1),
        ]
        for case, (text, mtime), stamp_time, named, expected in rows:
            with self.subTest(case), tempfile.TemporaryDirectory() as work:
                source, stamp = os.path.join(work, "mod.py"), os.path.join(work, "installed.versions")
                stamps = stamp if named else ""
                write(stamp, "pkg 1\n", OLD)
                write(source, "VALUE = 1\n", OLD)
                self.assertEqual(stored_value(work, source, stamps), 1)
                write(stamp, "pkg 2\n" if stamp_time != OLD else "pkg 1\n", stamp_time)
                write(source, text, mtime)
                self.assertEqual(stored_value(work, source, stamps), expected)


if __name__ == "__main__":
    unittest.main()
