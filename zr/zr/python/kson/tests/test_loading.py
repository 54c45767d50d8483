"""kson_lib is a shared object that the executable loads on its first import: a start
that does not import it neither maps it nor loads the libraries of the framework core
under it (libunwind, the compression libraries), nor runs the core's initialisers."""

import os
import subprocess
import sys

CHECK = """
def loaded():
    with open("/proc/self/maps") as maps:
        text = maps.read()
    return ["memfd:kson_lib" in text] + [("/" + lib) in text for lib in ("libunwind", "liblz4", "libsnappy")]
before = loaded()
import kson_lib
print(before, loaded(), kson_lib.dumps([1, "a"]))
"""


def test_the_framework_core_is_loaded_by_the_first_import_only():
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    out = subprocess.run([sys.executable, "-c", CHECK], env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    assert out.splitlines() == ["[False, False, False, False] [True, True, True, True] b'[1;\"a\";]'"]
    assert "kson_lib" in sys.builtin_module_names
