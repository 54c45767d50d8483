"""The module is a shared object that the executable loads on its first import: a start
that does not import it binds none of the gRPC libraries under the native client."""

import os
import subprocess
import sys

CHECK = """
def loaded():
    with open("/proc/self/maps") as maps:
        return any("/libgrpc" in line for line in maps)
before = loaded()
import pallworth.meldrin.client.python
print(before, loaded(), type(pallworth.meldrin.client.python.Client("unix:/nonexistent.sock")).__name__)
"""


def test_grpc_is_loaded_by_the_first_import_only():
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    out = subprocess.run([sys.executable, "-c", CHECK], env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    assert out.split() == ["False", "True", "Client"]
    assert "pallworth.meldrin.client.python.client" in sys.builtin_module_names


def test_the_module_binds_to_the_programs_protobuf():
    # The native client's messages use the program's protobuf, not the shared library.
    check = "import pallworth.meldrin.client.python.client\nprint(open('/proc/self/maps').read())"
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    maps = subprocess.run([sys.executable, "-c", check], env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    assert "memfd:client" in maps
    assert "libprotobuf" not in maps
