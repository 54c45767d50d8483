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


ONE_PROTOBUF = """
def protobuf_libraries():
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1] for line in maps if "libprotobuf" in line})
seen = [protobuf_libraries()]
from google.protobuf.internal import api_implementation
from zivozer.api import zivozer_pb2
seen.append(protobuf_libraries())
import kson_lib
seen.append(protobuf_libraries())
ref = zivozer_pb2.ServiceRef(address="host:1", client="c")
back = kson_lib.loads_proto(kson_lib.dumps_proto(ref, kson_format="text"), zivozer_pb2.ServiceRef)
with open("/proc/self/maps") as maps:
    extension = "memfd:_message" in maps.read()
print(seen, api_implementation.Type(), extension, back == ref)
"""


def test_the_process_holds_the_programs_protobuf_only():
    # The program holds protobuf itself; the Python protobuf extension and kson_lib bind
    # to it: a second copy (the shared library) would have a generated pool of its own.
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    out = subprocess.run([sys.executable, "-c", ONE_PROTOBUF], env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    assert out.splitlines() == ["[[], [], []] cpp True True"]
