"""The module is a shared object that the executable loads on its first import: a start
that does not import it (nor the standard library's ssl or hashlib) binds no libcrypto."""

import os
import subprocess
import sys

CHECK = """
def loaded():
    with open("/proc/self/maps") as maps:
        return any("/libcrypto" in line for line in maps)
before = loaded()
import openssl
print(before, loaded(), openssl.__name__)
"""


def test_libcrypto_is_loaded_by_the_first_import_only():
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    out = subprocess.run([sys.executable, "-c", CHECK], env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    assert out.split() == ["False", "True", "openssl"]
    assert "openssl" in sys.builtin_module_names
